#!/usr/bin/env bash
# (i) Bytes on the wire, on software that others made: four pairs of neighbouring releases of public
# npm packages (a large package of text and code, one that is mostly a rebuilt native binary, an icon
# set of some 12,500 SVG files, a 3D engine with wasm and font assets), a synthetic 200 MiB file
# changed by one 4 KiB overwrite and, apart, by one 100-byte insert in its middle, and the first
# install of a Debian game data package. For each pair: release 1 installed (its chunks cached),
# the update to release 2, the same with the cache gone, a run with nothing to do after it, and the
# first install of release 2 into an empty folder; beside it, on the same pair, `casync extract
# --seed=<release 1>` from a store that nginx serves, `rsync -c -z` from an rsync daemon, and
# `zstd --patch-from` per changed file (new files compressed), plus bsdiff and xdelta3 on the
# 200 MiB file. Each figure is measured once: bytes do not vary between runs.
#
# Bytes from nginx are its `$bytes_sent` (status line, headers and body of every answer), all the
# server put on the wire; the detail tables give `$body_bytes_sent` too. rsync's figure is the
# client's "Total bytes received" in --stats (what the daemon sent: file list, block matches and
# compressed literals); the checksums the client sends upstream are shown apart. zstd's figure is
# the sum of the patch files and compressed new files: a floor, with no file list and no signature.
#
# The data is fetched here and cached in build/bench-data/wire (never in the repository): the npm
# packages with `npm pack`, the game data with `apt-get download`. Versions are pinned below so
# that runs compare. BENCH_BEFORE=<revision> publishes and installs each pair with that revision's
# norv-release and updater too, beside this build.
# WIRE_QUICK=1 tries it on small data (the native binary pair, a 16 MiB file, a small game data
# package). WIRE_PAIRS (text binary icons engine), WIRE_SYN_MIB (200), WIRE_GAME
# (supertux-data=0.6.3-2, or none) and WIRE_ZSTD_LEVELS ("19 3") choose the data.
# WIRE_WINE=1 (the default when Wine and MinGW-w64 are installed) also runs the Windows updater under
# Wine on each pair (update, update with the cache gone, nothing to do, first install), whose bytes
# must be the Linux updater's.
source "$(dirname "$0")/lib.sh"

if [[ ${WIRE_QUICK:-0} == 1 ]]; then
  pairs_default="binary" syn_default=16 game_default="pingus-data=0.7.6-5.1"
else
  pairs_default="text binary icons engine" syn_default=200 game_default="supertux-data=0.6.3-2"
fi
read -r -a pairs <<<"${WIRE_PAIRS:-$pairs_default}"
syn_mib=${WIRE_SYN_MIB:-$syn_default}
game_pkg=${WIRE_GAME:-$game_default}
read -r -a zstd_levels <<<"${WIRE_ZSTD_LEVELS:-19 3}"

# name: npm package, release 1, release 2, what it stands for.
declare -A spec=(
  [text]="typescript 5.9.2 5.9.3|a large package of text and code"
  [binary]="@esbuild/linux-x64 0.27.1 0.27.2|mostly one rebuilt native binary"
  [icons]="@tabler/icons 3.56.0 3.57.0|an icon set of small SVG files"
  [engine]="three 0.183.1 0.183.2|a 3D engine with wasm and font assets"
)

work=$data/wire
cache=$work/cache
mkdir -p "$cache/npm" "$cache/deb"
uri=http://127.0.0.1:$http_port
# The builds under test: tag -> updater, norv-release, name in the tables.
tags=(now)
declare -A updater_of=([now]=$updater_http) release_of=([now]=$release) name_of=([now]="norv-updater")
if [[ -n $updater_before ]]; then
  tags+=(before)
  updater_of[before]=$updater_before release_of[before]=$release_before name_of[before]=$before_name
fi
# The Windows updater, built for the same server, and its Wine prefix.
wine_on=${WIRE_WINE:-auto}
if [[ $wine_on == auto ]]; then
  wine_on=0
  [[ -x /usr/lib/wine/wine64 ]] && command -v x86_64-w64-mingw32-g++-posix >/dev/null && wine_on=1
