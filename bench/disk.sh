#!/usr/bin/env bash
# Disk: what an install and an update take on the player's disk, and what the work folder keeps
# after them. A game of DISK_MIB (default 1024) in DISK_FILES (40) files of incompressible bytes:
#  1. its first install into a volume too small for it (a tmpfs of DISK_SMALL_MIB, 64, mounted in a
#     mount namespace of its own, holding the game folder and the temporary folder): the refusal,
#     with the updater's figure, and what was fetched before it;
#  2. its first install with the default cache (bounded) and with keep: the most the run added to the
#     disk at once (its peak) and the work folder afterwards;
#  3. an update of DISK_PERCENT (5) of the bytes, in one place in each of the 4 largest files, from the
#     state each install left: the same figures, the time and the bytes fetched.
# One run of each (the figures are sizes; the times are for orientation). As the superuser the runs
# happen on an ext4 volume of their own (a sparse image file, mounted in a mount namespace that ends
# with the script), whose used blocks are read every 10 ms; otherwise the folders' sizes are summed
# (du every 50 ms), which can miss a short peak. About 5 GiB of disk at the peak (the release, the
# game twice, a cache), in build/bench-data/disk, removed at the end. Run alone (`bench/disk.sh`)
# or as `bench/run.sh disk`.
if ((EUID == 0)) && [[ -z ${DISK_NS:-} ]] && unshare --mount true 2>/dev/null; then
  exec unshare --mount --propagation private env DISK_NS=1 bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
mib=${DISK_MIB:-1024}
nfiles=${DISK_FILES:-40}
percent=${DISK_PERCENT:-5}
small=${DISK_SMALL_MIB:-64}
dir=$data/disk
build_bounded=$root/build/bench-bounded
updater_bounded=$build_bounded/norv-updater

# The bench build keeps every chunk (the warm-cache benchmarks start from it); players' builds bound
# the cache, as this one does.
build_all
if [[ ! -f $build_bounded/build.ninja ]]; then
  cmake -S "$root" -B "$build_bounded" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORV_BUILD_TESTS=OFF \
    -DNORV_BUILD_TOOLS=OFF -DNORV_BASE_URL="http://127.0.0.1:$http_port" -DNORV_CHUNK_CACHE=bounded >/dev/null
fi
cmake --build "$build_bounded" -j2 --target norv-updater >/dev/null
mountns=(unshare --map-root-user --mount --propagation private)
"${mountns[@]}" true 2>/dev/null || mountns=(unshare --mount --propagation private)

bytes_of() { { du -sb "$@" 2>/dev/null || true; } | awk '{s += $1} END {printf "%.0f\n", s}'; }
rm -rf "$dir"
mkdir -p "$dir"
if [[ -n ${DISK_NS:-} ]]; then
  vol=$dir/vol
  truncate -s "$((mib * 6))M" "$dir/vol.img"
  mkfs.ext4 -q -F -m 0 "$dir/vol.img"
  mkdir -p "$vol"
  mount -o loop "$dir/vol.img" "$vol"
  trap 'nginx_stop; umount "$vol" 2>/dev/null; rm -rf "$dir"' EXIT
  # The volume's used bytes: blocks reserved for data not yet written count as used, and blocks of
  # removed files only once the journal has committed the removal (so a run starts after a flush).
  space_of() { stat -f -c '%b %f %S' "$vol" | awk '{printf "%.0f\n", ($1 - $2) * $3}'; }
  settle() { sync -f "$vol"; }
  # predicted NAME GAME TMP UPDATER: the updater's own figure for the run, from its refusal on the
  # volume with all but 64 MiB taken by a filler (allocated, never written).
  predicted() {
    local free
    free=$(stat -f -c '%a %S' "$vol" | awk '{printf "%.0f\n", $1 * $2}')
    fallocate -l "$((free - (64 << 20)))" "$vol/filler"
    (cd "$2" && TMPDIR=$3 "$4" </dev/null >"$dir/$1.probe.log") || true
    rm -f "$vol/filler"
    grep -o 'needs [0-9.]* [KMG]*i*B' "$dir/$1.probe.log" | head -1 | cut -d' ' -f2- || echo "(no refusal)"
  }
  every=0.01
  method="the used blocks of an ext4 volume of its own, read every 10 ms (blocks freed during the run count until the journal commits, so this is at or above the true peak)"
else
  vol=$dir
  space_of() { bytes_of "$@"; }
  settle() { :; }
  predicted() { echo "-"; }
  every=0.05
  method="the sizes of the game folder and the work folder summed by du every 50 ms, which can miss a short peak"
fi
mib_of() { awk -v b="$1" 'BEGIN {printf "%.1f MiB", b / 1048576}'; }
# measured NAME GAME TMP UPDATER: one run from GAME with TMPDIR=TMP, the disk sampled while it runs;
# prints "<predicted> <peak extra bytes> <work folder after> <seconds> <bytes fetched> <requests>".
measured() {
  local name=$1 game=$2 tmp=$3 upd=$4 before peak now pid t0 t1 figure
  figure=$(predicted "$@" | tr ' ' '_')
  settle
  before=$(space_of "$game" "$tmp")
  peak=$before
  nginx_reset_log
  t0=$(date +%s.%N)
  (cd "$game" && TMPDIR=$tmp "$upd" </dev/null >"$dir/$name.log") &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    now=$(space_of "$game" "$tmp")
    ((now > peak)) && peak=$now
    sleep "$every"
  done
  wait "$pid" || { log "disk: $name failed: $(tail -2 "$dir/$name.log")"; exit 1; }
  t1=$(date +%s.%N)
  sleep 0.2 # nginx writes the last log line after the client is gone
  echo "$figure $((peak - before)) $(bytes_of "$tmp/norv-updater") $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}') $(nginx_bytes) $(nginx_requests)"
}

