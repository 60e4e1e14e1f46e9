#!/usr/bin/env bash
# (g) Moving rebuilt files into place across volumes. The same full rebuild (every file of the
# release rebuilt from a warm chunk cache into an empty game folder, flushed and put in place) with
# the temporary folder on the game's disk, and on another file system (a tmpfs at /dev/shm, as a
# temporary folder on C: is to a game on D:): there each file is built beside its destination, so
# its bytes are written once. Where root may bind-mount, a third layout hides the other volume (the
# same disk seen through a second mount): the rename meets it, the files of that first batch are
# copied once beside their destinations, and the later ones of the same folders are built there.
# XV_MIB (default 1024) and XV_FILES (100) set the release.
source "$(dirname "$0")/lib.sh"
mib=${XV_MIB:-1024}
nfiles=${XV_FILES:-100}
dir=$data/xv
shm=/dev/shm/norv-bench-xv-$$

publish_once "$dir" "$mib" "$nfiles" xv
nginx_start "$dir/repo"
bound=
cleanup_xv() {
  [[ -n $bound ]] && umount "$bound" 2>/dev/null
  rm -rf "$shm"
  nginx_stop
}
trap cleanup_xv EXIT

mkdir -p "$dir/tmp-disk" "$shm/tmp"
layouts=("same disk:$dir/game1:$dir/tmp-disk" "tmpfs temporary folder:$dir/game2:$shm/tmp")
if ((EUID == 0)) && mkdir -p "$dir/bound" "$dir/gamefs" && mount --bind "$dir/gamefs" "$dir/bound" 2>/dev/null; then
  bound=$dir/bound
  layouts+=("second mount of the same disk:$bound/game:$dir/tmp-disk")
else
  log "xv: no bind mount here; the copy at the rename is not timed"
fi

args=()
for l in "${layouts[@]}"; do
  IFS=: read -r name game tmp <<<"$l"
  mkdir -p "$game"
  run_updater "$updater_http" "$game" "$tmp"  # fills that cache
  args+=(-n "$name" --prepare "rm -rf '$game' && mkdir -p '$game' && sync"
    "cd '$game' && TMPDIR='$tmp' '$updater_http' </dev/null >/dev/null")
done
log "xv: timing ${#layouts[@]} layouts ($runs runs each, load $(loadavg))"
load_before=$(loadavg)
hf xv "${args[@]}"
load_after=$(loadavg)
for l in "${layouts[@]}"; do
  IFS=: read -r name game tmp <<<"$l"
  diff -r "$dir/src" "$game" >/dev/null || { log "xv: $name: the game folder differs from the release"; exit 1; }
  [[ -z $(find "$game" -name '.norv-*') && -z $(ls -A "$tmp/norv-updater/staging") ]] ||
    { log "xv: $name: temporary files left"; exit 1; }
done

total=$(du -sb "$dir/src" | cut -f1)
note ""
note "### (g) Full rebuild of $nfiles files, $((total >> 20)) MiB, from a warm cache: temporary folder on the game's volume or not"
note ""
note "Load average before/after: $load_before / $load_after. Median of $runs runs (min–max); \`sync\` before each run."
note ""
note "| temporary folder | wall time | rate | vs same disk |"
note "|---|---|---|---|"
for i in $(seq ${#layouts[@]}); do
  name=$(awk -F, -v n="$i" 'NR == n + 1 {print $1}' "$data/xv.csv")
  t=$(median_of xv "$i")
  note "| $name | $(spread_of xv "$i") | $(awk -v b="$total" -v s="$t" 'BEGIN {printf "%.2f GiB/s", b / s / 1073741824}') | $(ratio "$t" "$(median_of xv 1)")x |"
done
rm -rf "$dir/game1" "$dir/game2" "$dir/tmp-disk" "$dir/bound"/* "$dir/gamefs"