fi
if ((wine_on)); then
  build_wine=$root/build/bench-windows
  if [[ ! -f $build_wine/build.ninja ]]; then
    cmake -S "$root" -B "$build_wine" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DNORV_BUILD_TESTS=OFF -DNORV_BUILD_TOOLS=OFF \
      -DNORV_BASE_URL="http://127.0.0.1:$http_port" >/dev/null
  fi
  cmake --build "$build_wine" -j"$(nproc)" --target norv-updater >/dev/null
  updater_wine=$build_wine/norv-updater.exe
  export WINE_RUN_PREFIX=$build_wine/wineprefix
  # The updater's work folder in the prefix, from the line where it names it.
  wine_temp=$(cd "$work" && "$root/scripts/wine-run" "$updater_wine" --help 2>/dev/null | tr -d '\r' |
    sed -n 's/^Work folder: //p')
  [[ $wine_temp == [Cc]:\\* ]] || { log "wire: the Windows updater names no work folder on C: ($wine_temp)"; exit 1; }
  wine_temp=$WINE_RUN_PREFIX/drive_c/${wine_temp:3}
  wine_temp=${wine_temp//\\//}
fi
# The Windows updater in the game folder; its work folder is WORK's copy (WORK stays as it was), an
# empty one when WORK does not exist, or the one the last run left for WORK "-".
run_wine() { # GAME WORK
  if [[ $2 != - ]]; then
    rm -rf "$wine_temp"
    mkdir -p "$(dirname "$wine_temp")"
    if [[ -d $2 ]]; then cp -al "$2" "$wine_temp"; fi
  fi
  (cd "$1" && "$root/scripts/wine-run" "$updater_wine" </dev/null >"$1.log" 2>&1) ||
    { log "wire: the Windows updater failed in $1"; cat "$1.log" >&2; exit 1; }
}

# Every figure, keyed "<pair>:<what>" (bytes) and "<pair>:<what>:req" (requests); also in results.tsv.
declare -A R
record() { # KEY VALUE
  R[$1]=$2
  printf '%s\t%s\n' "$1" "$2" >>"$work/results.tsv"
}
: >"$work/results.tsv"

# Human sizes with three figures, decimal units as the tools print them.
hb() {
  awk -v b="${1:-}" 'BEGIN {
    if (b == "") { print "–"; exit }
    if (b < 1000) { printf "%d B\n", b; exit }
    split("KB MB GB", u, " "); i = 0
    while (b >= 1000 && i < 3) { b /= 1000; i++ }
    printf (b < 10 ? "%.2f %s\n" : b < 100 ? "%.1f %s\n" : "%.0f %s\n"), b, u[i] }'
}
# "Nx" of A against B, or a dash when either is missing.
rx() { if [[ -n ${1:-} && -n ${2:-} && ${2:-0} != 0 ]]; then echo "$(ratio "$1" "$2")x"; else echo "–"; fi; }
now_s() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f\n", b - a}'; }

# A tree the way a publisher's folder holds it: no links (norv-release refuses them and the other
# tools would copy them as links) and no empty folders (no release names them).
normalize_tree() {
  find "$1" -type l -delete
  find "$1" -mindepth 1 -type d -empty -delete
}

