#!/usr/bin/env bash
# Crash safety: the real updater, SIGKILLed at random moments while it brings a game folder of a few
# hundred files (a few hundred MB) up to date against a loopback server, round after round, with a
# new release published between rounds so every round has work. Every fifth release also carries a
# new build of the updater itself, which runs from the game folder: those rounds aim kills at the
# making of the new build, at the game data that follows it and at the swap, and after each kill the
# executable must be the old build or the new one, whole; the run to the end that closes the round
# must bring both the updater and the game to the release. After the last, uninterrupted run the
# game folder holds every released file byte for byte, no ".part" file sits in it, and every chunk in
# the cache hashes to its name: no kill may leave a half-written file where a finished one belongs.
#
# NORV_CRASH_ROUNDS (default 50) sets the rounds, NORV_CRASH_SEED the random sequence (printed, so a
# failing sequence can be replayed), NORV_CRASH_PORT the port, NORV_CRASH_KEEP=1 keeps the folders.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
rounds=${NORV_CRASH_ROUNDS:-50}
port=${NORV_CRASH_PORT:-18510}
seed=${NORV_CRASH_SEED:-$(( $(date +%s) % 32768 ))}
work="$root/build/crash"
run="$work/run"
lane_start=$(date +%s)

rm -rf "$run"
mkdir -p "$run"/{source,repo,game,temp}

# The tests' signing key (seed 32 x 0x42) in PKCS#8 form: a fixed key keeps the build below
# configured once, so later lane runs rebuild nothing.
pubkey="IVL40Zt5HSRFMkLhXy6rbLfP+ntqXtMAl5YOBpiB2xI="
{
  echo "-----BEGIN PRIVATE KEY-----"
  { printf '\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20'; printf 'B%.0s' {1..32}; } | base64
  echo "-----END PRIVATE KEY-----"
} >"$run/signing.pem"
chmod 600 "$run/signing.pem"

# The old-updater lane builds (and reuses) the same programs: keep the two commands alike.
cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORV_BUILD_TESTS=OFF \
  -DNORV_BASE_URL="http://127.0.0.1:$port" -DNORV_PUBLIC_KEY="$pubkey" >/dev/null
cmake --build "$work/build" -j"${NORV_JOBS:-$(nproc)}" --target norv-updater norv-release >/dev/null
updater_bin="$work/build/norv-updater"
release_bin="$work/build/tools/release/norv-release"
# The players' updater runs from the game folder, as shipped; the release's self entry is
# $run/updater-build, a build of its own (the same program with bytes appended, which it tolerates).
game_exe="$run/game/norv-updater"
cp "$updater_bin" "$run/updater-build"
cp "$updater_bin" "$game_exe"
cp "$updater_bin" "$run/previous-build"

RANDOM=$seed
# rand N: a number in 0 .. N-1 in $r. Drawn in this shell, not in a command substitution, so the
# sequence follows the seed.
r=0
rand() { r=$(( (RANDOM << 15 | RANDOM) % $1 )); }

# A game of about 300 files: many small ones, some of a few MB, a handful of large archives.
for i in $(seq 1 300); do
  dir="$run/source/data/d$(( i % 12 ))"
  mkdir -p "$dir"
  if (( i % 30 == 0 )); then rand 12; size=$(( (12 + r) << 20 ))
  elif (( i % 6 == 0 )); then rand 1792; size=$(( (256 + r) << 10 ))
  else rand 160000; size=$(( 1 + r ))
  fi
  head -c "$size" /dev/urandom >"$dir/file$i.bin"
done
printf '' >"$run/source/empty.txt"
printf 'über\n' >"$run/source/données.txt"
printf 'release 1.0.1\n' >"$run/source/zz-last.txt"
total_mb=$(( $(du -sb "$run/source" | cut -f1) >> 20 ))
file_count=$(find "$run/source" -type f | wc -l)

