#!/usr/bin/env bash
# Players keep the updaters they have: an updater built from this project as it was before
# repositories held compressed objects, patches and compact manifests (NORV_OLD_REVISION) installs
# and updates from a repository that this tree's norv-release publishes and prunes, byte for byte;
# this tree's updater does the same from the same repository at a fraction of the bytes; and once a
# studio drops the raw copies (prune --drop-raw), the new updater still updates and the old one is
# refused, as the README says. A release that carries this tree's updater reaches a player of the old
# one as before: the old build puts the new one in place and ends its run, and the new build brings
# the game to the release in its first run.
#
# The old revision must be in the clone's history; a shallow clone fetches it from its origin first,
# and only where that fails too does the lane say so and pass without running.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
old_rev=${NORV_OLD_REVISION:-c9596abdc39e422b334842171a6f7337f2a37ac7}
# This tree's programs are the crash lane's build (the same settings: built once for both lanes).
port=${NORV_CRASH_PORT:-18510}
new_build="$root/build/crash/build"
work="$root/build/old-updater"
run="$work/run"

say() { printf '\n==== old_updater: %s\n' "$*"; }
fail() {
  echo "old_updater: $*" >&2
  exit 1
}

if ! git -C "$root" cat-file -e "$old_rev^{commit}" 2>/dev/null; then
  git -C "$root" fetch -q --depth=1 origin "$old_rev" 2>/dev/null || true
fi
if ! git -C "$root" cat-file -e "$old_rev^{commit}" 2>/dev/null; then
  echo "old_updater: revision $old_rev is not in this clone's history (a shallow clone?): not run"
  exit 0
fi

rm -rf "$run"
mkdir -p "$run"/{source,repo,old-game,new-game,temp-old,temp-new}
server=""
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# The tests' signing key (seed 32 x 0x42) in PKCS#8 form: both builds are configured with it once.
pubkey="IVL40Zt5HSRFMkLhXy6rbLfP+ntqXtMAl5YOBpiB2xI="
{
  echo "-----BEGIN PRIVATE KEY-----"
  { printf '\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20'; printf 'B%.0s' {1..32}; } | base64
  echo "-----END PRIVATE KEY-----"
} >"$run/signing.pem"
chmod 600 "$run/signing.pem"

# ---- The two updaters, for one server and key: the old one from a clone of its revision.
say "building the updater of $old_rev and of this tree"
# From the revision's files alone (git archive), which a shallow clone that fetched it also has.
if [[ $(cat "$work/old-src/.norv-revision" 2>/dev/null) != "$old_rev" ]]; then
  rm -rf "$work/old-src" "$work/build-old"
  mkdir -p "$work/old-src"
  git -C "$root" archive "$old_rev" | tar -x -C "$work/old-src"
  echo "$old_rev" >"$work/old-src/.norv-revision"
fi
cmake -S "$work/old-src" -B "$work/build-old" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORV_BUILD_TESTS=OFF \
  -DNORV_BUILD_TOOLS=OFF -DNORV_BASE_URL="http://127.0.0.1:$port" -DNORV_PUBLIC_KEY="$pubkey" >/dev/null
cmake --build "$work/build-old" -j"${NORV_JOBS:-$(nproc)}" --target norv-updater >/dev/null
cmake -S . -B "$new_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORV_BUILD_TESTS=OFF \
  -DNORV_BASE_URL="http://127.0.0.1:$port" -DNORV_PUBLIC_KEY="$pubkey" >/dev/null
cmake --build "$new_build" -j"${NORV_JOBS:-$(nproc)}" --target norv-updater norv-release >/dev/null
old_updater=$work/build-old/norv-updater
new_updater=$new_build/norv-updater
release=$new_build/tools/release/norv-release

# ---- A game of text that compresses, binary data that does not, small files that travel in packs.
make_game() {
  local n=$1
  mkdir -p "$run/source/data" "$run/source/scripts"
  if ((n == 1)); then
    for i in $(seq 3000); do echo "entity_$i = { hp = $((i * 7 % 300)), name = \"monster number $i\" }"; done >"$run/source/data/world.txt"
    head -c $((2 << 20)) /dev/urandom >"$run/source/data/music.ogg"
    echo "dropped in release 2" >"$run/source/data/old-notes.txt"
  else
    sed -i "1500s/.*/entity_1500 = { hp = $n, name = \"changed in release $n\" }/" "$run/source/data/world.txt"
    printf 'release %d' "$n" | dd of="$run/source/data/music.ogg" bs=1 seek=$((n << 16)) conv=notrunc status=none
    rm -f "$run/source/data/old-notes.txt"
  fi
  for i in $(seq 60); do echo "-- script $i, release $((i % 4 == 0 ? n : 1))" >"$run/source/scripts/s$i.lua"; done
}

publish() {
  "$release" publish --key "$run/signing.pem" --source "$run/source" --repo "$run/repo" --version "$1" \
    --min-chunk 16384 --avg-chunk 65536 --max-chunk 262144 | tee "$run/publish-$1.log" | grep -E '^(compressed|patches|packs|manifest|published):' || true
}

