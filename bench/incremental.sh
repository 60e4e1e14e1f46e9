#!/usr/bin/env bash
# (c) An update where about 5% of the bytes changed, in a few places of a few files, against
# `casync extract` with the old tree as seed from a store that nginx serves on loopback (the new
# tree made with `casync make`, default chunk size, beside the release in the same folder). The updater starts from the state a previous
# install leaves behind: old files in place and their chunks in its cache; and once more with the
# cache gone (a cleaned temporary folder), when the installed files are its only seed, as the old
# tree is casync's. Measured: wall time and the bytes nginx sent. INCR_MIB (default 1024), INCR_FILES (100), INCR_PERCENT (5),
# INCR_EDITED_FILES (4) and INCR_EDITS_PER_FILE (4) shape the update. The updater is also timed on
# the same releases cut into casync's chunk sizes, to show what the chunk size costs in bytes.
source "$(dirname "$0")/lib.sh"
mib=${INCR_MIB:-1024}
files=${INCR_FILES:-100}
percent=${INCR_PERCENT:-5}
nfiles=${INCR_EDITED_FILES:-4}
nedits=${INCR_EDITS_PER_FILE:-4}
# INCR_NAME names the data folder and INCR_LABEL the report's section, for runs of other shapes.
dir=$data/${INCR_NAME:-incr}
label=${INCR_LABEL:-(c)}
stamp=$dir/ready-v2-$mib-$files-$percent-$nfiles-$nedits

if [[ ! -f $stamp ]]; then
  log "incr: generating $mib MiB in $files files, release 1 and 2"
  rm -rf "$dir"
  gen_tree "$dir/old" "$mib" "$files" incr
  "$release" publish --key "$key" --source "$dir/old" --repo "$dir/repo" --version 1.0.0 \
    --created-at 2026-01-01T00:00:00Z >/dev/null
  cp -a "$dir/old" "$dir/new"
  # Overwrite nedits regions in each of nfiles of the largest files, percent of all bytes in total.
  edit=$(((mib << 20) * percent / 100 / (nfiles * nedits)))
  mapfile -t targets < <(find "$dir/new" -type f -printf '%s %p\n' | sort -rn | head -n "$nfiles" | cut -d' ' -f2-)
  for f in "${targets[@]}"; do
    size=$(stat -c %s "$f")
    for ((e = 0; e < nedits; e++)); do
      off=$(((size / nedits) * e + (size / nedits - edit) / 2))
      gen_file "$dir/patch" "$edit" "edit-$f-$e"
      dd if="$dir/patch" of="$f" bs=1M seek="$off" oflag=seek_bytes conv=notrunc status=none
    done
  done
  rm -f "$dir/patch"
  "$release" publish --key "$key" --source "$dir/new" --repo "$dir/repo" --version 2.0.0 \
    --created-at 2026-01-02T00:00:00Z >/dev/null
  casync make --store="$dir/repo/store.castr" "$dir/repo/new.caidx" "$dir/new" >/dev/null
  # The same two releases cut into chunks of casync's default sizes (16/64/256 KiB).
  for v in old:1.0.0:01 new:2.0.0:02; do
    IFS=: read -r tree version day <<<"$v"
    "$release" publish --key "$key" --source "$dir/$tree" --repo "$dir/repo-small" --version "$version" \
      --min-chunk 16384 --avg-chunk 65536 --max-chunk 262144 --created-at "2026-01-${day}T00:00:00Z" >/dev/null
  done
  # The installed state before the update: release 1 in the game folder, its chunks in the cache.
  for r in repo repo-small; do
    mv "$dir/$r/index.json" "$dir/index-2.json"
    sed -E 's/"latest": ?"2.0.0"/"latest": "1.0.0"/' "$dir/index-2.json" >"$dir/$r/index.json"
    rm -rf "$dir/base-game"
    mkdir -p "$dir/base-game" "$dir/base-tmp-$r"
    nginx_start "$dir/$r"
    run_updater "$updater_http" "$dir/base-game" "$dir/base-tmp-$r"
    nginx_stop
    mv "$dir/index-2.json" "$dir/$r/index.json"
  done
  changed=$(cmp -l <(cat "${targets[@]/#$dir\/new/$dir/old}") <(cat "${targets[@]}") | wc -l || true)
  echo "$changed" >"$dir/changed-bytes"
  touch "$stamp"
fi
changed=$(cat "$dir/changed-bytes")
total=$(du -sb "$dir/old" | cut -f1)
nginx_start "$dir/repo"

# Hard links are enough for the updater's starting state: it never writes into an existing file,
# it renames a new one over it, and it only adds files to the cache.
reset_updater="rm -rf '$dir/game' '$dir/tmp' && cp -al '$dir/base-game' '$dir/game' && cp -al '$dir/base-tmp-repo' '$dir/tmp' && sync"
reset_small="rm -rf '$dir/game' '$dir/tmp' && cp -al '$dir/base-game' '$dir/game' && cp -al '$dir/base-tmp-repo-small' '$dir/tmp' && sync"
reset_cold="rm -rf '$dir/game' '$dir/tmp' && cp -al '$dir/base-game' '$dir/game' && mkdir -p '$dir/tmp' && sync"
reset_casync="rm -rf '$dir/out' && sync"
upd="cd '$dir/game' && TMPDIR='$dir/tmp' '$updater_http' </dev/null"
before_cmds=()
if [[ -n $updater_before ]]; then
  upd_before="cd '$dir/game' && TMPDIR='$dir/tmp' '$updater_before' </dev/null"
  before_cmds=(-n "$before_name" --prepare "$reset_updater" "$upd_before"
    -n "$before_name (cache gone)" --prepare "$reset_cold" "$upd_before")
