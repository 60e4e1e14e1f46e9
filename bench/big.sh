#!/usr/bin/env bash
# (k) A big game: BIG_GIB GiB (12) in about BIG_FILES files (10,000 per GiB: 120,000), the shape of a
# real one (2.5 packs of 200-400 MiB per GiB, a sixth of the files 4 KiB-2 MiB, the rest 100 B-4 KiB in
# nested folders; incompressible, made by `norv-bench big-tree`, the same bytes on every run), on
# disk, nginx on loopback. Each row beside the everyday tools that bound it:
#   publish             norv-release publish of the tree        tar -c | zstd -T0 -3 into a file
#   first install       empty folder and work folder, all cores and 2 (taskset)
#                                                               curl --parallel --parallel-max 6 of the
#                                                               same URLs into files, then sync
#   disk                the work folder's size after the install; a game on a small tmpfs: does
#                       the run refuse before it downloads?
#   nothing to do       page cache warm, then the game's pages evicted
#                                                               find -printf '%s %T@'; openssl dgst
#                                                               -sha256 and cat over all cores
#   full check          --verify (where the build has it), warm and evicted: the same floors
#   next release        publish of the tree with 3 files changed (a 4 KiB overwrite in a pack, an
#                       asset, a small file)                    find -printf + cat of those files
#   memory per file     first install and nothing to do at BIG_MEM_FILES tiny files (100000 500000)
# Peak memory and cores busy ((user + sys) / wall) come from GNU time for every run.
#
# BENCH_BEFORE=<revision> runs that revision's updater and norv-release in the same rounds (A B A B),
# against the repository this build published (a newer repository serves older updaters). Rounds:
# BIG_RUNS (2) for the rows that move the whole game, BENCH_RUNS (5) for the others.
# BIG_ROWS (publish install disk noop verify next mem) picks rows. Quick form: BIG_GIB=1 (about 3
# minutes). The disk must hold about 3 times the game at once (repository, game, the updater's
# cache); the script checks `df` first and keeps BIG_KEEP_FREE_GIB (10) free for everyone else.
# Everything is removed at the end; BIG_KEEP=1 keeps the repository and the installed game, which a
# later run then uses for the rows it does not remake (e.g. BIG_ROWS="noop verify").
# Page cache eviction: `vmtouch -e` on the game's files (their data pages; names and inodes stay
# cached, as after a reboot they would not), or posix_fadvise(DONTNEED) from python3 without vmtouch.
source "$(dirname "$0")/lib.sh"
gib=${BIG_GIB:-12}
files=${BIG_FILES:-$((gib * 10000))}
heavy=${BIG_RUNS:-2}
light=$runs
keep_free=${BIG_KEEP_FREE_GIB:-10}
if ((gib >= 10)); then mem_default="100000 500000"; else mem_default="10000 50000"; fi
read -r -a mem_sizes <<<"${BIG_MEM_FILES:-$mem_default}"
read -r -a rows <<<"${BIG_ROWS:-publish install disk noop verify next mem}"
cores=$(nproc)
dir=$data/big
tree=$dir/tree repo=$dir/repo game=$dir/game
uri=http://127.0.0.1:$http_port
mkdir -p "$dir"
make_pki # nginx_start names the certificate, even where nothing here speaks HTTPS
has_row() { [[ " ${rows[*]} " == *" $1 "* ]]; }

tags=(now)
# The updater as players get it, its cache bounded (the bench build keeps every chunk).
build_bounded
declare -A upd=([now]=$updater_bounded) rel=([now]=$release) label=([now]="norv-updater")
if [[ -n $updater_before ]]; then
  tags=(before now) # "now" last in each round, so the repository and game left are this build's
  upd[before]=$updater_before rel[before]=$release_before label[before]=$before_name
fi
# Whether an updater offers an option: its --help names it.
offers() { "${upd[$1]}" --help 2>/dev/null | grep -q -- "$2"; }