# A player runs an updater in its game folder; the folder must then be the release, byte for byte.
player() {
  local who=$1 status=0
  local bin=$old_updater
  [[ $who == new ]] && bin=$new_updater
  (cd "$run/$who-game" && TMPDIR=$run/temp-$who "$bin" </dev/null) >"$run/$who.log" 2>&1 || status=$?
  cat "$run/$who.log"
  ((status == 0)) || fail "the $who updater failed (exit $status)"
  diff -r "$run/source" "$run/$who-game" || fail "the $who player's game differs from the release"
}

# The body bytes the server sent for the requests logged since the last call, in $bytes (not a
# command substitution: the count of lines read must outlive the call).
log_lines=0
bytes=0
served() {
  bytes=$(tail -n +"$((log_lines + 1))" "$run/serve.log" | awk '$4 == 200 { sum += $5 } END { print sum + 0 }')
  log_lines=$(wc -l <"$run/serve.log")
  echo "bytes served: $bytes"
}

make_game 1
say "release 1.0.0"
publish 1.0.0
"$release" serve --repo "$run/repo" --port "$port" >"$run/serve.log" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q "^Serving" "$run/serve.log" && break; sleep 0.1; done
grep -q "^Serving" "$run/serve.log" || { cat "$run/serve.log"; fail "the server did not start"; }
log_lines=1

for who in old new; do
  say "the $who updater installs 1.0.0"
  player "$who"
  served
done
for n in 2 3; do
  make_game "$n"
  say "release 1.$((n - 1)).0"
  publish "1.$((n - 1)).0"
  for who in old new; do
    say "the $who updater updates to 1.$((n - 1)).0"
    player "$who"
    served
    [[ $who == old ]] && old_bytes=$bytes || new_bytes=$bytes
  done
  ((new_bytes * 4 < old_bytes)) || fail "the new updater's update ($new_bytes bytes) costs no less than the old one's ($old_bytes)"
done

# An old updater run from its game folder meets a release that carries this tree's build.
say "release 1.2.1 carries this tree's updater; the old one puts it in place"
cp -r "$run/old-game" "$run/swap-game"
cp "$old_updater" "$run/swap-game/norv-updater"
make_game 5
"$release" publish --key "$run/signing.pem" --source "$run/source" --repo "$run/repo" --version 1.2.1 \
  --min-chunk 16384 --avg-chunk 65536 --max-chunk 262144 --self norv-updater --updater-exe "$new_updater" >/dev/null
(cd "$run/swap-game" && TMPDIR=$run/temp-old ./norv-updater </dev/null) >"$run/swap.log" 2>&1 || fail "the old updater's swap failed"
cat "$run/swap.log"
grep -q "^Self-swap scheduled" "$run/swap.log" || fail "the old updater did not put the new build in place"
cmp -s "$run/swap-game/norv-updater" "$new_updater" || fail "the new build is not in place"
say "the new build brings the game to 1.2.1 in its first run"
(cd "$run/swap-game" && TMPDIR=$run/temp-old ./norv-updater </dev/null) >"$run/swap.log" 2>&1 || fail "the new build failed"
cat "$run/swap.log"
diff -r -x norv-updater "$run/source" "$run/swap-game" || fail "the game differs from release 1.2.1"

say "prune: what dropping the raw copies would free"
"$release" prune --repo "$run/repo" --pubkey "$pubkey" --keep 2 --dry-run | tee "$run/prune-dry.log"
grep -q "that --drop-raw would remove" "$run/prune-dry.log" || fail "the dry run does not say what --drop-raw frees"
"$release" prune --repo "$run/repo" --pubkey "$pubkey" --keep 2 --drop-raw
"$release" verify --repo "$run/repo" --pubkey "$pubkey" | tee "$run/verify.log"
grep -q "have no raw copy" "$run/verify.log" || fail "verify does not say that the raw copies are gone"

make_game 4
say "release 1.3.0, published without raw copies"
"$release" publish --key "$run/signing.pem" --source "$run/source" --repo "$run/repo" --version 1.3.0 \
  --min-chunk 16384 --avg-chunk 65536 --max-chunk 262144 --drop-raw >/dev/null
say "the new updater updates to 1.3.0"
player new
say "the old updater, on a repository without raw copies, fails and changes nothing"
rm -rf "$run/old-game" "$run/temp-old"
mkdir -p "$run/old-game" "$run/temp-old"
status=0
(cd "$run/old-game" && TMPDIR=$run/temp-old "$old_updater" </dev/null) >"$run/old.log" 2>&1 || status=$?
cat "$run/old.log"
((status == 1)) || fail "the old updater did not fail on a repository without raw copies"
grep -q "Update failed: GET .* 404" "$run/old.log" || fail "the old updater failed otherwise than on a missing chunk"
say "passed: the updater of $old_rev installed and updated from this tree's repository; this tree's did so at a fraction of the bytes"
