#!/usr/bin/env bash
# (j) The download cap (--limit-rate): a cold install from nginx on loopback under each cap, and
# the rate the download kept, against the cap (the target: within 10%). The rate is measured on the
# server's side: the body bytes nginx sent for chunks, packs and patches, over the time from the first
# of those requests' start to the last one's end (its log's $msec and $request_time). Beside it, the
# download stage's rate as the updater's last JSON progress object of the stage gives it (read with
# jq), and the whole run's wall time (which includes fetching the manifest, checking and writing the
# files). One run without a cap shows what loopback gives. LIMIT_MIB (default 128), LIMIT_FILES (16) set the release,
# LIMIT_RATES ("4M 16M 64M") the caps, in the updater's own notation.
source "$(dirname "$0")/lib.sh"
mib=${LIMIT_MIB:-128}
files=${LIMIT_FILES:-16}
rates=${LIMIT_RATES:-4M 16M 64M}
dir=$data/limit

publish_once "$dir" "$mib" "$files" limit
nginx_start "$dir/repo"

# bytes_of RATE: the cap in bytes per second (K, M, G: powers of 1024).
bytes_of() {
  awk -v r="$1" 'BEGIN {
    n = r + 0; u = substr(r, length(r));
    if (u == "K") n *= 1024; else if (u == "M") n *= 1048576; else if (u == "G") n *= 1073741824;
    printf "%d\n", n }'
}

# The server's rate of the download: bytes of chunk, pack and patch bodies over the time from the
# first such request's start to the last one's end, in bytes per second.
server_rate() {
  awk '$3 ~ /^\/(chunks|packs|patches)\// {
      b += $1; end = $5; start = $5 - $6
      if (first == "" || start < first) first = start
      if (last == "" || end > last) last = end }
    END {printf "%.0f\n", (last > first ? b / (last - first) : 0)}' "$nginx_dir/access.log"
}

# capped RATE: one cold install under the cap; prints "SERVER_RATE STAGE_RATE WALL_SECONDS".
capped() {
  local args=(--no-wait --progress=json)
  [[ $1 == none ]] || args+=("--limit-rate=$1")
  rm -rf "$dir/game" "$dir/tmp" && mkdir -p "$dir/game" "$dir/tmp" && sync
  nginx_reset_log
  local start end
  start=$(date +%s.%N)
  (cd "$dir/game" && TMPDIR=$dir/tmp "$updater_http" "${args[@]}" </dev/null >"$dir/run.jsonl")
  end=$(date +%s.%N)
  sleep 0.2  # nginx writes the last log line after the client is gone
  jq -e -s 'last | select(.type == "result" and .exit_code == 0)' "$dir/run.jsonl" >/dev/null ||
    { log "limit: the run under $1 failed"; exit 1; }
  local rate
  rate=$(jq -s '[.[] | select(.type == "progress" and .phase == "download")] | last | .rate' "$dir/run.jsonl")
  echo "$(server_rate) $rate $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f\n", b - a}')"
}

total=$(du -sb "$dir/src" | cut -f1)
note ""
note "### (j) Download cap: cold install of $files files, $((total >> 20)) MiB from nginx on loopback"
note ""
note "Load average at start: $(loadavg). One run per cap. Server rate: the body bytes nginx sent for"
note "chunks, packs and patches over the time from the first such request's start to the last one's end."
note "Stage rate: the updater's own figure for its download stage (its last JSON progress object of it)."
note ""
note "| cap | server rate | vs cap (target within 10%) | stage rate | whole run |"
note "|---|---|---|---|---|"
worst=0
for rate in none $rates; do
  log "limit: cold install under --limit-rate=$rate"
  read -r server stage wall <<<"$(capped "$rate")"
  diff -r "$dir/src" "$dir/game" >/dev/null || { log "limit: the game folder differs from the release"; exit 1; }
  server_mibs=$(awk -v r="$server" 'BEGIN {printf "%.2f MiB/s", r / 1048576}')
  # A stage shorter than a second has no rate of its own (null).
  stage_mibs=$(awk -v r="$stage" 'BEGIN {if (r == "null") print "(under a second)"; else printf "%.2f MiB/s", r / 1048576}')
  if [[ $rate == none ]]; then
    note "| none | $server_mibs | | $stage_mibs | $wall s |"
    continue
  fi
  cap=$(bytes_of "$rate")
  off=$(awk -v r="$server" -v c="$cap" 'BEGIN {printf "%+.1f%%", (r - c) * 100 / c}')
  worst=$(awk -v r="$server" -v c="$cap" -v w="$worst" 'BEGIN {d = (r - c) * 100 / c; if (d < 0) d = -d; printf "%.1f\n", (d > w ? d : w)}')
  note "| $rate/s | $server_mibs | $off | $stage_mibs | $wall s |"
done
nginx_stop
rm -rf "$dir/game" "$dir/tmp" "$dir/run.jsonl"
note ""
note "- Largest deviation from a cap: $worst% (target: 10%)."
awk -v w="$worst" 'BEGIN {exit !(w <= 10)}' || { log "limit: a cap was missed by $worst%"; exit 1; }
