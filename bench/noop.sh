#!/usr/bin/env bash
# (a) A run with nothing to do over an up-to-date installation: the updater hashes every listed file
# (a thread per core) against one `sha256sum` process over the same files, page cache warm for both.
# Also timed: the updater's SHA-256 on one thread (norv-bench hash) and plain reading (cat), the floors.
# NOOP_MIB (default 2048) and NOOP_FILES (300) set the installation's size.
source "$(dirname "$0")/lib.sh"
mib=${NOOP_MIB:-2048}
files=${NOOP_FILES:-300}
dir=$data/noop
game=$dir/game
tmp=$dir/tmp

publish_once "$dir" "$mib" "$files" noop
rm -rf "$dir/src" # the installed game is the copy we keep
nginx_start "$dir/repo"
if [[ ! -d $game ]] || ! run_updater "$updater_http" "$game" "$tmp" || ! grep -q 'Already up to date' "$game.log"; then
  log "noop: installing"
  rm -rf "$game" "$tmp"
  mkdir -p "$game" "$tmp"
  run_updater "$updater_http" "$game" "$tmp"
  rm -rf "$tmp/norv-updater/cache" # a no-op run never reads the cache
fi
(cd "$game" && find data -type f -print0 | sort -z >"$dir/files0")
bytes=$(cd "$game" && xargs -0 cat <"$dir/files0" | wc -c)
count=$(tr -cd '\0' <"$dir/files0" | wc -c)

log "noop: timing ($runs runs each, load $(loadavg))"
load_before=$(loadavg)
before_cmd=()
[[ -n $updater_before ]] && before_cmd=(-n "$before_name" "cd '$game' && TMPDIR='$tmp' '$updater_before' </dev/null")
hf noop -w 1 \
  -n norv-updater "cd '$game' && TMPDIR='$tmp' '$updater_http' </dev/null" \
  -n sha256sum "cd '$game' && xargs -0 sha256sum <'$dir/files0' >/dev/null" \
  -n "norv-bench hash (1 thread)" "cd '$game' && xargs -0 '$nbench' hash <'$dir/files0' 2>/dev/null" \
  -n cat "cd '$game' && xargs -0 cat <'$dir/files0' >/dev/null" \
  "${before_cmd[@]}"
load_after=$(loadavg)
run_updater "$updater_http" "$game" "$tmp"
grep -q 'Already up to date (game data).' "$game.log" || { log "noop: the updater found work to do"; exit 1; }
nginx_stop

t_upd=$(median_of noop 1) t_sum=$(median_of noop 2) t_one=$(median_of noop 3) t_cat=$(median_of noop 4)
note ""
note "### (a) No-op run over $count files, $((bytes >> 20)) MiB (page cache warm)"
note ""
note "Load average before/after: $load_before / $load_after. Median of $runs runs (min–max), one warm-up."
note ""
note "| command | wall time | rate |"
note "|---|---|---|"
note "| norv-updater (nothing to do) | $(spread_of noop 1) | $(rate_mbs "$bytes" "$t_upd") MB/s |"
note "| sha256sum | $(spread_of noop 2) | $(rate_mbs "$bytes" "$t_sum") MB/s |"
note "| norv-bench hash (libgcrypt, 1 thread) | $(spread_of noop 3) | $(rate_mbs "$bytes" "$t_one") MB/s |"
note "| cat >/dev/null (reading only) | $(spread_of noop 4) | $(rate_mbs "$bytes" "$t_cat") MB/s |"
if [[ -n $updater_before ]]; then
  note "| $before_name | $(spread_of noop 5) | $(rate_mbs "$bytes" "$(median_of noop 5)") MB/s |"
fi
note ""
note "- updater vs sha256sum: **$(ratio "$t_sum" "$t_upd")x** faster"
note "- updater vs one-thread SHA-256 rate: **$(ratio "$t_one" "$t_upd")x** (target ≥ 1.8x on 2 cores)"
if [[ -n $updater_before ]]; then
  note "- this build vs the one before: **$(ratio "$t_upd" "$(median_of noop 5)")x** the time (target: not slower)"
fi
