#!/usr/bin/env bash
# (h) Many small files over a real link: a first install of 2,000 and of 50,000 files of 1 KiB
# through a delay proxy of our own (bench/delay_proxy.cpp: every piece of data is written on RTT/2
# later in each direction, and a connection's first request waits one round trip for the handshake;
# these machines have no netem), against "one archive": curl of one .tar of the same tree through the
# same proxy, then `tar -x`. Target: within 3x. Beside it the same release published without packs,
# which costs what every release cost before packs (one request per chunk: today's figure). Then a
# warm-cache update that changes one small file of 2,000 (bytes and requests, with and without packs)
# and a release of large files (with and without packs: requests and time, on loopback).
# RTT_FILES ("2000 50000"), RTT_MS (50), SMALL_BYTES (1024), SMALL_PER_FOLDER (500),
# RTT_TODAY_RUNS (1: a no-pack install of 50,000 files takes minutes; 0 skips it), RTT_LARGE_MIB (256).
source "$(dirname "$0")/lib.sh"
read -r -a counts <<<"${RTT_FILES:-2000 50000}"
bytes=${SMALL_BYTES:-1024}
per=${SMALL_PER_FOLDER:-500}
rtt=${RTT_MS:-50}
today_runs=${RTT_TODAY_RUNS:-1}
large_mib=${RTT_LARGE_MIB:-256}
proxy_port=${BENCH_PROXY_PORT:-18612}
build_rtt=$root/build/bench-rtt
updater_rtt=$build_rtt/norv-updater
proxy=$build_http/norv-delay-proxy

# An updater whose base URL is the proxy; the proxy forwards to nginx.
if [[ ! -f $build_rtt/build.ninja ]]; then
  cmake -S "$root" -B "$build_rtt" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORV_BUILD_TESTS=OFF \
    -DNORV_BUILD_TOOLS=OFF -DNORV_BASE_URL="http://127.0.0.1:$proxy_port" >/dev/null
fi
cmake --build "$build_rtt" -j2 --target norv-updater >/dev/null
cmake --build "$build_http" -j2 --target norv-delay-proxy >/dev/null

proxy_pid=
proxy_start() {
  proxy_stop
  "$proxy" "$proxy_port" "$http_port" "$rtt" >"$data/proxy.out" 2>&1 &
  proxy_pid=$!
  for _ in $(seq 50); do grep -q ready "$data/proxy.out" 2>/dev/null && return; sleep 0.1; done
  log "the delay proxy did not start"
  exit 1
}
proxy_stop() {
  [[ -n $proxy_pid ]] || return 0
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
}
trap 'proxy_stop; nginx_stop' EXIT

# publish_tree SRC REPO VERSION [options]: quietly, at a fixed time.
publish_tree() {
  local src=$1 repo=$2 version=$3
  shift 3
  # A later release must be dated later (norv-release refuses the same time twice).
  local day=01
  [[ $version == 1.1.0 ]] && day=02
  "$release" publish --key "$key" --source "$src" --repo "$repo" --version "$version" \
    --created-at "2026-01-${day}T00:00:00Z" "$@" >/dev/null
}
human() { awk -v b="$1" 'BEGIN {if (b >= 1048576) printf "%.2f MB", b / 1e6; else printf "%.1f KB", b / 1e3}'; }

note ""
note "### (h) Many small files over a $rtt ms round trip (delay proxy on loopback)"
note ""
note "Proxy: \`norv-delay-proxy\` (bench/delay_proxy.cpp) adds $((rtt / 2)) ms each way to every piece of data, and one round trip before a connection's first request (the handshake); no bandwidth limit. nginx on loopback behind it; updater, curl, proxy and nginx share the machine's $(nproc) cores. \`sync\` before each run."

