#!/usr/bin/env bash
# (f) Cold install of a game made of many small files (default 50,000 files of 1 KiB in folders of
# 500): the updater into an empty folder with an empty chunk cache, against extracting the same tree
# with `tar -x` followed by `sync`, on the same disk. Target: within 3x. Also shown, to place the
# figure: the same install with every chunk already cached (the rebuild and its flushes alone), and
# `curl --parallel --parallel-max 6` fetching the same chunks into files (the download alone, no
# check). The release is served by nginx on loopback, on the same two cores as the client.
# SMALL_FILES (50000), SMALL_BYTES (1024), SMALL_PER_FOLDER (500) shape the game.
source "$(dirname "$0")/lib.sh"
files=${SMALL_FILES:-50000}
bytes=${SMALL_BYTES:-1024}
per=${SMALL_PER_FOLDER:-500}
dir=$data/small
stamp=$dir/ready-$files-$bytes-$per

if [[ ! -f $stamp ]]; then
  log "small: generating $files files of $bytes bytes and publishing"
  rm -rf "$dir"
  mkdir -p "$dir"
  "$nbench" small-tree "$dir/src" "$files" "$bytes" "$per"
  "$release" publish --key "$key" --source "$dir/src" --repo "$dir/repo" --version 1.0.0 \
    --created-at 2026-01-01T00:00:00Z >/dev/null
  tar -cf "$dir/tree.tar" -C "$dir/src" .
  mkdir -p "$dir/plan"
  "$nbench" plan "$dir/repo/manifest-1.0.0.json" "http://127.0.0.1:$http_port" "$dir/dl" "$dir/plan" >/dev/null
  touch "$stamp"
fi
nginx_start "$dir/repo"

# Every run starts from nothing, with the previous run's writes already on disk.
reset_cold="rm -rf '$dir/game' '$dir/tmp' && mkdir -p '$dir/game' '$dir/tmp' && sync"
reset_warm="rm -rf '$dir/game' && mkdir -p '$dir/game' && sync"
reset_tar="rm -rf '$dir/x' && mkdir -p '$dir/x' && sync"
reset_curl="rm -rf '$dir/dl' && mkdir -p '$dir/dl' && sync"
# The cache that the warm runs start from.
rm -rf "$dir/warm-tmp" && mkdir -p "$dir/warm-tmp" "$dir/game"
run_updater "$updater_http" "$dir/game" "$dir/warm-tmp"

# With BENCH_BEFORE, that build's cold and cached installs too (its own work folders).
before=()
if [[ -n $updater_before ]]; then
  rm -rf "$dir/warm-tmp-before" && mkdir -p "$dir/warm-tmp-before"
  rm -rf "$dir/game" && mkdir -p "$dir/game"
  run_updater "$updater_before" "$dir/game" "$dir/warm-tmp-before"
  before=(-n "$before_name cold install" --prepare "$reset_cold"
    "cd '$dir/game' && TMPDIR='$dir/tmp' '$updater_before' </dev/null >/dev/null"
    -n "$before_name with every chunk cached" --prepare "$reset_warm"
    "cd '$dir/game' && TMPDIR='$dir/warm-tmp-before' '$updater_before' </dev/null >/dev/null")
fi

log "small: timing ($runs runs each, load $(loadavg))"
load_before=$(loadavg)
hf small \
  -n "norv-updater cold install" --prepare "$reset_cold" \
  "cd '$dir/game' && TMPDIR='$dir/tmp' '$updater_http' </dev/null >/dev/null" \
  -n "tar -x + sync" --prepare "$reset_tar" "tar -xf '$dir/tree.tar' -C '$dir/x' && sync" \
  -n "norv-updater with every chunk cached" --prepare "$reset_warm" \
  "cd '$dir/game' && TMPDIR='$dir/warm-tmp' '$updater_http' </dev/null >/dev/null" \
  -n "curl --parallel 6 (the chunks alone)" --prepare "$reset_curl" \
  "curl -sS --no-progress-meter --fail --parallel --parallel-max 6 -K '$dir/plan/curl.cfg'" \
  "${before[@]}"
load_after=$(loadavg)

# The last cold run left its result behind: it must be the tree, byte for byte.
eval "$reset_cold"
run_updater "$updater_http" "$dir/game" "$dir/tmp"
diff -r "$dir/src" "$dir/game" >/dev/null || { log "small: the updater's folder differs from the tree"; exit 1; }
nginx_stop
rm -rf "$dir/game" "$dir/tmp" "$dir/warm-tmp" "$dir/warm-tmp-before" "$dir/x" "$dir/dl"

tar_t=$(median_of small 2)
note ""
note "### (f) Cold install of $files files of $bytes bytes (empty folder, empty cache) vs tar -x + sync"
note ""
note "Load average before/after: $load_before / $load_after. Median of $runs runs (min–max); \`sync\` before each run."
note ""
note "| command | wall time | vs tar -x + sync |"
note "|---|---|---|"
for ((i = 1; i <= 4 + ${#before[@]} / 5; i++)); do
  name=$(awk -F, -v n="$i" 'NR == n + 1 {print $1}' "$data/small.csv")
  rel="$(ratio "$(median_of small "$i")" "$tar_t")x"
  ((i == 1)) && rel="**$rel** (target ≤ 3.0x)"
  note "| $name | $(spread_of small "$i") | $rel |"
done