# npm_tree SPEC DEST: the registry tarball of SPEC (name@version), cached, unpacked into DEST.
npm_tree() {
  local spec=$1 dest=$2 tgz tmp
  tgz=$cache/npm/$(printf '%s' "$spec" | tr '/@' '+=').tgz
  if [[ ! -s $tgz ]]; then
    log "wire: fetching $spec"
    tmp=$(mktemp -d "$cache/npm/.pack.XXXXXX")
    (cd "$tmp" && npm pack --silent "$spec" >/dev/null)
    mv "$tmp"/*.tgz "$tgz"
    rmdir "$tmp"
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  tar -xzf "$tgz" -C "$dest" --strip-components=1 --no-same-owner
  normalize_tree "$dest"
  echo "$tgz"
}

# Lists "<status> <path>" for OLD -> NEW: M changed, A new, D dropped.
tree_diff() {
  local old=$1 new=$2
  awk 'FNR == 1 {side++} {h = $1; sub(/^[^ ]+  /, ""); if (side == 1) a[$0] = h; else b[$0] = h}
    END {for (p in b) if (!(p in a)) print "A " p; else if (a[p] != b[p]) print "M " p
         for (p in a) if (!(p in b)) print "D " p}' \
    <(cd "$old" && find . -type f -printf '%P\0' | sort -z | xargs -0 -r sha256sum) \
    <(cd "$new" && find . -type f -printf '%P\0' | sort -z | xargs -0 -r sha256sum) | sort -k2
}

# The window a patch needs: the larger of both files, at least zstd's --long default of 2^27.
window_log() {
  local n=$1 w=0
  while ((n > 0)); do n=$((n >> 1)) w=$((w + 1)); done
  ((w < 27)) && w=27
  echo "$w"
}

# zstd_delta LEVEL OLD NEW DIFF: the sum of `zstd --patch-from` patches of the changed files and
# of the compressed new files; each patch is applied once and compared, so none is wrong.
zstd_delta() {
  local lvl=$1 old=$2 new=$3 list=$4 total=0 st rel a b w tmp
  tmp=$(mktemp -d "$work/.zstd.XXXXXX")
  while read -r st rel; do
    [[ $st == D ]] && continue
    b=$(stat -c %s "$new/$rel")
    if [[ $st == M ]]; then
      a=$(stat -c %s "$old/$rel")
      ((a > b)) && b=$a
      w=$(window_log "$b")
      zstd -qq -f -"$lvl" --long="$w" --patch-from="$old/$rel" "$new/$rel" -o "$tmp/p"
      zstd -q -f -d --long=31 --patch-from="$old/$rel" "$tmp/p" -o "$tmp/check"
    else
      w=$(window_log "$b")
      zstd -qq -f -"$lvl" --long="$w" "$new/$rel" -o "$tmp/p"
      zstd -q -f -d --long=31 "$tmp/p" -o "$tmp/check"
    fi
    cmp -s "$tmp/check" "$new/$rel" || { log "wire: a zstd patch of $rel does not rebuild it"; exit 1; }
    total=$((total + $(stat -c %s "$tmp/p")))
  done <"$list"
  rm -rf "$tmp"
  echo "$total"
}

# measure KEY RESET COMMAND: the command once after the reset, with a fresh access log; records
# the wire bytes, body bytes and requests, and keeps the log as KEY.log for the breakdown.
measure() {
  local key=$1
  eval "$2"
  nginx_reset_log
  (eval "$3") >/dev/null
  sleep 0.2 # nginx writes the last log line after the client is gone
  record "$key" "$(nginx_wire_bytes)"
  record "$key:body" "$(nginx_bytes)"
  record "$key:req" "$(nginx_requests)"
  cp "$nginx_dir/access.log" "$work/logs/${key//:/-}.log"
}
same_tree() { # EXPECTED ACTUAL WHAT
  diff -r "$1" "$2" >/dev/null || { log "wire: $3 differs from the release"; exit 1; }
}

# The rsync daemon runs over a pipe (rsync's daemon mode through a remote shell that is only a
# local command): the protocol and its bytes are those of a daemon on a port, with no port to take.
rsh=$work/rsh
printf '#!/bin/sh\n# rsync -e: drop the host name, run the daemon here.\nshift\nexec sh -c "$*"\n' >"$rsh"
chmod +x "$rsh"
# rsync_cost KEY TREE DEST: rsync -c -z of TREE from the daemon into DEST as it is; records the
# bytes the client received and sent.
rsync_cost() {
  local key=$1 tree=$2 dest=$3 out
  printf '[m]\npath = %s\nread only = yes\nuse chroot = no\n' "$tree" >"$work/rsyncd.conf"
  out=$(rsync -a -c -z --delete --stats -e "$rsh" --rsync-path="rsync --config=$work/rsyncd.conf" \
    localhost::m/ "$dest/")
  record "$key" "$(sed -n 's/^Total bytes received: //p' <<<"$out" | tr -d ,)"
  record "$key:up" "$(sed -n 's/^Total bytes sent: //p' <<<"$out" | tr -d ,)"
  same_tree "$tree" "$dest" "rsync's folder ($key)"
}

# casync_make PAIR TREE: the tree's index and store in PAIR/cas, which nginx then serves.
casync_make() {
  rm -rf "$1/cas"
  mkdir -p "$1/cas"
  casync make --store="$1/cas/store.castr" "$1/cas/tree.caidx" "$2" >/dev/null
}
casync_cmd() { # DEST [SEED]
  echo "casync extract --store=$uri/store.castr ${2:+--seed='$2'} $uri/tree.caidx '$1'"
}

# norv_pair TAG PAIR V1 V2: release 1 and 2 published with the tag's norv-release; release 1
# installed into PAIR/base-TAG with its cache, then the update (cache kept, cache gone), the run
# with nothing to do after it and a first install of release 2.
norv_pair() {
  local tag=$1 p=$2 v1=$3 v2=$4 n=${2##*/} upd rel repo t0 t1
  upd=${updater_of[$tag]} rel=${release_of[$tag]} repo=$p/repo-$tag
  local base=$p/base-$tag btmp=$p/base-tmp-$tag game=$p/game tmp=$p/tmp
  rm -rf "$repo" "$base" "$btmp"
  mkdir -p "$base" "$btmp"
  t0=$(now_s)
  "$rel" publish --key "$key" --source "$v1" --repo "$repo" --version 1.0.0 \
    --created-at 2026-01-01T00:00:00Z >/dev/null
  t1=$(now_s)
  record "$n:$tag:publish1" "$(secs "$t0" "$t1")"
  nginx_start "$repo"
  measure "$n:$tag:install1" ":" "run_updater '$upd' '$base' '$btmp'"
  same_tree "$v1" "$base" "$tag's install of release 1 ($n)"
  local wbase=$p/base-wine wtmp=$p/base-tmp-wine
  if ((wine_on)) && [[ $tag == now ]]; then
    rm -rf "$wbase" "$wtmp"
    mkdir -p "$wbase"
    run_wine "$wbase" "$p/no-cache"
    cp -a "$wine_temp" "$wtmp"
    same_tree "$v1" "$wbase" "the Windows updater's install of release 1 ($n)"
  fi
  # The time of release 2's publish is the median of runs on copies of the repository holding
  # release 1: one run on a shared machine says little.
  rm -rf "$p/pub-base" "$p/pub"
  cp -a "$repo" "$p/pub-base"
  "$rel" publish --key "$key" --source "$v2" --repo "$repo" --version 2.0.0 \
    --created-at 2026-01-02T00:00:00Z >/dev/null
  hf "wire-publish" -w 1 --prepare "rm -rf '$p/pub' && cp -a '$p/pub-base' '$p/pub'" \
    "'$rel' publish --key '$key' --source '$v2' --repo '$p/pub' --version 2.0.0 --created-at 2026-01-02T00:00:00Z"
  record "$n:$tag:publish2" "$(median_of wire-publish 1)"
  rm -rf "$p/pub-base" "$p/pub"
  # Hard links are enough for the starting state: the updater renames new files over old ones and
  # only adds files to its cache.
  measure "$n:$tag:update" "rm -rf '$game' '$tmp' && cp -al '$base' '$game' && cp -al '$btmp' '$tmp'" \
    "run_updater '$upd' '$game' '$tmp'"
  same_tree "$v2" "$game" "$tag's update ($n)"
  measure "$n:$tag:noop" ":" "run_updater '$upd' '$game' '$tmp'"
  grep -q 'Already up to date' "$game.log" || { log "wire: $tag found work to do after the update ($n)"; exit 1; }
  measure "$n:$tag:cold" "rm -rf '$game' '$tmp' && cp -al '$base' '$game' && mkdir '$tmp'" \
    "run_updater '$upd' '$game' '$tmp'"
  same_tree "$v2" "$game" "$tag's update with the cache gone ($n)"
  measure "$n:$tag:first" "rm -rf '$game' '$tmp' && mkdir '$game' '$tmp'" "run_updater '$upd' '$game' '$tmp'"
  same_tree "$v2" "$game" "$tag's first install ($n)"
  if ((wine_on)) && [[ $tag == now ]]; then
    measure "$n:wine:update" "rm -rf '$game' && cp -al '$wbase' '$game'" "run_wine '$game' '$wtmp'"
    same_tree "$v2" "$game" "the Windows updater's update ($n)"
    measure "$n:wine:noop" ":" "run_wine '$game' -"
    measure "$n:wine:cold" "rm -rf '$game' && cp -al '$wbase' '$game'" "run_wine '$game' '$p/no-cache'"
    same_tree "$v2" "$game" "the Windows updater's update with the cache gone ($n)"
    measure "$n:wine:first" "rm -rf '$game' && mkdir '$game'" "run_wine '$game' '$p/no-cache'"
    same_tree "$v2" "$game" "the Windows updater's first install ($n)"
    rm -rf "$wbase" "$wtmp" "$wine_temp"
  fi
  nginx_stop
  rm -rf "$game" "$tmp" "$game.log"
}

