#!/usr/bin/env bash
# The README's release flow as a studio follows it, from a fresh clone: the shell blocks of "A
# release, step by step" run as they are written and in their order, only step 0's settings pointed
# at the folders of this run and a local server, and step 5's port at NORV_README_FLOW_PORT. Between
# the steps, players do what the README tells them: the Linux updater and the Windows one (under
# Wine) install the game from an empty folder, update it to two later releases, and run once more
# after the prune. The lane fails when a block fails, when the README's blocks are not the ones this
# lane knows how to drive, or when a player's game differs from the release.
#
# What is checked out is tested, uncommitted changes to tracked files included. The builds happen in
# the clone, with ccache when it is there (CMake reads the launcher from the environment, so the
# README's commands stay as written).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
port=${NORV_README_FLOW_PORT:-18431}

fail() {
  echo "readme_flow: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-readme-flow.XXXXXX")
server=""
cleanup() {
  if [[ -n $server ]]; then
    # The step runs in a subshell of ours; the server is its child.
    for pid in $(pgrep -P "$server" || true) "$server"; do kill "$pid" 2>/dev/null || true; done
    wait "$server" 2>/dev/null || true
  fi
  if [[ -d $work/wineprefix ]]; then
    WINEPREFIX=$work/wineprefix timeout 60 /usr/lib/wine/wineserver -w ||
      WINEPREFIX=$work/wineprefix /usr/lib/wine/wineserver -k || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- A fresh clone of what is checked out.
rev=$(git stash create)
rev=${rev:-HEAD}
git clone -q --shared "$root" "$work/studio"
git -C "$work/studio" checkout -q --detach "$rev"
studio=$work/studio
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$studio
fi

# ---- The README's steps, one shell function each: step0 ... step6.
mkdir "$work/steps"
awk -v dir="$work/steps" '
  /^### A release, step by step/ { on = 1; next }
  on && !inside && /^#/ { exit }
  on && /^```sh$/ { file = dir "/step" n++ ".sh"; printf "" > file; inside = 1; next }
  on && inside && /^```$/ { inside = 0; next }
  on && inside { print > file }
' "$studio/README.md"
steps=$(find "$work/steps" -name 'step*.sh' | wc -l)
((steps == 7)) || fail "the README's step by step has $steps shell blocks; this lane drives 7 (steps 0 to 6)"

# Step 0 holds the settings: each is given this run's value; a setting this lane does not know, or one
# the README no longer sets, means the two disagree.
declare -A settings=(
  [game]=$work/game
  [releases]=$work/releases
  [keyfile]=$work/keys/release-key.pem
  [url]=http://127.0.0.1:$port/mygame
  [version]=1.0.0
)
declare -A seen=()
while IFS= read -r line; do
  [[ $line =~ ^([a-z_]+)= ]] || fail "step 0 has a line that sets nothing: $line"
  name=${BASH_REMATCH[1]}
  [[ -v settings[$name] ]] || fail "step 0 sets $name, which this lane does not know"
  seen[$name]=1
  printf '%s=%q\n' "$name" "${settings[$name]}"
done <"$work/steps/step0.sh" >"$work/steps/step0.local"
for name in "${!settings[@]}"; do [[ -v seen[$name] ]] || fail "step 0 no longer sets $name"; done
mv "$work/steps/step0.local" "$work/steps/step0.sh"
# Step 5 serves on the README's port; this run on its own.
grep -q -- '--port 8431' "$work/steps/step5.sh" || fail "step 5 does not serve on --port 8431"
sed -i "s/--port 8431/--port $port/" "$work/steps/step5.sh"

{
  for ((i = 0; i < steps; i++)); do
    echo "step$i() {"
    cat "$work/steps/step$i.sh"
    echo "}"
  done
} >"$work/steps.sh"
cd "$studio"
# shellcheck source=/dev/null
source "$work/steps.sh"
say() { printf '\n==== readme_flow: %s\n' "$*"; }

# ---- The game as the studio ships it: a large file, small ones (packs), a nested non-ASCII name, an
# empty file. Each release changes a few bytes of the large file and some of the small ones.
make_game() {
  local release=$1
  mkdir -p "$work/game/data/maps" "$work/game/docs"
  if ((release == 1)); then
    head -c $((3 << 20)) /dev/urandom >"$work/game/data/maps/world.pak"
  else
    printf 'release %d' "$release" | dd of="$work/game/data/maps/world.pak" bs=1 seek=$((release << 20)) conv=notrunc status=none
  fi
  for i in $(seq 40); do printf 'script %d of release %d\n' "$i" "$((i % 3 == 0 ? release : 1))" >"$work/game/data/s$i.lua"; done
  printf 'Grüße, release %d ✓\n' "$release" >"$work/game/docs/Übersicht 説明.txt"
  : >"$work/game/empty.dat"
}

# A player runs the updater in the game folder: $1 linux or windows, $2 the version the game must be at.
player() {
  local system=$1 version=$2 dir=$work/players/$1 exe log=$work/player-$1.log status=0
  mkdir -p "$dir"
  if [[ $system == linux ]]; then
    exe=norv-updater
    [[ -e $dir/$exe ]] || cp build/release-linux/norv-updater "$dir/"
    mkdir -p "$work/tmp-linux"
    (cd "$dir" && TMPDIR=$work/tmp-linux "./$exe" </dev/null) >"$log" 2>&1 || status=$?
  else
    exe=norv-updater.exe
    [[ -e $dir/$exe ]] || cp build/release-windows/norv-updater.exe "$dir/"
    (cd "$dir" && WINE_RUN_PREFIX=$work/wineprefix "$studio/scripts/wine-run" "./$exe" </dev/null) >"$log" 2>&1 ||
      status=$?
  fi
  cat "$log"
  ((status == 0)) || fail "the $system updater failed (exit $status)"
  grep -q "^This updater version: 1.0.0" "$log" || fail "the $system updater does not print the version it was built with"
  grep -q "Update done ✓" "$log" || fail "the $system updater did not finish"
  # The game folder is the release: every file of it, and nothing else but the updater itself.
  diff -r -x "$exe" "$work/game" "$dir" || fail "the $system player's game differs from release $version"
}

# ---- 0 to 4: tools, key, updaters, the first release.
say "step 0: settings"
step0
make_game 1
say "step 1: the publisher's tool"
step1
say "step 2: the key"
step2
say "step 3: the updaters"
step3
# Release builds ship without debug information.
! x86_64-w64-mingw32-objdump -h build/release-windows/norv-updater.exe | grep -q '\.debug' ||
  fail "the Windows updater carries debug information"
! readelf -S build/release-linux/norv-updater | grep -q '\.debug' || fail "the Linux updater carries debug information"
say "step 4: release $version"
step4 | tee "$work/publish.log"
grep -q "updater: norv-updater.exe is a Windows x86-64 program" "$work/publish.log" ||
  fail "publish did not say the Windows updater's system"
grep -q "updater: norv-updater is a Linux x86-64 program" "$work/publish.log" ||
  fail "publish did not say the Linux updater's system"

# ---- 5: the local server, and players.
say "step 5: serve"
(step5) >"$work/serve.log" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q "^Serving" "$work/serve.log" && break; sleep 0.1; done
grep -q "^Serving" "$work/serve.log" || { cat "$work/serve.log"; fail "the server did not start"; }
for system in linux windows; do
  say "a $system player installs release $version"
  player "$system" "$version"
done

for release in 2 3; do
  version=1.$((release - 1)).0
  make_game "$release"
  say "step 4 again: release $version"
  step4
  for system in linux windows; do
    say "the $system player updates to $version"
    player "$system" "$version"
  done
done

# ---- 6: prune; the players' next run finds everything it needs.
say "step 6: prune"
step6 | tee "$work/prune.log"
for system in windows linux; do
  [[ ! -e $work/releases/$system/manifest-1.0.0.json ]] || fail "prune left release 1.0.0 in $system"
  [[ -e $work/releases/$system/manifest-1.1.0.json ]] || fail "prune took release 1.1.0 from $system"
  norv-release verify --repo "$work/releases/$system" --pubkey "$key" --version 1.1.0 || fail "1.1.0 broken by prune"
  norv-release verify --repo "$work/releases/$system" --pubkey "$key" || fail "the current release broken by prune"
done
for system in linux windows; do
  say "the $system player runs again after the prune"
  player "$system" "$version"
done

for system in linux windows; do
  grep -q "^127.0.0.1 GET /mygame/$system/index.json 200 " "$work/serve.log" ||
    fail "the server log has no request of the $system updater"
done
say "passed: the README's steps built, published, served, installed, updated and pruned as written"