for n in "${counts[@]}"; do
  dir=$data/rtt-$n
  stamp=$dir/ready-$n-$bytes-$per
  if [[ ! -f $stamp ]]; then
    log "rtt: generating $n files of $bytes bytes and publishing with and without packs"
    rm -rf "$dir"
    mkdir -p "$dir"
    "$nbench" small-tree "$dir/src" "$n" "$bytes" "$per"
    publish_tree "$dir/src" "$dir/repo-packs" 1.0.0
    publish_tree "$dir/src" "$dir/repo-chunks" 1.0.0 --pack-below 0
    tar -cf "$dir/repo-packs/tree.tar" -C "$dir/src" .
    touch "$stamp"
  fi
  reset_cold="rm -rf '$dir/game' '$dir/tmp' && mkdir -p '$dir/game' '$dir/tmp' && sync"
  reset_tar="rm -rf '$dir/x' '$dir/tree.tar' && mkdir -p '$dir/x' && sync"
  install="cd '$dir/game' && TMPDIR='$dir/tmp' '$updater_rtt' </dev/null >/dev/null"
  archive="curl -sS --fail -o '$dir/tree.tar' 'http://127.0.0.1:$proxy_port/tree.tar' && tar -xf '$dir/tree.tar' -C '$dir/x'"

  nginx_start "$dir/repo-packs"
  proxy_start
  log "rtt $n: timing the install from packs and one archive ($runs runs each, load $(loadavg))"
  load_before=$(loadavg)
  hf "rtt-$n" -n "norv-updater first install (release with packs)" --prepare "$reset_cold" "$install" \
    -n "one archive: curl of the .tar then tar -x" --prepare "$reset_tar" "$archive"
  load_after=$(loadavg)
  cost=$(wire_cost "$reset_cold" "run_updater '$updater_rtt' '$dir/game' '$dir/tmp'")
  read -r bytes_packs req_packs <<<"$cost"
  diff -r "$dir/src" "$dir/game" >/dev/null || { log "rtt: the updater's folder differs from the tree"; exit 1; }
  downloaded=$(grep '^Downloaded ' "$dir/game.log" || true)

  today="not measured (RTT_TODAY_RUNS=0)"
  req_today=
  bytes_today=
  if ((today_runs > 0)); then
    nginx_start "$dir/repo-chunks"
    log "rtt $n: timing the install without packs ($today_runs runs; one request per chunk)"
    hyperfine --style basic -r "$today_runs" --export-csv "$data/rtt-$n-today.csv" \
      -n "norv-updater first install (release without packs)" --prepare "$reset_cold" "$install" >&2
    today=$(spread_of "rtt-$n-today" 1)
    cost=$(wire_cost "$reset_cold" "run_updater '$updater_rtt' '$dir/game' '$dir/tmp'")
    read -r bytes_today req_today <<<"$cost"
  fi
  proxy_stop
  nginx_stop
  rm -rf "$dir/game" "$dir/tmp" "$dir/x" "$dir/tree.tar"

  t_packs=$(median_of "rtt-$n" 1)
  t_tar=$(median_of "rtt-$n" 2)
  note ""
  note "#### $n files of $bytes bytes, first install into an empty folder with an empty cache"
  note ""
  note "Load average before/after: $load_before / $load_after. Median of $runs runs (min–max)."
  note ""
  note "| command | wall time | vs one archive | requests | bytes sent by nginx |"
  note "|---|---|---|---|---|"
  note "| norv-updater, release with packs | $(spread_of "rtt-$n" 1) | **$(ratio "$t_packs" "$t_tar")x** (target ≤ 3.0x) | $req_packs | $bytes_packs |"
  if [[ -n $req_today ]]; then
    note "| norv-updater, release without packs (as before packs; $today_runs run) | $today | $(ratio "$(median_of "rtt-$n-today" 1)" "$t_tar")x | $req_today | $bytes_today |"
  else
    note "| norv-updater, release without packs | $today | | | |"
  fi
  note "| one archive: curl of the .tar, then tar -x | $(spread_of "rtt-$n" 2) | 1.00x | 1 | $(stat -c %s "$dir/repo-packs/tree.tar") |"
  note ""
  note "- The updater said: \`$downloaded\` (requests for chunks and packs; the index, manifest and signature are 3 more)."
  note "- Manifest: $(stat -c %s "$dir/repo-packs/manifest-1.0.0.json") bytes with packs, $(stat -c %s "$dir/repo-chunks/manifest-1.0.0.json") without ($(ratio "$(stat -c %s "$dir/repo-packs/manifest-1.0.0.json")" "$(stat -c %s "$dir/repo-chunks/manifest-1.0.0.json")")x)."
