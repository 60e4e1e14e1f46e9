#!/usr/bin/env bash
# (d) Peak memory. An install and then a no-op run of one 4 GiB file (sparse by default: its chunks
# are all alike, so the release is small but the updater still writes, flushes and hashes 4 GiB),
# then a signed manifest of a million chunk references: read by norv-bench (signature check and
# parse, timed) and a whole updater run against it. Peak RSS from GNU time.
# BIG_MIB (default 4096), BIG_KIND (sparse | random), MANY_FILES (100) x MANY_CHUNKS_PER_FILE
# (10000) chunk references of MANY_CHUNK_BYTES (64) bytes made from MANY_DISTINCT (256) chunks.
source "$(dirname "$0")/lib.sh"
big=${BIG_MIB:-4096}
kind=${BIG_KIND:-sparse}
mfiles=${MANY_FILES:-100}
mper=${MANY_CHUNKS_PER_FILE:-10000}
mbytes=${MANY_CHUNK_BYTES:-64}
mdistinct=${MANY_DISTINCT:-256}
dir=$data/mem

# timed NAME COMMAND...: runs under GNU time, output in NAME.out; prints "<peak RSS KiB> <wall seconds>".
timed() {
  local name=$1
  shift
  /usr/bin/time -v -o "$dir/$name.time" "$@" </dev/null >"$dir/$name.out"
  awk -F': ' '/Maximum resident set size/ {rss = $2}
    /Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]}
    END {printf "%d %.2f\n", rss, s}' "$dir/$name.time"
}
mib_of() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
# The updater as a player starts it: from the game folder.
in_game() { echo env -C "$dir/game" TMPDIR="$dir/tmp" "$updater_http"; }

rm -rf "$dir"
mkdir -p "$dir/src/data" "$dir/game" "$dir/tmp"
log "mem: one $big MiB file ($kind), load $(loadavg)"
load_before=$(loadavg)
if [[ $kind == sparse ]]; then
  truncate -s "${big}M" "$dir/src/data/big.pak"
else
  gen_file "$dir/src/data/big.pak" $((big << 20)) big
fi
"$release" publish --key "$key" --source "$dir/src" --repo "$dir/repo" --version 1.0.0 >/dev/null
rm -f "$dir/src/data/big.pak"
nginx_start "$dir/repo"
read -r rss_big_install t_big_install < <(timed big-install $(in_game))
grep -q '^update: data/big.pak' "$dir/big-install.out" || { log "mem: the big install did nothing"; exit 1; }
read -r rss_big_noop t_big_noop < <(timed big-noop $(in_game))
grep -q 'Already up to date' "$dir/big-noop.out" || { log "mem: the big file is not current"; exit 1; }
nginx_stop
rm -rf "$dir/src" "$dir/repo" "$dir/game" "$dir/tmp"

log "mem: $((mfiles * mper)) chunk references, load $(loadavg)"
mkdir -p "$dir/game" "$dir/tmp"
"$nbench" make-manifest "$dir/repo" "$key" 1.0.0 "$mfiles" "$mper" "$mbytes" "$mdistinct" >/dev/null
msize=$(stat -c %s "$dir/repo/manifest-1.0.0.json")
read -r rss_read t_read < <(timed read "$nbench" read-manifest "$dir/repo/manifest-1.0.0.json" \
  "$dir/repo/manifest-1.0.0.sig" "$pubkey" "$runs")
nginx_start "$dir/repo"
read -r rss_many_install t_many_install < <(timed many-install $(in_game))
read -r rss_many_noop t_many_noop < <(timed many-noop $(in_game))
grep -q 'Already up to date' "$dir/many-noop.out" || { log "mem: the million-chunk install is not current"; exit 1; }
nginx_stop
load_after=$(loadavg)
read_out=$(cat "$dir/read.out")
val() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$read_out"; }
rm -rf "$dir/repo" "$dir/game" "$dir/tmp"

note ""
note "### (d) Peak memory"
note ""
note "Load average before/after: $load_before / $load_after. One run each (GNU time), the manifest read median of $runs."
note ""
note "| run | peak RSS | wall time | target |"
note "|---|---|---|---|"
note "| install of one $big MiB file ($kind) | $(mib_of "$rss_big_install") | $t_big_install s | ≤ 64 MiB |"
note "| no-op run over it (hashes $big MiB) | $(mib_of "$rss_big_noop") | $t_big_noop s | ≤ 64 MiB |"
note "| norv-bench read-manifest: $(val chunks) chunks, $((msize >> 20)) MiB manifest | $(mib_of "$(val peak_rss_kib)") | signature + parse $(val verify_parse_s) s, parse alone $(val parse_s) s | well under 1 s |"
note "| install from that manifest ($mfiles files from $mdistinct distinct $mbytes-byte chunks) | $(mib_of "$rss_many_install") | $t_many_install s | |"
note "| no-op run with that manifest | $(mib_of "$rss_many_noop") | $t_many_noop s | |"