log "disk: generating $mib MiB in $nfiles files and publishing release 1"
gen_tree "$dir/src" "$mib" "$nfiles" disk
"$release" publish --key "$key" --source "$dir/src" --repo "$dir/repo" --version 1.0.0 \
  --created-at 2026-01-01T00:00:00Z >/dev/null
game_bytes=$(bytes_of "$dir/src")
nginx_start "$dir/repo"
load_before=$(loadavg)

log "disk: the first install into a $small MiB volume"
mkdir -p "$dir/small"
nginx_reset_log
"${mountns[@]}" sh -c 'mount -t tmpfs -o size='"$small"'m norv-bench "$1" && mkdir "$1/game" "$1/tmp" &&
  cd "$1/game" && TMPDIR="$1/tmp" "$2" </dev/null' sh "$dir/small" "$updater_bounded" >"$dir/refused.log" || true
sleep 0.2
refusal=$(grep '^Update failed: ' "$dir/refused.log" | sed "s|$dir/small|<volume>|g")
refused_bytes=$(nginx_bytes)
refused_requests=$(nginx_requests)
[[ $refusal == *"not enough disk space"* ]] || { log "disk: no refusal: $(cat "$dir/refused.log")"; exit 1; }

log "disk: first installs (bounded, keep)"
mkdir -p "$vol/game-b" "$vol/tmp-b" "$vol/game-k" "$vol/tmp-k"
read -r ib_need ib_peak ib_work ib_time ib_bytes ib_req < <(measured install-bounded "$vol/game-b" "$vol/tmp-b" "$updater_bounded")
read -r ik_need ik_peak ik_work ik_time ik_bytes ik_req < <(measured install-keep "$vol/game-k" "$vol/tmp-k" "$updater_http")
[[ -n $ib_peak && -n $ik_peak ]] || exit 1
diff -r "$dir/src" "$vol/game-b" >/dev/null || { log "disk: the bounded install differs from release 1"; exit 1; }
# The keep state for the update: the same installed files (hard links: the updater never writes into
# a file it has, it renames a new one over it) and every chunk cached.
rm -rf "$vol/game-k"
cp -al "$vol/game-b" "$vol/game-k"

log "disk: release 2 ($percent% of the bytes changed in 4 files) and the updates"
edit=$(((mib << 20) * percent / 100 / 4))
mapfile -t targets < <(find "$dir/src" -type f -printf '%s %p\n' | sort -rn | head -n 4 | cut -d' ' -f2-)
for f in "${targets[@]}"; do
  gen_file "$dir/patch" "$edit" "disk-edit-$f"
  dd if="$dir/patch" of="$f" bs=1M seek="$((($(stat -c %s "$f") - edit) / 2))" oflag=seek_bytes conv=notrunc status=none
done
rm -f "$dir/patch"
"$release" publish --key "$key" --source "$dir/src" --repo "$dir/repo" --version 2.0.0 \
  --created-at 2026-01-02T00:00:00Z >/dev/null
(cd "$dir/src" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$dir/release-2.sha256"
rm -rf "$dir/src"
read -r ub_need ub_peak ub_work ub_time ub_bytes ub_req < <(measured update-bounded "$vol/game-b" "$vol/tmp-b" "$updater_bounded")
read -r uk_need uk_peak uk_work uk_time uk_bytes uk_req < <(measured update-keep "$vol/game-k" "$vol/tmp-k" "$updater_http")
[[ -n $ub_peak && -n $uk_peak ]] || exit 1
for g in game-b game-k; do
  (cd "$vol/$g" && sha256sum --quiet -c "$dir/release-2.sha256") || { log "disk: $g differs from release 2"; exit 1; }
done
load_after=$(loadavg)
nginx_stop

pct() { awk -v a="$1" -v b="$game_bytes" 'BEGIN {printf "%.2f%%", 100 * a / b}'; }
note ""
note "### Disk: a game of $(mib_of "$game_bytes") in $nfiles files, its first install and an update of $percent% of its bytes"
note ""
note "Peak: the most the run added to the disk at once, from $method. One run each; load average $load_before at the start, $load_after at the end."
note ""
note "- First install into a $small MiB volume: \`$refusal\`; before it the updater fetched $refused_bytes bytes in $refused_requests requests (the release documents alone)."
note ""
note "| run | predicted (the updater's figure, margin included) | peak | work folder after | time | fetched |"
note "|---|---|---|---|---|---|"
note "| first install, bounded cache (the default) | ${ib_need//_/ } | $(mib_of "$ib_peak") | $ib_work bytes ($(pct "$ib_work") of the game) | $ib_time s | $(mib_of "$ib_bytes") in $ib_req requests |"
note "| first install, keep | ${ik_need//_/ } | $(mib_of "$ik_peak") | $(mib_of "$ik_work") ($(pct "$ik_work")) | $ik_time s | $(mib_of "$ik_bytes") in $ik_req requests |"
note "| update, bounded (the cache as its install left it) | ${ub_need//_/ } | $(mib_of "$ub_peak") | $ub_work bytes ($(pct "$ub_work")) | $ub_time s | $(mib_of "$ub_bytes") in $ub_req requests |"
note "| update, keep (every chunk of release 1 cached) | ${uk_need//_/ } | $(mib_of "$uk_peak") | $(mib_of "$uk_work") ($(pct "$uk_work")) | $uk_time s | $(mib_of "$uk_bytes") in $uk_req requests |"
note ""
note "Target: after a successful update with the default cache the work folder holds at most 5% of the game: $(pct "$ub_work") after the update, $(pct "$ib_work") after the install."
if [[ -n ${DISK_NS:-} ]]; then umount "$vol"; fi
rm -rf "$dir"
