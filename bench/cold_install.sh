#!/usr/bin/env bash
# (b) Install into an empty game folder with an empty chunk cache, against the same work done with
# everyday tools: `curl --parallel --parallel-max 6` fetching every chunk URL of the manifest, then
# `cat` joining the chunks into the files (no verification), over HTTP and over HTTPS from nginx on
# loopback. The updater also checks every chunk and file digest and flushes each file to disk before
# its rename; curl+cat does neither. COLD_MIB (default 1024) and COLD_FILES (100) set the release.
source "$(dirname "$0")/lib.sh"
mib=${COLD_MIB:-1024}
files=${COLD_FILES:-100}
dir=$data/cold

publish_once "$dir" "$mib" "$files" cold
mkdir -p "$dir/plan-http" "$dir/plan-https"
chunks=$("$nbench" plan "$dir/repo/manifest-1.0.0.json" "http://127.0.0.1:$http_port" "$dir/dl" "$dir/plan-http" |
  cut -d' ' -f1)
"$nbench" plan "$dir/repo/manifest-1.0.0.json" "https://127.0.0.1:$https_port" "$dir/dl" "$dir/plan-https" >/dev/null
nginx_start "$dir/repo"

# Each run starts from nothing, with the previous run's writes already on disk.
reset_updater="rm -rf '$dir/game' '$dir/tmp' && mkdir -p '$dir/game' '$dir/tmp' && sync"
reset_curl="rm -rf '$dir/dl' '$dir/out' && mkdir -p '$dir/dl' '$dir/out' && sync"
curlcat() { # PROTO [extra curl options]
  local proto=$1
  shift
  echo "curl -sS --no-progress-meter --fail --parallel --parallel-max 6 $* -K '$dir/plan-$proto/curl.cfg' && cd '$dir/out' && sh '$dir/plan-$proto/join.sh'"
}

log "cold: timing $chunks chunks ($runs runs each, load $(loadavg))"
load_before=$(loadavg)
hf cold \
  -n "norv-updater HTTP" --prepare "$reset_updater" "cd '$dir/game' && TMPDIR='$dir/tmp' '$updater_http' </dev/null" \
  -n "curl+cat HTTP" --prepare "$reset_curl" "$(curlcat http)" \
  -n "norv-updater HTTPS" --prepare "$reset_updater" "cd '$dir/game' && TMPDIR='$dir/tmp' '$updater_https' </dev/null" \
  -n "curl+cat HTTPS" --prepare "$reset_curl" "$(curlcat https --cacert "'$data/pki/ca.pem'")"
load_after=$(loadavg)

# The last runs left both results behind: they must be the release, byte for byte.
diff -r "$dir/src" "$dir/game" >/dev/null || { log "cold: the updater's folder differs from the release"; exit 1; }
diff -r "$dir/src" "$dir/out" >/dev/null || { log "cold: curl+cat's folder differs from the release"; exit 1; }
# Bytes on the wire, one more run each over HTTP.
cost=$(wire_cost "$reset_updater" "run_updater '$updater_http' '$dir/game' '$dir/tmp'")
read -r bytes_upd req_upd <<<"$cost"
cost=$(wire_cost "$reset_curl" "$(curlcat http)")
read -r bytes_curl req_curl <<<"$cost"
nginx_stop
rm -rf "$dir/dl" "$dir/out" "$dir/game" "$dir/tmp"

total=$(du -sb "$dir/src" | cut -f1)
note ""
note "### (b) Cold install of $files files, $((total >> 20)) MiB in $chunks chunks (empty folder, empty cache)"
note ""
note "Load average before/after: $load_before / $load_after. Median of $runs runs (min–max); \`sync\` before each run."
note ""
note "| command | wall time | rate | vs curl+cat (same protocol) |"
note "|---|---|---|---|"
for i in 1 2 3 4; do
  name=$(awk -F, -v n="$i" 'NR == n + 1 {print $1}' "$data/cold.csv")
  t=$(median_of cold "$i")
  if ((i % 2)); then rel="**$(ratio "$t" "$(median_of cold $((i + 1)))")x** (target ≤ 1.0x)"; else rel="1"; fi
  note "| $name | $(spread_of cold "$i") | $(awk -v b="$total" -v s="$t" 'BEGIN {printf "%.2f GiB/s", b / s / 1073741824}') | $rel |"
done
note ""
note "- Bytes sent by nginx (HTTP): updater $bytes_upd in $req_upd requests, curl $bytes_curl in $req_curl requests."