done

# A warm-cache update that changes one small file of 2,000: its chunk alone travels, not its pack.
dir=$data/rtt-warm
rm -rf "$dir"
mkdir -p "$dir"
"$nbench" small-tree "$dir/src" 2000 "$bytes" "$per"
note ""
note "#### Warm-cache update: one file of 2,000 files of $bytes bytes changed (release 1 installed, its chunks cached)"
note ""
note "| release | bytes sent by nginx | requests | of which the manifest |"
note "|---|---|---|---|"
first=$(find "$dir/src" -type f | sort | sed -n 1p)
for kind in packs chunks; do
  opts=()
  [[ $kind == chunks ]] && opts=(--pack-below 0)
  cp "$first" "$dir/original"
  publish_tree "$dir/src" "$dir/repo-$kind" 1.0.0 "${opts[@]}"
  nginx_start "$dir/repo-$kind"
  rm -rf "$dir/game" "$dir/tmp" && mkdir -p "$dir/game" "$dir/tmp"
  run_updater "$updater_http" "$dir/game" "$dir/tmp"
  head -c "$bytes" /dev/urandom >"$first"
  publish_tree "$dir/src" "$dir/repo-$kind" 1.1.0 "${opts[@]}"
  cost=$(wire_cost true "run_updater '$updater_http' '$dir/game' '$dir/tmp'")
  read -r b r <<<"$cost"
  diff -r "$dir/src" "$dir/game" >/dev/null || { log "rtt: the warm update's folder differs from the tree"; exit 1; }
  m=$(stat -c %s "$dir/repo-$kind/manifest-1.1.0.json")
  note "| with ${kind/chunks/no packs (as before)} | $b | $r | $m |"
  cp "$dir/original" "$first"
  nginx_stop
done
rm -rf "$dir"

# A release of large files: the packs change nothing where no chunk is small.
dir=$data/rtt-large
if [[ ! -f $dir/ready-$large_mib ]]; then
  rm -rf "$dir"
  gen_tree "$dir/src" "$large_mib" 16 rtt-large
  publish_tree "$dir/src" "$dir/repo-packs" 1.0.0
  publish_tree "$dir/src" "$dir/repo-chunks" 1.0.0 --pack-below 0
  touch "$dir/ready-$large_mib"
fi
reset_cold="rm -rf '$dir/game' '$dir/tmp' && mkdir -p '$dir/game' '$dir/tmp' && sync"
declare -A large_req
for kind in packs chunks; do
  nginx_start "$dir/repo-$kind"
  hf "rtt-large-$kind" -n "norv-updater on loopback (release $kind)" --prepare "$reset_cold" \
    "cd '$dir/game' && TMPDIR='$dir/tmp' '$updater_http' </dev/null >/dev/null"
  cost=$(wire_cost "$reset_cold" "run_updater '$updater_http' '$dir/game' '$dir/tmp'")
  read -r b r <<<"$cost"
  large_req[$kind]="$r requests, $b bytes"
  nginx_stop
done
rm -rf "$dir/game" "$dir/tmp"
small=$(grep -o '"size": [0-9]*' "$dir/repo-chunks/manifest-1.0.0.json" | awk '$2 < 65536' | wc -l)
note ""
note "#### A release of large files: $large_mib MiB in 16 files, first install on loopback"
note ""
note "| release | wall time | requests and bytes sent by nginx |"
note "|---|---|---|"
note "| with packs (the default) | $(spread_of rtt-large-packs 1) | ${large_req[packs]} |"
note "| without packs (as before) | $(spread_of rtt-large-chunks 1) | ${large_req[chunks]} |"
note ""
note "- Chunks under 64 KiB: $small; the manifests are $(cmp -s "$dir/repo-packs/manifest-1.0.0.json" "$dir/repo-chunks/manifest-1.0.0.json" && echo "byte for byte the same" || echo "different")."