# others_pair PAIR V1 V2 FIRST: casync, rsync and zstd on the same pair; FIRST=1 adds their first
# installs (no seed, an empty folder).
others_pair() {
  local p=$1 v1=$2 v2=$3 first=$4 n=${1##*/} lvl
  casync_make "$p" "$v2"
  nginx_start "$p/cas"
  measure "$n:casync:update" "rm -rf '$p/out'" "$(casync_cmd "$p/out" "$v1")"
  same_tree "$v2" "$p/out" "casync's update ($n)"
  if ((first)); then
    measure "$n:casync:first" "rm -rf '$p/out'" "$(casync_cmd "$p/out")"
    same_tree "$v2" "$p/out" "casync's first install ($n)"
  fi
  nginx_stop
  rm -rf "$p/out" "$p/cas"
  cp -a "$v1" "$p/out"
  rsync_cost "$n:rsync:update" "$v2" "$p/out"
  if ((first)); then
    rm -rf "$p/out" && mkdir "$p/out"
    rsync_cost "$n:rsync:first" "$v2" "$p/out"
  fi
  rm -rf "$p/out"
  tree_diff "$v1" "$v2" >"$p/diff"
  for lvl in "${zstd_levels[@]}"; do
    record "$n:zstd$lvl:update" "$(zstd_delta "$lvl" "$v1" "$v2" "$p/diff")"
  done
  record "$n:files" "$(find "$v2" -type f | wc -l)"
  record "$n:size" "$(du -sb "$v2" | cut -f1)"
  record "$n:changed" "$(grep -c '^M' "$p/diff" || true)"
  record "$n:new" "$(grep -c '^A' "$p/diff" || true)"
  record "$n:dropped" "$(grep -c '^D' "$p/diff" || true)"
  if ((first)); then
    record "$n:targz" "$(tar -cz -C "$v2" . | wc -c)"
  fi
}

# ---- the npm pairs ----
mkdir -p "$work/logs"
labels=()
for n in "${pairs[@]}"; do
  [[ -n ${spec[$n]:-} ]] || { log "wire: unknown pair $n (text binary icons engine)"; exit 2; }
  read -r pkg r1 r2 <<<"${spec[$n]%%|*}"
  p=$work/$n
  mkdir -p "$p"
  npm_tree "$pkg@$r1" "$p/v1" >/dev/null
  tgz=$(npm_tree "$pkg@$r2" "$p/v2")
  record "$n:tgz" "$(stat -c %s "$tgz")"
  R[$n:label]="$pkg $r1 → $r2"
  R[$n:short]=$pkg
  R[$n:label2]="$pkg $r2"
  R[$n:what]=${spec[$n]#*|}
  labels+=("$n")
  log "wire: $pkg $r1 -> $r2 (load $(loadavg))"
  for t in "${tags[@]}"; do norv_pair "$t" "$p" "$p/v1" "$p/v2"; done
  others_pair "$p" "$p/v1" "$p/v2" 1
done

# ---- the synthetic file: one 4 KiB overwrite, one 100-byte insert, both in the middle ----
syn=$work/syn-$syn_mib
size=$((syn_mib << 20))
mid=$((size / 2))
if [[ ! -f $syn/ready ]]; then
  log "wire: generating the $syn_mib MiB file"
  rm -rf "$syn"
  gen_file "$syn/v1/data/big.pak" "$size" wire-syn
  mkdir -p "$syn/overwrite/data" "$syn/insert/data"
  cp "$syn/v1/data/big.pak" "$syn/overwrite/data/big.pak"
  gen_file "$syn/edit" 4096 wire-syn-overwrite
  dd if="$syn/edit" of="$syn/overwrite/data/big.pak" bs=4096 seek="$mid" oflag=seek_bytes conv=notrunc status=none
  gen_file "$syn/edit" 100 wire-syn-insert
  { head -c "$mid" "$syn/v1/data/big.pak" && cat "$syn/edit" && tail -c +"$((mid + 1))" "$syn/v1/data/big.pak"; } \
    >"$syn/insert/data/big.pak"
  rm -f "$syn/edit"
  touch "$syn/ready"
fi
for kind in overwrite insert; do
  n=syn-$kind
  p=$work/$n
  mkdir -p "$p"
  R[$n:short]=$([[ $kind == overwrite ]] && echo "4 KiB overwrite" || echo "100-byte insert")
  R[$n:label]="$syn_mib MiB file, one ${R[$n:short]} in its middle"
  log "wire: ${R[$n:label]} (load $(loadavg))"
  for t in "${tags[@]}"; do norv_pair "$t" "$p" "$syn/v1" "$syn/$kind"; done
  others_pair "$p" "$syn/v1" "$syn/$kind" 0
  bsdiff "$syn/v1/data/big.pak" "$syn/$kind/data/big.pak" "$p/bsdiff.patch"
  bspatch "$syn/v1/data/big.pak" "$p/check" "$p/bsdiff.patch"
  cmp -s "$p/check" "$syn/$kind/data/big.pak" || { log "wire: the bsdiff patch does not rebuild the file"; exit 1; }
  record "$n:bsdiff:update" "$(stat -c %s "$p/bsdiff.patch")"
  # -B: a source window as large as the file, so the match after the change is in reach.
  xdelta3 -9 -e -f -B "$(((size + (1 << 20)) & ~((1 << 20) - 1)))" -s "$syn/v1/data/big.pak" \
    "$syn/$kind/data/big.pak" "$p/xdelta.patch"
  xdelta3 -d -f -B "$(((size + (1 << 20)) & ~((1 << 20) - 1)))" -s "$syn/v1/data/big.pak" "$p/xdelta.patch" "$p/check"
  cmp -s "$p/check" "$syn/$kind/data/big.pak" || { log "wire: the xdelta3 patch does not rebuild the file"; exit 1; }
  record "$n:xdelta3:update" "$(stat -c %s "$p/xdelta.patch")"
  rm -f "$p/check" "$p/bsdiff.patch" "$p/xdelta.patch"
done

# ---- the first install of a game data package ----
if [[ $game_pkg != none ]]; then
  gname=${game_pkg%%=*}
  p=$work/game-$gname
  deb=$(find "$cache/deb" -name "${gname}_*.deb" | head -n 1)
  if [[ -z $deb ]]; then
    log "wire: fetching $game_pkg"
    # As root apt says it cannot drop its rights for this folder; that is all it says here.
    (cd "$cache/deb" && apt-get download -qq "$game_pkg" 2>&1 >/dev/null | { grep -v unsandboxed || true; } >&2)
    deb=$(find "$cache/deb" -name "${gname}_*.deb" | head -n 1)
  fi
  log "wire: first install of $gname (load $(loadavg))"
  rm -rf "$p"
  mkdir -p "$p"
  dpkg-deb -x "$deb" "$p/v1"
  normalize_tree "$p/v1"
  n=game
  R[$n:label]="$gname $(dpkg-deb -f "$deb" Version) (Debian)"
  R[$n:label2]=${R[$n:label]}
  record "$n:deb" "$(stat -c %s "$deb")"
  record "$n:files" "$(find "$p/v1" -type f | wc -l)"
  record "$n:size" "$(du -sb "$p/v1" | cut -f1)"
  record "$n:targz" "$(tar -cz -C "$p/v1" . | wc -c)"
  for t in "${tags[@]}"; do
    repo=$p/repo-$t
    t0=$(now_s)
    "${release_of[$t]}" publish --key "$key" --source "$p/v1" --repo "$repo" --version 1.0.0 \
      --created-at 2026-01-01T00:00:00Z >/dev/null
    t1=$(now_s)
    record "$n:$t:publish1" "$(secs "$t0" "$t1")"
    nginx_start "$repo"
    measure "$n:$t:first" "rm -rf '$p/game' '$p/tmp' && mkdir '$p/game' '$p/tmp'" \
      "run_updater '${updater_of[$t]}' '$p/game' '$p/tmp'"
    same_tree "$p/v1" "$p/game" "$t's install of the game data"
    nginx_stop
    rm -rf "$repo" "$p/game" "$p/tmp" "$p/game.log"
  done
  casync_make "$p" "$p/v1"
  nginx_start "$p/cas"
  measure "$n:casync:first" "rm -rf '$p/out'" "$(casync_cmd "$p/out")"
  same_tree "$p/v1" "$p/out" "casync's install of the game data"
  nginx_stop
  rm -rf "$p/out" "$p/cas" && mkdir "$p/out"
  rsync_cost "$n:rsync:first" "$p/v1" "$p/out"
  rm -rf "$p/out" "$p/v1"
fi

# ---- where the bytes went: the access log of a run, by kind of request ----
breakdown() { # LOG: "index | manifests | signatures | chunks (requests) | patches (requests) | packs (requests)"
  awk '{u = $3; b = $4
      k = u ~ /index\.json$/ ? "i" : u ~ /\.sig$/ ? "s" : u ~ /manifest[^\/]*\.(json|zst)$/ ? "m" : u ~ /^\/chunks\// ? "c" : u ~ /^\/patches\// ? "d" : u ~ /^\/packs\// ? "p" : "o"
      s[k] += b; r[k]++}
    END {printf "%.0f | %.0f | %.0f | %.0f (%d) | %.0f (%d) | %.0f (%d)", s["i"], s["m"], s["s"], s["c"], r["c"], s["d"], r["d"], s["p"], r["p"]
      if (r["o"]) printf " | other %.0f (%d)", s["o"], r["o"]; printf "\n"}' "$1"
}
logof() { echo "$work/logs/${1//:/-}.log"; }

# ---- the report ----
before_col() { [[ -n $updater_before ]] && printf ' %s |' "$1"; return 0; }
before_sep() { [[ -n $updater_before ]] && printf -- '---|'; return 0; }
before_name=${before_name:-}
before_release=${before_name/norv-updater/norv-release}
files_of() { (($1 == 1)) && echo "1 file" || echo "$1 files"; }
updates=("${labels[@]}" syn-overwrite syn-insert)
note ""
note "### (i) Bytes on the wire: releases of public software, a $syn_mib MiB file, a game data package"
note ""
note "Tools: rsync $(rsync --version | awk 'NR == 1 {print $3}'), zstd $(zstd -V | grep -o 'v[0-9.]*'), xdelta3 $(dpkg-query -W -f='${Version}' xdelta3), bsdiff $(dpkg-query -W -f='${Version}' bsdiff), casync $(dpkg-query -W -f='${Version}' casync), npm $(npm --version)."
note ""
note "nginx on 127.0.0.1 serves every release; bytes are nginx's \`\$bytes_sent\` (status line, headers and body of each answer). rsync: the client's \"Total bytes received\" from an rsync daemon (daemon mode over a pipe; -z negotiated zstd level 3). zstd: the patches of the changed files (\`--patch-from\` the old file, \`--long\` from 27 up to the file's size) plus the new files compressed, nothing else: a floor. One run each: the updater's and casync's bytes are the same on every run, rsync's move by a few hundred. Load average at the end: $(loadavg)."
note ""
note "#### Updates v1 → v2 (v1 installed, its chunks cached)"
note ""
hdr="| update v1 → v2 | norv-updater |$(before_col "$before_name") norv-updater, cache gone | casync extract --seed | rsync -c -z |"
sep="|---|---|$(before_sep)---|---|---|"
for l in "${zstd_levels[@]}"; do hdr+=" zstd -$l --patch-from |"; sep+="---|"; done
note "$hdr norv / casync (target ≤ 1) |"
note "$sep---|"
for n in "${updates[@]}"; do
  [[ -n ${R[$n:now:update]:-} ]] || continue
  row="| ${R[$n:label]}: of $(files_of "${R[$n:files]}"), ${R[$n:changed]} changed, ${R[$n:new]} new, ${R[$n:dropped]} dropped | $(hb "${R[$n:now:update]}") |"
  row+=$(before_col "$(hb "${R[$n:before:update]:-}")")
  row+=" $(hb "${R[$n:now:cold]}") | $(hb "${R[$n:casync:update]}") | $(hb "${R[$n:rsync:update]}") |"
  for l in "${zstd_levels[@]}"; do row+=" $(hb "${R[$n:zstd$l:update]}") |"; done
  note "$row **$(rx "${R[$n:now:update]}" "${R[$n:casync:update]}")** |"
done
note ""
note "Requests, and what rsync's client sent upstream (its file list and the checksums of the blocks it holds):"
note ""
note "| update v1 → v2 | norv-updater requests | casync requests | rsync -c -z, client sent |"
note "|---|---|---|---|"
for n in "${updates[@]}"; do
  [[ -n ${R[$n:now:update]:-} ]] || continue
  note "| ${R[$n:label]} | ${R[$n:now:update:req]} | ${R[$n:casync:update:req]} | $(hb "${R[$n:rsync:update:up]}") |"
done
note ""
note "The $syn_mib MiB file beside byte-level deltas of the whole file:"
note ""
hdr="| update | norv-updater (target ≤ 32 KiB) | bsdiff | xdelta3 -9 |"
sep="|---|---|---|---|"
for l in "${zstd_levels[@]}"; do hdr+=" zstd -$l --long=$(window_log "$size") --patch-from |"; sep+="---|"; done
note "$hdr"
note "$sep"
for n in syn-overwrite syn-insert; do
  row="| ${R[$n:label]} | $(hb "${R[$n:now:update]}"), **$(rx "${R[$n:now:update]}" 32768)** of the target | $(hb "${R[$n:bsdiff:update]}") | $(hb "${R[$n:xdelta3:update]}") |"
  for l in "${zstd_levels[@]}"; do row+=" $(hb "${R[$n:zstd$l:update]}") |"; done
  note "$row"
done
note ""
note "#### First installs (empty folder, empty cache)"
note ""
firsts=("${labels[@]}")
[[ $game_pkg != none ]] && firsts+=(game)
note "| first install | norv-updater |$(before_col "$before_name") casync extract | rsync -z | tar -cz (gzip -6) | the package as published | norv / tar.gz (target ≤ 1) | norv / the package |"
note "|---|---|$(before_sep)---|---|---|---|---|---|"
for n in "${firsts[@]}"; do
  own=${R[$n:tgz]:-${R[$n:deb]:-}}
  what=$([[ $n == game ]] && echo ".deb" || echo ".tgz")
  row="| ${R[$n:label2]}, $(files_of "${R[$n:files]}"), $(hb "${R[$n:size]}") | $(hb "${R[$n:now:first]}") |"
  row+=$(before_col "$(hb "${R[$n:before:first]:-}")")
  row+=" $(hb "${R[$n:casync:first]}") | $(hb "${R[$n:rsync:first]}") | $(hb "${R[$n:targz]}") | $(hb "$own") ($what) |"
  row+=" **$(rx "${R[$n:now:first]}" "${R[$n:targz]}")** | $(rx "${R[$n:now:first]}" "$own") |"
  note "$row"
done
note ""
note "#### Runs with nothing to do (right after the update)"
note ""
note "| release | norv-updater | requests |$(before_col "$before_name")"
note "|---|---|---|$(before_sep)"
for n in "${updates[@]}"; do
  note "| ${R[$n:label]}: $(files_of "${R[$n:files]}") | $(hb "${R[$n:now:noop]}") | ${R[$n:now:noop:req]} |$(before_col "$(hb "${R[$n:before:noop]:-}")")"
done
note ""
if ((wine_on)); then
  note "#### The Windows updater under Wine, beside the Linux updater"
  note ""
  note "Body bytes (\`\$body_bytes_sent\`), all bytes on the wire in parentheses: the answers' headers differ by what each HTTP client asks for."
  note ""
  note "| release | run | Linux | Windows (Wine) | the same bodies |"
  note "|---|---|---|---|---|"
  wine_same=0 wine_rows=0
  for n in "${updates[@]}"; do
    for w in update cold noop first; do
      [[ -n ${R[$n:wine:$w]:-} ]] || continue
      same=no
      [[ ${R[$n:now:$w:body]} == "${R[$n:wine:$w:body]}" ]] && same=yes && wine_same=$((wine_same + 1))
      wine_rows=$((wine_rows + 1))
      note "| ${R[$n:label]} | $w | $(hb "${R[$n:now:$w:body]}") (${R[$n:now:$w]}) | $(hb "${R[$n:wine:$w:body]}") (${R[$n:wine:$w]}) | $same |"
    done
  done
  note ""
fi
note "#### Where the bytes went ($(printf '%s' "${name_of[now]}"))"
note ""
note "Bytes on the wire by kind of request, requests in parentheses; the body bytes alone are the last column."
note ""
note "| run | index | manifests | signatures | chunks | patches | packs | all | bodies only |"
note "|---|---|---|---|---|---|---|---|---|"
for n in "${updates[@]}" game; do
  for w in update cold noop first; do
    k=$n:now:$w
    [[ -n ${R[$k]:-} ]] || continue
    note "| ${R[$n:label]}: $w | $(breakdown "$(logof "$k")") | ${R[$k]} (${R[$k:req]}) | ${R[$k:body]} |"
  done
done
note ""
note "#### Publish times (seconds, median of $runs runs; release 2 into a repository holding release 1)"
note ""
note "| pair | norv-release |$(before_col "$before_release")"
note "|---|---|$(before_sep)"
for n in "${updates[@]}"; do
  note "| ${R[$n:label]} | ${R[$n:now:publish2]} |$(before_col "${R[$n:before:publish2]:-}")"
done
[[ $game_pkg != none ]] && note "| ${R[game:label]} (release 1) | ${R[game:now:publish1]} |$(before_col "${R[game:before:publish1]:-}")"
note ""
note "#### Targets, with the current ratio"
note ""
worst=""
for n in "${updates[@]}"; do
  worst+="${R[$n:short]}: $(rx "${R[$n:now:update]}" "${R[$n:casync:update]}"); "
done
note "- every pair's update at most casync's seeded extract: ${worst%; }"
for n in syn-overwrite syn-insert; do
  note "- ${R[$n:label]}: $(hb "${R[$n:now:update]}") on the wire, **$(rx "${R[$n:now:update]}" 32768)** of 32 KiB"
done
for n in "${updates[@]}"; do
  [[ $n == icons ]] && note "- nothing to do on ${R[$n:label]} (${R[$n:files]} files): $(hb "${R[$n:now:noop]}"), **$(rx "${R[$n:now:noop]}" 2048)** of 2 KiB"
done
worst=""
for n in "${labels[@]}"; do worst+="${R[$n:short]}: $(rx "${R[$n:now:first]}" "${R[$n:targz]}"); "; done
note "- every pair's first install at most a .tar.gz of the tree: ${worst%; }"
if [[ $game_pkg != none ]]; then
  if [[ -n $updater_before ]]; then
    note "- the game data's first install at least 10% below the build before: **$(rx "${R[game:now:first]}" "${R[game:before:first]}")** (target ≤ 0.90x)"
  else
    note "- the game data's first install at least 10% below today's: today's is $(hb "${R[game:now:first]}") (${R[game:now:first]} bytes)"
  fi
fi
if [[ -n $updater_before ]]; then
  worst=""
  for n in "${updates[@]}"; do worst+="${R[$n:short]}: $(rx "${R[$n:now:publish2]}" "${R[$n:before:publish2]}"); "; done
  note "- publish at the default level within 2x the build before: ${worst%; }"
fi
((wine_on)) && note "- the same bytes from the Windows build under Wine: the same bodies in **$wine_same of $wine_rows** runs"
note "- times and memory (warm update and cold install within 1.05x, peak memory for a 4 GiB file): (b), (c) and (d)"
rm -rf "$work/syn-overwrite" "$work/syn-insert" "$syn"