version=0
publish() {
  version=$(( version + 1 ))
  # Small chunks: many downloads in flight, so kills meet downloads and renames often.
  "$release_bin" publish --key "$run/signing.pem" --source "$run/source" --repo "$run/repo" \
    --version "1.0.$version" --min-chunk 65536 --avg-chunk 262144 --max-chunk 1048576 \
    --self norv-updater --updater-exe "$run/updater-build" >/dev/null
}

# A new release: a few files rewritten in part (so only some of their chunks change), one replaced
# whole, often a large one changed in several places, sometimes one added or one left out.
change_release() {
  local files=() f n i size len
  mapfile -t files < <(find "$run/source/data" -type f | sort)
  rand 6; n=$(( 3 + r ))
  for (( i = 0; i < n; i++ )); do
    rand ${#files[@]}; f=${files[r]}
    size=$(stat -c %s "$f")
    rand 524288; len=$(( 1 + r ))
    rand $(( size + 1 ))
    head -c "$len" /dev/urandom | dd of="$f" bs=64K seek="$r" oflag=seek_bytes conv=notrunc status=none
  done
  rand ${#files[@]}; f=${files[r]}
  rand $(( 6 << 20 )); head -c $(( 1 + r )) /dev/urandom >"$f"
  rand 3
  if (( r != 0 )); then
    rand 10; f="$run/source/data/d$(( (r + 1) * 30 % 12 ))/file$(( (r + 1) * 30 )).bin"
    if [[ -e $f ]]; then
      size=$(stat -c %s "$f")
      for (( i = 0; i < 4; i++ )); do
        rand $(( size + 1 ))
        head -c $(( 1 << 20 )) /dev/urandom | dd of="$f" bs=64K seek="$r" oflag=seek_bytes conv=notrunc status=none
      done
    fi
  fi
  rand 4
  if (( r == 0 )); then
    rand $(( 3 << 20 )); head -c $(( 1 + r )) /dev/urandom >"$run/source/data/added$version.bin"
  fi
  rand 6
  if (( r == 0 && ${#files[@]} > 200 )); then
    rand ${#files[@]}; rm -f "${files[r]}"
  fi
  publish
}

server_pid=""
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT

publish
"$release_bin" serve --repo "$run/repo" --port "$port" --host 127.0.0.1 >"$run/serve.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "Serving" "$run/serve.log" 2>/dev/null && break; sleep 0.1; done
grep -q "Serving" "$run/serve.log" || { cat "$run/serve.log"; echo "crash lane: the server did not start" >&2; exit 1; }

now_ms() { date +%s%3N; }

# A new build of the updater for the next release.
new_updater_build() {
  cp "$run/updater-build" "$run/previous-build"
  printf '\nbuild of release 1.0.%d' $(( version + 1 )) >>"$run/updater-build"
}

# The updater in the game folder is the build before the release or the release's, whole and
# executable: a kill never leaves the player without an updater.
check_updater() {
  if [[ ! -x $game_exe ]] || ! { cmp -s "$game_exe" "$run/previous-build" || cmp -s "$game_exe" "$run/updater-build"; }; then
    ls -l "$run/game" >&2
    echo "crash lane: the updater in the game folder is neither build (round $round, seed $seed)" >&2
    exit 1
  fi
}

# After a run to its end: the updater is the release's build, and every game file is the release's.
check_release_complete() {
  local f rel
  if ! cmp -s "$game_exe" "$run/updater-build"; then
    echo "crash lane: a run ended well, but the updater is not the release's build (round $round, seed $seed)" >&2
    exit 1
  fi
  while IFS= read -r -d '' f; do
    rel=${f#"$run/source/"}
    if ! cmp -s "$f" "$run/game/$rel"; then
      echo "crash lane: a run ended well, but $rel is not the release's (round $round, seed $seed)" >&2
      exit 1
    fi
  done < <(find "$run/source" -type f -print0)
}

# One run to its end; fails the lane unless it reports success.
full_run() {
  local out="$run/last-full.out" t0 code=0
  t0=$(now_ms)
  (cd "$run/game" && TMPDIR="$run/temp" exec "$game_exe" </dev/null >"$out" 2>&1) || code=$?
  last_ms=$(( $(now_ms) - t0 ))
  if (( code != 0 )) || ! grep -q "Update done" "$out"; then
    cat "$out"
    echo "crash lane: an uninterrupted run failed (exit $code, round $round, seed $seed)" >&2
    exit 1
  fi
}

# Running and not yet a zombie (kill -0 cannot tell the two apart).
alive() {
  local state
  read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || return 1
  [[ $state != Z ]]
}

killed_prefetch=0 killed_rebuild=0 killed_early=0 finished_first=0 runs=0 killed_self=0 killed_before_swap=0 killed_swapped=0
work_ms=300  # how long a run works once it has announced its prefetch or first rebuild
# One run killed with SIGKILL at a random moment. Most kills wait until the run has announced work
# (a prefetch or a rebuild; in a round with a new updater, also the making of its build, or the last
# file of the game data just before the swap) and then strike within about the time that work takes,
# or within the first few milliseconds of it; the others strike anywhere within the length of a whole
# run. Where the kill landed is read from the lines the run had printed by then.
killed_run() {
  local out="$run/killed.out" pid delay_ms code=0 t0 started mark='^(Prefetch chunks: |update: )'
  t0=$(now_ms)
  (cd "$run/game" && TMPDIR="$run/temp" exec "$game_exe" </dev/null >"$out" 2>&1) &
  pid=$!
  # In a round with a new updater, a third of the aimed kills strike while its build is made (the
  # few tens of milliseconds after the line that announces it), a third between the game data's last
  # rebuild and the end of the swap (a few milliseconds), the rest as in every round.
  local window=0
  if [[ ${1:-} == self ]]; then
    rand 3
    if (( r == 0 )); then mark='^Self-update required: '; window=80
    elif (( r == 1 )); then mark="^update: $last_path\$"; window=15
    fi
  fi
  rand 4
  if (( r == 0 )); then
    rand $(( last_ms * 11 / 10 + 20 )); delay_ms=$r
  else
    while alive "$pid" && ! grep -q -E "$mark" "$out"; do sleep 0.005; done
    if (( window == 0 )) && grep -q -E "$mark" "$out"; then started=$(now_ms); fi
    # A prefetch over loopback is over in tens of milliseconds; some kills aim at it alone.
    rand 3
    if (( window > 0 )); then rand $window
    elif (( r == 0 )); then rand 40
    else rand $(( work_ms * 12 / 10 + 10 ))
    fi
    delay_ms=$r
  fi
  sleep "$(printf '%d.%03d' $(( delay_ms / 1000 )) $(( delay_ms % 1000 )))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || code=$?
  runs=$(( runs + 1 ))
  check_updater
  if (( code != 137 )); then
    # Ended before the kill: it must have ended well.
    if (( code != 0 )); then
      cat "$out"
      echo "crash lane: a run failed on its own (exit $code, round $round, seed $seed)" >&2
      exit 1
    fi
    finished_first=$(( finished_first + 1 ))
    if [[ -n ${started:-} ]]; then work_ms=$(( $(now_ms) - started )); else last_ms=$(( $(now_ms) - t0 )); fi
  elif grep -q "^Self-swap scheduled" "$out"; then
    killed_swapped=$(( killed_swapped + 1 ))
  elif [[ ${1:-} == self ]] && grep -q -x "update: $last_path" "$out"; then
    killed_before_swap=$(( killed_before_swap + 1 ))
  elif grep -q "^update: " "$out"; then
    killed_rebuild=$(( killed_rebuild + 1 ))
  elif grep -q "^Prefetch chunks: " "$out"; then
    killed_prefetch=$(( killed_prefetch + 1 ))
  elif grep -q "^Self-update required: " "$out"; then
    killed_self=$(( killed_self + 1 ))
  else
    killed_early=$(( killed_early + 1 ))
  fi
}

round=0
full_run  # the first install; its length sets the first kill window
install_ms=$last_ms
self_rounds=0
last_path=zz-last.txt
for (( round = 1; round <= rounds; round++ )); do
  kind=""
  if (( round % 5 == 0 )); then
    kind=self
    self_rounds=$(( self_rounds + 1 ))
    new_updater_build
    # The last file in manifest order changes too: after its rebuild come the removals and the swap.
    printf 'release 1.0.%d\n' $(( version + 1 )) >"$run/source/$last_path"
  fi
  change_release
  killed_run $kind
  rand 2
  if (( r == 0 )); then killed_run $kind; fi
  # Every few rounds a run to the end in between; each round's release change leaves work anyway.
  if (( round % 5 == 0 )); then
    full_run
    check_release_complete
  fi
done
change_release
full_run

# The final checks.
failures=0
while IFS= read -r -d '' f; do
  rel=${f#"$run/source/"}
  if ! cmp -s "$f" "$run/game/$rel"; then
    echo "crash lane: game file differs from the release: $rel" >&2
    failures=$(( failures + 1 ))
  fi
done < <(find "$run/source" -type f -print0)
parts_in_game=$(find "$run/game" -name '*.part' | wc -l)
if (( parts_in_game != 0 )); then
  find "$run/game" -name '*.part' >&2
  echo "crash lane: .part files left in the game folder" >&2
  failures=$(( failures + 1 ))
fi
# The killed runs' own staging folders (their interrupted downloads with them) went with the final run.
staging_left=$(find "$run/temp/norv-updater/staging" -mindepth 1 -type d | wc -l)
if (( staging_left != 0 )); then
  find "$run/temp/norv-updater/staging" -mindepth 1 >&2
  echo "crash lane: staging folders of killed runs left" >&2
  failures=$(( failures + 1 ))
fi
cache="$run/temp/norv-updater/cache/chunks"
cache_files=0 cache_bad=0 cache_parts=0
while read -r sum path; do
  name=$(basename "$path")
  if [[ $name == *.part ]]; then
    # A download file in the cache: only a copy from another volume is ever made there.
    cache_parts=$(( cache_parts + 1 ))
  elif [[ $sum != "$name" ]]; then
    echo "crash lane: cache file does not hash to its name: $path" >&2
    cache_bad=$(( cache_bad + 1 ))
  else
    cache_files=$(( cache_files + 1 ))
  fi
done < <(find "$cache" -type f -print0 | xargs -0 -r sha256sum)
(( cache_bad == 0 )) || failures=$(( failures + 1 ))
extra=$(( $(find "$run/game" -type f | wc -l) - $(find "$run/source" -type f | wc -l) ))

stop_server
cat <<REPORT
crash lane: seed $seed, $file_count files / $total_mb MB at first, $version releases, first install ${install_ms} ms
crash lane: $rounds rounds, $runs runs killed at random: $killed_early during the manifest and scan, $killed_self while making a new updater build ($self_rounds releases carried one), $killed_prefetch during prefetch, $killed_rebuild during rebuild, $killed_before_swap between the last rebuild and the swap's end, $killed_swapped after the swap, $finished_first finished before the kill
crash lane: final check: $(find "$run/source" -type f | wc -l) release files compared, $failures failures; $parts_in_game .part files in the game folder; $staging_left staging folders left; $cache_files cache files hash to their names, $cache_bad do not, $cache_parts download files in the cache; $extra files of older releases left in place; $(( $(date +%s) - lane_start )) s
REPORT
(( failures == 0 )) || exit 1
if [[ ${NORV_CRASH_KEEP:-0} != 1 ]]; then rm -rf "$run"; fi