# ---- timing: every run under GNU time, one line per run in runs.tsv ----
results=$dir/runs.tsv
: >"$results"
# timed ROW WHAT COMMAND...: wall, user, sys, peak RSS (KiB) and exit status of one run.
timed() {
  local row=$1 what=$2 t0 t1 st=0 u s m
  shift 2
  t0=$(date +%s.%N)
  /usr/bin/time -f '%U %S %M' -o "$dir/time.out" "$@" </dev/null >"$dir/run.out" 2>&1 || st=$?
  t1=$(date +%s.%N)
  read -r u s m < <(tail -n 1 "$dir/time.out")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$row" "$what" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')" \
    "$u" "$s" "$m" "$st" >>"$results"
  if ((st)); then
    log "big: $row / $what failed ($st):"
    tail -n 5 "$dir/run.out" >&2
    return "$st"
  fi
}
# stat ROW WHAT FIELD: median (FIELD wall|cores|rss|user) of the runs; "spread" gives "median s (min–max)".
col() { awk -F'\t' -v r="$1" -v w="$2" -v f="$3" '$1 == r && $2 == w && $7 == 0 {
    v = f == "wall" ? $3 : f == "cores" ? ($4 + $5) / ($3 > 0 ? $3 : 1) : f == "rss" ? $6 : $4; print v}' "$results" | sort -g; }