fi
cas="casync extract --store=http://127.0.0.1:$http_port/store.castr --seed='$dir/old' http://127.0.0.1:$http_port/new.caidx '$dir/out'"
log "incr: timing ($runs runs each, load $(loadavg))"
load_before=$(loadavg)
hf incr -w 1 -n "norv-updater" --prepare "$reset_updater" "$upd" -n "casync extract --seed" --prepare "$reset_casync" "$cas" \
  -n "norv-updater (cache gone)" --prepare "$reset_cold" "$upd" "${before_cmds[@]}"
load_after=$(loadavg)
diff -r "$dir/new" "$dir/game" >/dev/null || { log "incr: the updater's folder differs from release 2"; exit 1; }
diff -r "$dir/new" "$dir/out" >/dev/null || { log "incr: casync's folder differs from release 2"; exit 1; }

cost=$(wire_cost "$reset_updater" "run_updater '$updater_http' '$dir/game' '$dir/tmp'")
read -r bytes_upd req_upd <<<"$cost"
fetched=$(grep -o 'Prefetch chunks: [0-9]*' "$dir/game.log" | grep -o '[0-9]*$' || echo 0)
cost=$(wire_cost "$reset_cold" "run_updater '$updater_http' '$dir/game' '$dir/tmp'")
read -r bytes_cold req_cold <<<"$cost"
diff -r "$dir/new" "$dir/game" >/dev/null || { log "incr: the updater's folder differs from release 2 (cache gone)"; exit 1; }
found_cold=$(grep -o 'Found locally: .*' "$dir/game.log" || echo "Found locally: none")
fetched_cold=$(grep -o 'Prefetch chunks: [0-9]*' "$dir/game.log" | grep -o '[0-9]*$' || echo 0)
if [[ -n $updater_before ]]; then
  cost=$(wire_cost "$reset_updater" "run_updater '$updater_before' '$dir/game' '$dir/tmp'")
  read -r bytes_before req_before <<<"$cost"
  cost=$(wire_cost "$reset_cold" "run_updater '$updater_before' '$dir/game' '$dir/tmp'")
  read -r bytes_before_cold req_before_cold <<<"$cost"
fi
cost=$(wire_cost "$reset_casync" "$cas")
read -r bytes_cas req_cas <<<"$cost"

# The updater with casync's chunk sizes: what smaller chunks would buy and cost.
nginx_start "$dir/repo-small"
hf incr-small -w 1 -n "norv-updater with 64 KiB chunks" --prepare "$reset_small" "$upd"
diff -r "$dir/new" "$dir/game" >/dev/null || { log "incr: the updater's folder differs from release 2"; exit 1; }
cost=$(wire_cost "$reset_small" "run_updater '$updater_http' '$dir/game' '$dir/tmp'")
read -r bytes_small req_small <<<"$cost"
nginx_stop
rm -rf "$dir/game" "$dir/tmp" "$dir/out"

t_upd=$(median_of incr 1) t_cas=$(median_of incr 2) t_cold=$(median_of incr 3)
note ""
note "### $label Incremental update: $(awk -v c="$changed" -v t="$total" 'BEGIN {printf "%.1f%%", 100 * c / t}') of $((total >> 20)) MiB changed ($changed bytes in $nedits places in each of $nfiles files)"
note ""
note "Load average before/after: $load_before / $load_after. Median of $runs runs (min–max); \`sync\` before each run."
note ""
note "| command | wall time | bytes sent by nginx | requests |"
note "|---|---|---|---|"
note "| norv-updater (release 1 installed, its chunks cached) | $(spread_of incr 1) | $bytes_upd | $req_upd |"
note "| norv-updater with the cache gone (release 1 installed, empty cache) | $(spread_of incr 3) | $bytes_cold | $req_cold |"
if [[ -n $updater_before ]]; then
  note "| $before_name, chunks cached | $(spread_of incr 4) | $bytes_before | $req_before |"
  note "| $before_name, cache gone | $(spread_of incr 5) | $bytes_before_cold | $req_before_cold |"
fi
note "| norv-updater, release cut into 16/64/256 KiB chunks | $(spread_of incr-small 1) | $bytes_small | $req_small |"
note "| casync extract --seed=old (new tree into an empty folder) | $(spread_of incr 2) | $bytes_cas | $req_cas |"
note ""
note "- wall time: updater **$(ratio "$t_cas" "$t_upd")x** faster than casync (target > 1)"
note "- chunks fetched by the updater: $fetched with the cache, $fetched_cold with the cache gone ($found_cold)"
note "- cache gone: **$(ratio "$bytes_cold" "$bytes_upd")x** the bytes of the cached update (target ≤ 1.05), **$(ratio "$t_cold" "$t_cas")x** casync's time (target < 1)"
if [[ -n $updater_before ]]; then
  note "- this build vs the one before, chunks cached: **$(ratio "$t_upd" "$(median_of incr 4)")x** the time (target: not slower); cache gone: $(ratio "$bytes_cold" "$bytes_before_cold")x the bytes, $(ratio "$t_cold" "$(median_of incr 5)")x the time"
fi
note "- bytes: updater/casync **$(ratio "$bytes_upd" "$bytes_cas")** (target < 1); changed bytes $changed"