median() { col "$@" | awk '{a[NR] = $1} END {if (NR) printf "%.3f\n", NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
maxof() { col "$@" | tail -n 1; }
spread() {
  local m
  m=$(median "$1" "$2" wall)
  [[ -n $m ]] || { echo "–"; return; }
  col "$1" "$2" wall | awk -v m="$m" '{a[NR] = $1} END {printf (NR > 1 ? "%.2f s (%.2f–%.2f)" : "%.2f s"), m, a[1], a[NR]}'
}
rx() { [[ -n ${1:-} && -n ${2:-} ]] && awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2fx", a / b}' || echo "–"; }
cores_of() { local c; c=$(median "$1" "$2" cores); [[ -n $c ]] && printf '%.1f' "$c" || echo "–"; }
mib() { [[ -n ${1:-} ]] && awk -v k="$1" 'BEGIN {printf "%.0f MiB", k / 1024}' || echo "–"; }
gibs() { awk -v b="$1" 'BEGIN {printf "%.2f GiB", b / 1073741824}'; }

# ---- page cache ----
evict() { # PATH...
  if command -v vmtouch >/dev/null; then
    vmtouch -q -e "$@"
  else
    find "$@" -type f -print0 | python3 -c '
import os, sys
for p in sys.stdin.buffer.read().split(b"\0"):
    if p:
        fd = os.open(p, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)'
  fi
}
evict_how() { command -v vmtouch >/dev/null && echo "vmtouch -e" || echo "posix_fadvise(DONTNEED) from python3"; }
warm() { find "$1" -type f -print0 | xargs -0 -P "$cores" -n 256 cat >/dev/null; }
resident() { # PATH: percent of its pages in memory
  if command -v vmtouch >/dev/null; then vmtouch "$1" | awk '/Resident Pages/ {print $NF}'; else echo "?"; fi
}

# bins DIR OUT: the files of DIR in $cores lists of about equal bytes (largest first, each to the
# lightest list), so that one process per core gets the same work: OUT.0 ... (NUL-separated paths).
bins() {
  rm -f "$2".*
  find "$1" -type f -printf '%s %p\n' | sort -rn | awk -v n="$cores" -v out="$2" '
    {sz = $1; sub(/^[0-9]+ /, ""); b = 0; for (i = 1; i < n; i++) if (load[i] < load[b]) b = i
     load[b] += sz; printf "%s%c", $0, 0 > (out "." b)}'
}
each_core() { # TOOL LISTS: TOOL over each list, one process group per core
  echo "printf '%s\n' $2.* | xargs -P $cores -I{} sh -c \"xargs -0 $1 <{} >/dev/null\""
}

# ---- disk ----
avail_gib() { df -P -B1G "$dir" | awk 'NR == 2 {print $4}'; }
need_room() { # GIB WHAT: refuses to go on when that much more would leave less than keep_free
  local have
  have=$(avail_gib)
  if (($1 + keep_free > have)); then
    log "big: $2 needs about $1 GiB more; $have GiB are free and $keep_free must stay free (BIG_KEEP_FREE_GIB)"
    exit 1
  fi
}
cleanup() {
  nginx_stop
  if [[ -n ${space_mnt:-} ]] && mountpoint -q "$space_mnt"; then umount "$space_mnt"; fi
  if [[ ${BIG_KEEP:-0} != 1 ]]; then rm -rf "$tree" "$dir/next" "$dir/dl" "$dir"/tmp-* "$dir/tar.zst" "$dir/mem"; fi
}
trap cleanup EXIT

declare -A N # figures that are not times
stamp=$dir/ready-$gib-$files
size_gib=$(((gib * 1073741824 + 1073741823) / 1073741824 + 1))
load_start=$(loadavg)
log "big: $gib GiB in about $files files; $(avail_gib) GiB free; rows: ${rows[*]}"

# ---- publish ----
gen_tree1() { # DIR
  rm -rf "$1"
  "$nbench" big-tree "$1" $((gib * 1024)) "$files" 1 >"$dir/tree.txt"
}
# What the rows asked for need: the nothing-to-do and next-release rows an installed game, an install
# the repository.
need_game=0 need_repo=0
{ has_row noop || has_row verify || has_row next; } && [[ ! -f $game/.big-ready ]] && need_game=1
{ has_row install || ((need_game)); } && [[ ! -f $stamp ]] && need_repo=1
if has_row publish || ((need_repo)); then
  rm -f "$stamp"
  rm -rf "$repo" "$game" "$dir"/tmp-*
  need_room $((2 * size_gib)) "the tree and its repository"
  log "big: generating the tree"
  t0=$SECONDS
  gen_tree1 "$tree"
  N[gen_s]=$((SECONDS - t0))
  N[tree_bytes]=$(du -sb "$tree" | cut -f1)
  N[tree_files]=$(find "$tree" -type f | wc -l)
  for ((r = 1; r <= heavy; r++)); do
    log "big: publish, round $r of $heavy (load $(loadavg))"
    rm -rf "$repo" && sync && evict "$tree"
    timed publish tar bash -c "tar -c -C '$tree' . | zstd -T0 -3 -q -o '$dir/tar.zst'"
    N[tar_bytes]=$(stat -c %s "$dir/tar.zst")
    for t in "${tags[@]}"; do
      rm -rf "$repo" "$dir/tar.zst" && sync && evict "$tree"
      timed publish "$t" "${rel[$t]}" publish --key "$key" --source "$tree" --repo "$repo" --version 1.0.0 \
        --created-at 2026-01-01T00:00:00Z
      cp "$dir/run.out" "$dir/publish-$t.out"
    done
  done
  N[repo_bytes]=$(du -sb "$repo" | cut -f1)
  rm -rf "$tree"
  touch "$stamp"
fi
if [[ -z ${N[tree_bytes]:-} && -d $game ]]; then
  N[tree_bytes]=$(du -sb "$game" | cut -f1)
  N[tree_files]=$(find "$game" -type f | wc -l)
fi

# ---- first install ----
reset_install() { # TAG: an empty game folder and work folder, everything before on disk
  rm -rf "$game" "$dir"/tmp-* "$dir/dl" "$game.log"
  need_room $((2 * size_gib)) "a first install (the game and the updater's cache)" # others write too
  mkdir -p "$game" "$dir/tmp-$1"
  sync
  evict "$repo"
}
after_install() { # TAG WHAT: checks the run, the work folder's size beside the game's, then drops the cache
  grep -q 'Update done' "$dir/run.out" || { log "big: the $1 install did not end with success"; tail -n 5 "$dir/run.out" >&2; exit 1; }
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$(du -sb "$dir/tmp-$1" | cut -f1)" "$(du -sb "$game" | cut -f1)" >>"$dir/disk.tsv"
  rm -rf "$dir/tmp-$1/norv-updater/cache"
}
if has_row install || ((need_game)); then
  rm -rf "$game" "$dir"/tmp-*
  : >"$dir/disk.tsv"
  rm -f "$dir/curl.cfg"
  nginx_start "$repo"
  for ((r = 1; r <= heavy; r++)); do
    log "big: first install, round $r of $heavy (load $(loadavg))"
    for t in "${tags[@]}"; do
      reset_install "$t"
      nginx_reset_log
      timed install "$t-all" env -C "$game" TMPDIR="$dir/tmp-$t" "${upd[$t]}"
      after_install "$t" all
      if [[ $t == now && ! -s $dir/curl.cfg ]]; then
        # The URLs this install fetched, each once, for curl to fetch the same.
        sleep 0.5
        awk '$2 ~ /^2/ && !seen[$3]++ {n++; printf "url = \"%s%s\"\noutput = \"%s/%d\"\n", u, $3, d, n}' \
          u="$uri" d="$dir/dl" "$nginx_dir/access.log" >"$dir/curl.cfg"
        N[urls]=$(grep -c '^url' "$dir/curl.cfg")
        N[install_body]=$(nginx_bytes)
        N[install_req]=$(nginx_requests)
        N[non200]=$(awk '$2 != 200' "$nginx_dir/access.log" | wc -l)
      fi
      if [[ $t == now ]]; then
        reset_install now
        mkdir -p "$dir/dl"
        timed install curl bash -c "curl -sS --fail --parallel --parallel-max 6 -K '$dir/curl.cfg' && sync"
      fi
      reset_install "$t"
      timed install "$t-2" env -C "$game" TMPDIR="$dir/tmp-$t" taskset -c 0,1 "${upd[$t]}"
      after_install "$t" 2
    done
  done
  nginx_stop
  touch "$game/.big-ready"
fi
# Some state (the game's files the same as the release) is checked by every nothing-to-do run below.

# ---- disk: a refusal before the download? ----
if has_row disk; then
  log "big: a game on a small tmpfs"
  if ((EUID != 0)); then
    N[space]="n/a (a tmpfs needs root)"
  else
    sp=$dir/space
    rm -rf "$sp" && mkdir -p "$sp/src/data" "$sp/mnt"
    for i in 1 2 3; do gen_file "$sp/src/data/part$i.pak" $((48 << 20)) "space-$i"; done
    "$release" publish --key "$key" --source "$sp/src" --repo "$sp/repo" --version 1.0.0 >/dev/null
    space_mnt=$sp/mnt
    mount -t tmpfs -o size=96m norv-bench-space "$space_mnt"
    mkdir -p "$space_mnt/game" "$space_mnt/tmp"
    nginx_start "$sp/repo"
    st=0
    (cd "$space_mnt/game" && TMPDIR=$space_mnt/tmp "$updater_bounded" </dev/null >"$sp/out" 2>&1) || st=$?
    sleep 0.3
    N[space_bytes]=$(awk '$3 ~ /^\/(chunks|packs|patches)\// {s += $1} END {printf "%.0f\n", s}' "$nginx_dir/access.log")
    N[space_status]=$st
    N[space_msg]=$({ grep -m1 -i 'failed\|refus\|not enough' "$sp/out" || grep -v '^\s*$' "$sp/out" | tail -n 1; } | tr '|' '/' | sed "s|$root/||g" | cut -c1-240)
    nginx_stop
    umount "$space_mnt"
    space_mnt=
    rm -rf "$sp"
  fi
fi

# ---- nothing to do, and the full check ----
noop_rows=()
has_row noop && noop_rows+=(noop)
has_row verify && noop_rows+=(verify)
if ((${#noop_rows[@]})); then
  [[ -f $game/.big-ready ]] || { log "big: no installed game; run the install row first"; exit 1; }
  rm -f "$game/.big-ready"
  nginx_start "$repo"
  bins "$game" "$dir/bin"
  N[noop_files]=$(find "$game" -type f | wc -l)
  find_cmd="find '$game' -printf '%s %T@\n' >/dev/null"
  sha_cmd=$(each_core "openssl dgst -sha256" "$dir/bin")
  cat_cmd=$(each_core cat "$dir/bin")
  for t in "${tags[@]}"; do
    mkdir -p "$dir/tmp-$t"
    (cd "$game" && TMPDIR=$dir/tmp-$t "${upd[$t]}" </dev/null >"$dir/run.out" 2>&1) # its first look, untimed
    grep -q 'Already up to date' "$dir/run.out" || { log "big: $t finds work to do on the installed game"; exit 1; }
  done
  for mode in warm cold; do
    log "big: ${noop_rows[*]}, page cache $mode ($light rounds, load $(loadavg))"
    [[ $mode == warm ]] && { warm "$game"; N[resident]=$(resident "$game"); }
    for ((r = 1; r <= light; r++)); do
      for row in "${noop_rows[@]}"; do
        for t in "${tags[@]}"; do
          args=()
          if [[ $row == verify ]]; then offers "$t" --verify || continue; args=(--verify); fi
          [[ $mode == cold ]] && evict "$game"
          timed "$row-$mode" "$t" env -C "$game" TMPDIR="$dir/tmp-$t" "${upd[$t]}" "${args[@]}"
          grep -q 'Already up to date' "$dir/run.out" || { log "big: $t found work to do"; exit 1; }
        done
      done
      [[ $mode == cold ]] && evict "$game"
      timed "floor-$mode" find bash -c "$find_cmd"
      [[ $mode == cold ]] && evict "$game"
      timed "floor-$mode" sha bash -c "$sha_cmd"
      [[ $mode == cold ]] && evict "$game"
      timed "floor-$mode" cat bash -c "$cat_cmd"
    done
  done
  nginx_stop
  touch "$game/.big-ready"
fi

# ---- the next release: a few files changed ----
if has_row next; then
  [[ -f $game/.big-ready ]] || { log "big: no installed game; run the install row first"; exit 1; }
  need_room 2 "the next release's files"
  # The publisher's folder: the game's files through hard links (nothing here writes into them),
  # published once as it is, so that it is the folder the last release came from.
  next=$dir/next
  rm -rf "$next"
  cp -al "$game" "$next"
  find "$next" -maxdepth 1 -name '.*' -exec rm -rf {} +
  v=1
  log "big: publishing the same tree again as 1.0.$v (load $(loadavg))"
  evict "$next"
  timed next-same now "$release" publish --key "$key" --source "$next" --repo "$repo" --version "1.0.$v" \
    --created-at 2026-01-02T00:00:00Z
  for ((r = 1; r <= heavy; r++)); do
    for t in "${tags[@]}"; do
      v=$((v + 1))
      log "big: next release 1.0.$v by $t: 3 files changed (load $(loadavg))"
      rm -rf "$dir/changed"
      "$nbench" big-tree "$dir/changed" $((gib * 1024)) "$files" "$v" changed >"$dir/changed.txt"
      mapfile -t changed < <(sed -n 's/^changed //p' "$dir/changed.txt")
      for f in "${changed[@]}"; do mv -f "$dir/changed/$f" "$next/$f"; done # a new inode: the game keeps its own
      rm -rf "$dir/changed"
      sync && evict "$next"
      timed next find-cat bash -c "find '$next' -printf '%s %T@\n' >/dev/null && cd '$next' && cat ${changed[*]} >/dev/null"
      sync && evict "$next"
      timed next "$t" "${rel[$t]}" publish --key "$key" --source "$next" --repo "$repo" --version "1.0.$v" \
        --created-at "2026-01-$(printf %02d $((v + 1)))T00:00:00Z"
      cp "$dir/run.out" "$dir/next-$t.out"
    done
  done
  N[changed_bytes]=$(cd "$next" && du -cb "${changed[@]}" | tail -n 1 | cut -f1)
  rm -rf "$next"
fi

# ---- memory per listed file: tiny files ----
if has_row mem; then
  if [[ ${BIG_KEEP:-0} != 1 ]]; then rm -rf "$repo" "$game" "$dir"/tmp-* "$stamp"; fi
  for n in "${mem_sizes[@]}"; do
    m=$dir/mem
    rm -rf "$m" && mkdir -p "$m/game" "$m/tmp"
    need_room $((n * 4 * 4096 / 1073741824 + 1)) "$n tiny files, their repository, game and cache"
    log "big: memory at $n tiny files (load $(loadavg))"
    "$nbench" small-tree "$m/src" "$n" 64 1000
    timed "mem-$n" publish "$release" publish --key "$key" --source "$m/src" --repo "$m/repo" --version 1.0.0
    rm -rf "$m/src"
    nginx_start "$m/repo"
    for t in "${tags[@]}"; do
      rm -rf "$m/game" "$m/tmp" && mkdir -p "$m/game" "$m/tmp"
      timed "mem-$n" "$t-install" env -C "$m/game" TMPDIR="$m/tmp" "${upd[$t]}"
      rm -rf "$m/tmp/norv-updater/cache"
      timed "mem-$n" "$t-noop" env -C "$m/game" TMPDIR="$m/tmp" "${upd[$t]}"
      grep -q 'Already up to date' "$dir/run.out" || { log "big: $t finds work to do on $n tiny files"; exit 1; }
    done
    nginx_stop
    rm -rf "$m"
  done
fi
load_end=$(loadavg)

# ---- the report ----
two=$(median install now-2 wall) all=$(median install now-all wall)
note ""
if [[ -n ${N[tree_bytes]:-} ]]; then
  note "### (k) A big game: $(gibs "${N[tree_bytes]}") in ${N[tree_files]} files, on disk"
else
  note "### (k) A big game: rows ${rows[*]}"
fi
note ""
big_rows=0
for r in publish install noop verify next; do has_row "$r" && big_rows=1; done
((big_rows)) && note "Tree (\`norv-bench big-tree\`, the same bytes on every run): $(sed 's/ written=.*//; s/=/ /g' "$dir/tree.txt" 2>/dev/null || echo "as installed")."
note "nginx on loopback, $cores cores. Load average at the start and the end: $load_start / $load_end. Medians of the"
note "rounds (min–max): $heavy for publish and first install, $light for the rest; within a round the builds"
note "and the floors run one after the other (A B A B). Page cache eviction: $(evict_how) of the game's"
note "files (data pages only). Peak memory: the largest RSS of the runs (GNU time); cores busy: (user + sys) / wall."
note ""
hdr="| | ${label[now]} |" sep="|---|---|"
[[ -n $updater_before ]] && hdr+=" ${label[before]} |" && sep+="---|"
((big_rows)) && note "$hdr floor | ratio | issue's figure (12 GiB, 120,030 files) | target |"
((big_rows)) && note "$sep---|---|---|---|"
row() { # LABEL ROW NOW_WHAT FLOOR_TEXT FLOOR_ROW FLOOR_WHAT ISSUE TARGET
  local line="| $1 | $(spread "$2" "$3")" nowm
  nowm=$(median "$2" "$3" wall)
  [[ -n $updater_before ]] && line+=" | $(spread "$2" "before${3#now}")"
  line+=" | $4: $(spread "$5" "$6") | **$(rx "$nowm" "$(median "$5" "$6" wall)")**"
  [[ -n $updater_before ]] && line+=" (before: $(rx "$(median "$2" "before${3#now}" wall)" "$(median "$5" "$6" wall)"))"
  note "$line | $7 | $8 |"
}
if has_row noop; then
  row "nothing to do, page cache warm (${N[resident]:-?} of its pages resident)" noop-warm now "\`find -printf '%s %T@'\`" floor-warm find \
    "2.48 s; find 0.27 s: 9.2x" "≤ 3x find"
  row "" noop-warm now "openssl dgst -sha256 over $cores cores" floor-warm sha "sha256: 0.88 s, 2.9x" ""
  row "nothing to do, the game's pages evicted" noop-cold now "\`find -printf\`" floor-cold find "7.65 s; find 0.29 s: 26x" "≤ 3x find"
  row "" noop-cold now "openssl dgst -sha256 over $cores cores" floor-cold sha "sha256: 4.79 s, 1.6x" ""
  row "" noop-cold now "parallel cat" floor-cold cat "cat: 4.22 s, 1.8x" ""
  line="| cores busy in those runs | $(cores_of noop-warm now) warm, $(cores_of noop-cold now) cold"
  [[ -n $updater_before ]] && line+=" | $(cores_of noop-warm before) warm, $(cores_of noop-cold before) cold"
  note "$line | sha256 over $cores cores: $(cores_of floor-warm sha) warm, $(cores_of floor-cold sha) cold | | 3.4 warm, 1.9 cold | |"
fi
if has_row verify; then
  for mode in warm cold; do
    what="full check (--verify), $([[ $mode == warm ]] && echo "page cache warm" || echo "pages evicted")"
    if [[ -z $(median "verify-$mode" now wall) ]]; then
      line="| $what | n/a in this build"
      [[ -n $updater_before ]] && line+=" | $( [[ -n $(median "verify-$mode" before wall) ]] && spread "verify-$mode" before || echo "n/a in this build")"
      note "$line | sha256 over $cores cores: $(spread "floor-$mode" sha); cat: $(spread floor-$mode cat) | | (being built) | ≤ 1.3x sha256$([[ $mode == cold ]] && echo ", ≤ 1.3x cat") |"
    else
      row "$what" "verify-$mode" now "openssl dgst -sha256 over $cores cores" "floor-$mode" sha "(being built)" "≤ 1.3x sha256"
      [[ $mode == cold ]] && row "" verify-cold now "parallel cat" floor-cold cat "" "≤ 1.3x cat"
    fi
  done
fi
if has_row install; then
  row "first install, empty folder and work folder, all cores" install now-all \
    "curl --parallel --parallel-max 6 of the same ${N[urls]:-?} URLs into files, then sync" install curl \
    "27.8-36.6 s; curl: 1.2-2.2x" "≤ 1.2x curl"
  line="| first install on 2 cores (taskset -c 0,1) | $(spread install now-2)"
  [[ -n $updater_before ]] && line+=" | $(spread install before-2)"
  note "$line | | all cores $(rx "$two" "$all") faster than 2$([[ -n $updater_before ]] && echo " (before: $(rx "$(median install before-2 wall)" "$(median install before-all wall)"))") | about 1.2x faster from 2 to 15 cores | faster with more cores |"
  line="| cores busy in the install | $(cores_of install now-all) (on 2: $(cores_of install now-2))"
  [[ -n $updater_before ]] && line+=" | $(cores_of install before-all) (on 2: $(cores_of install before-2))"
  note "$line | curl: $(cores_of install curl) | | | |"
fi
((big_rows)) && line="| peak memory | nothing to do $(mib "$(maxof noop-warm now rss)"), first install $(mib "$(maxof install now-all rss)")"
[[ -n $updater_before ]] && line+=" | $(mib "$(maxof noop-warm before rss)"), $(mib "$(maxof install before-all rss)")"
((big_rows)) && note "$line | | | 110 MB (nothing to do), 262 MB (first install) | ≤ 64 MiB, ≤ 128 MiB |"
if has_row publish && [[ -n $(median publish tar wall) ]]; then
  line="| \`norv-release publish\` of the tree (pages evicted) | $(spread publish now), $(mib "$(maxof publish now rss)"), $(cores_of publish now) cores"
  [[ -n $updater_before ]] && line+=" | $(spread publish before), $(mib "$(maxof publish before rss)"), $(cores_of publish before) cores"
  note "$line | \`tar -c | zstd -T0 -3\` into a file: $(spread publish tar), $(cores_of publish tar) cores | **$(rx "$(median publish now wall)" "$(median publish tar wall)")**$([[ -n $updater_before ]] && echo " (before: $(rx "$(median publish before wall)" "$(median publish tar wall)"))") | 78-95 s, 442 MB, 0.67 cores; tar: 21-23 s, 3.7-4.2x | ≤ 2x tar, ≤ 256 MiB |"
fi
if has_row next; then
  row "\`publish\` of the next release, 3 files changed ($(awk -v b="${N[changed_bytes]:-0}" 'BEGIN {printf "%.0f MiB", b / 1048576}'))" next now \
    "find -printf + cat of the changed files" next find-cat "59 s (it reads the whole folder again)" "≤ 3x the floor"
  note "| \`publish\` of the same tree again, nothing changed (its first publish from that folder) | $(spread next-same now), $(mib "$(maxof next-same now rss)") | | | | |"
fi
if has_row install; then
  line="| disk: the work folder after a first install with the default cache"
  for t in now ${updater_before:+before}; do
    pct=$(awk -F'\t' -v t="$t" '$1 == t {p = 100 * $3 / $4; if (p > m) m = p} END {printf "%.1f%%", m}' "$dir/disk.tsv")
    wb=$(awk -F'\t' -v t="$t" '$1 == t {if ($3 > m) m = $3} END {print m + 0}' "$dir/disk.tsv")
    line+=" | $(gibs "$wb"), $pct of the game"
  done
  note "$line | | | (the cache holds the game again) | ≤ 5% |"
fi
if has_row disk; then
  if [[ -n ${N[space_bytes]:-} ]]; then
    refused=$([[ ${N[space_bytes]} == 0 && ${N[space_status]} != 0 ]] && echo "refused before any download" || echo "not refused before the download: $(awk -v b="${N[space_bytes]}" 'BEGIN {printf "%.1f MiB", b / 1048576}') of objects fetched first")
    note "| disk: 144 MiB release, game and work folder on a 96 MiB tmpfs | $refused; exit ${N[space_status]}: \`${N[space_msg]:-no message}\` | | | | a refusal before any download, with figures |"
  else
    note "| disk: free-space refusal | ${N[space]} | | | | a refusal before any download, with figures |"
  fi
fi
note ""
if has_row mem && ((${#mem_sizes[@]} >= 2)); then
  a=${mem_sizes[0]} b=${mem_sizes[-1]}
  note "Memory per listed file: tiny files (64 bytes each, 1,000 to a folder), published by this build's norv-release."
  note ""
  note "| run | at $a files | at $b files | bytes per file beyond $a | target |"
  note "|---|---|---|---|---|"
  for what in publish "${tags[@]/%/-install}" "${tags[@]/%/-noop}"; do
    ra=$(maxof "mem-$a" "$what" rss) rb=$(maxof "mem-$b" "$what" rss)
    [[ -n $ra && -n $rb ]] || continue
    name=${what/now-/${label[now]}: }
    [[ -n $updater_before ]] && name=${name/before-/${label[before]}: }
    note "| $name | $(mib "$ra"), $(median "mem-$a" "$what" wall) s | $(mib "$rb"), $(median "mem-$b" "$what" wall) s | $(awk -v x="$ra" -v y="$rb" -v n=$((b - a)) 'BEGIN {printf "%.0f", (y - x) * 1024 / n}') | $([[ $what == publish ]] && echo "≤ 256 MiB" || echo "≤ 300") |"
  done
  note ""
fi
[[ -n ${N[install_req]:-} ]] && note "- First install: ${N[install_req]:-?} requests, $(awk -v b="${N[install_body]:-0}" 'BEGIN {printf "%.2f GiB", b / 1073741824}') of bodies; answers that were not 200: ${N[non200]:-?}; curl fetched each of the ${N[urls]:-?} distinct URLs once, into files of its own (the game's files are not made)."
[[ -n ${N[repo_bytes]:-} ]] && note "- Repository: $(gibs "${N[repo_bytes]:-0}"); the tree generated in ${N[gen_s]:-?} s; tar.zst $(gibs "${N[tar_bytes]:-0}") (the data does not compress)."
note "- Every run is in runs.tsv (row, what, wall s, user s, sys s, peak RSS KiB, exit status) under $(realpath --relative-to="$root" "$dir")."
[[ ${BIG_KEEP:-0} == 1 ]] || rm -rf "$repo" "$game" "$stamp"
