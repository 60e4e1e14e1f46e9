#!/usr/bin/env bash
# The README's release flow as a studio follows it, from a fresh clone: the shell blocks of "A
# release, step by step" run as they are written and in their order, only step 0's settings pointed
# at the folders of this run and a local server, and step 5's port at NORV_README_FLOW_PORT. Between
# the steps, players do what the README tells them: the Linux updater and the Windows one (under
# Wine) install the game from an empty folder, update it to two later releases, and run once more
# after the prune. Steps 3, 4 and 6 run without the shell variables of the steps before them but
# step 0's (as in a new shell), and the Windows updater is signed by the README's own recipe
# ("Signing the Windows executable", with a throwaway certificate authority and a time-stamp server
# of this run) before step 4 publishes it. The lane fails when a block fails, when the README's
# blocks are not the ones this lane knows how to drive, or when a player's game differs from the
# release.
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
tsa=""
cleanup() {
  if [[ -n $server ]]; then
    # The step runs in a subshell of ours; the server is its child.
    for pid in $(pgrep -P "$server" || true) "$server"; do kill "$pid" 2>/dev/null || true; done
    wait "$server" 2>/dev/null || true
  fi
  if [[ -n $tsa ]]; then
    kill "$tsa" 2>/dev/null || true
    wait "$tsa" 2>/dev/null || true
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

# The signing recipe: the block of "Signing the Windows executable" that runs osslsigncode. Its
# settings are this run's; what it signs must be what step 4 publishes, as written.
awk '
  /^### Signing the Windows executable/ { on = 1; next }
  on && !inside && /^#/ { exit }
  on && /^```sh$/ { inside = 1; block = ""; next }
  on && inside && /^```$/ { inside = 0; if (block ~ /osslsigncode sign/) { printf "%s", block; exit } next }
  on && inside { block = block $0 "\n" }
' "$studio/README.md" >"$work/steps/sign.sh"
[[ -s $work/steps/sign.sh ]] || fail "the README has no signing recipe that runs osslsigncode sign"
grep -qx 'exe=build/release-windows/norv-updater.exe *#.*' "$work/steps/sign.sh" ||
  fail "the signing recipe does not sign build/release-windows/norv-updater.exe, which step 4 publishes"
grep -q -- '--updater-exe build/release-windows/norv-updater.exe' "$work/steps/step4.sh" ||
  fail "step 4 does not publish build/release-windows/norv-updater.exe"
# Its settings, as step 0's, are this run's (sign_updater below sets them).
for name in cert certpass timestamp; do
  grep -q "^$name=" "$work/steps/sign.sh" || fail "the signing recipe no longer sets $name"
  sed -i "s|^$name=.*|$name=\"\$signing_$name\"|" "$work/steps/sign.sh"
done

{
  for ((i = 0; i < steps; i++)); do
    echo "step$i() {"
    cat "$work/steps/step$i.sh"
    echo "}"
  done
  echo "sign() {"
  cat "$work/steps/sign.sh"
  echo "}"
} >"$work/steps.sh"
cd "$studio"
# shellcheck source=/dev/null
source "$work/steps.sh"
say() { printf '\n==== readme_flow: %s\n' "$*"; }

# ---- The signing recipe, with a throwaway certificate authority: a code signing certificate in a
# .pfx under a password kept in a file, and a time-stamp server on loopback (openssl ts behind a few
# lines of Perl). osslsigncode verifies against the system's bundle, so the recipe runs in a mount
# namespace of its own where the bundle has the authority added.
signed=no
sign_updater() {
  local bundle=/etc/ssl/certs/ca-certificates.crt pki=$work/pki
  if [[ ! -f $bundle ]] || ! unshare -m true 2>/dev/null; then
    echo "readme_flow: the signing recipe is skipped: no $bundle or no mount namespace (unshare -m)" >&2
    return 0
  fi
  mkdir -p "$pki"
  openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" \
    -subj "/CN=NORV test studio authority" -addext "basicConstraints=critical,CA:true" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  local name usage
  for name in code tsa; do
    usage=codeSigning
    [[ $name == tsa ]] && usage=critical,timeStamping
    openssl req -newkey rsa:2048 -nodes -keyout "$pki/$name.key" -out "$pki/$name.csr" -subj "/CN=NORV test $name" 2>/dev/null
    printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$usage" >"$pki/$name.ext"
    openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
      -extfile "$pki/$name.ext" -out "$pki/$name.pem" 2>/dev/null
  done
  printf 'a studio password\n' >"$pki/studio.pass"
  openssl pkcs12 -export -in "$pki/code.pem" -inkey "$pki/code.key" -certfile "$pki/ca.pem" \
    -passout "file:$pki/studio.pass" -out "$pki/studio.pfx"
  echo 01 >"$pki/tsaserial"
  cat >"$pki/tsa.cnf" <<CNF
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = $pki/tsaserial
signer_cert = $pki/tsa.pem
certs = $pki/ca.pem
signer_key = $pki/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
CNF
  cat >"$pki/tsa.pl" <<'PERL'
# An RFC 3161 time-stamp server on a free loopback port (printed first): each POST body is a query
# that openssl ts answers.
use strict; use warnings; use IO::Socket::INET;
my ($config) = @ARGV;
my $server = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 5, ReuseAddr => 1)
  or die "tsa: $!";
$| = 1;
print $server->sockport(), "\n";
while (my $client = $server->accept) {
  binmode $client;
  my $length = 0;
  while (defined(my $line = <$client>)) {
    last if $line =~ /^\r?\n$/;
    $length = $1 if $line =~ /^Content-Length:\s*(\d+)/i;
  }
  my $query = '';
  read($client, $query, $length);
  open(my $q, '>:raw', "$config.tsq") or die "tsa: $!";
  print $q $query;
  close $q;
  system('openssl', 'ts', '-reply', '-config', $config, '-queryfile', "$config.tsq", '-out', "$config.tsr") == 0
    or die "tsa: openssl ts failed";
  open(my $r, '<:raw', "$config.tsr") or die "tsa: $!";
  my $reply = do { local $/; <$r> };
  close $r;
  print $client "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: " .
    length($reply) . "\r\nConnection: close\r\n\r\n" . $reply;
  close $client;
}
PERL
  perl "$pki/tsa.pl" "$pki/tsa.cnf" >"$pki/tsa.port" 2>"$pki/tsa.log" &
  tsa=$!
  for _ in $(seq 50); do [[ -s $pki/tsa.port ]] && break; sleep 0.1; done
  [[ -s $pki/tsa.port ]] || fail "the time-stamp server did not start: $(cat "$pki/tsa.log")"
  cat "$bundle" "$pki/ca.pem" >"$pki/bundle-with-ca.pem"
  export signing_cert=$pki/studio.pfx signing_certpass=$pki/studio.pass
  export signing_timestamp=http://127.0.0.1:$(head -n1 "$pki/tsa.port")
  unshare -m bash -euo pipefail -c 'mount --bind "$1" "$2"; cd "$3"; source "$4"; sign' sh "$pki/bundle-with-ca.pem" \
    "$bundle" "$studio" "$work/steps.sh" || fail "the signing recipe failed"
  kill "$tsa"
  wait "$tsa" 2>/dev/null || true
  tsa=""
  signed=yes
}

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
# As in a new shell: step 3 finds the key itself.
unset key
say "step 3: the updaters"
step3
key=$(build/release-linux/tools/release/norv-release pubkey --key "$work/keys/release-key.pem")
for build in release-linux release-windows; do
  grep -qx "NORV_PUBLIC_KEY:STRING=$key" "build/$build/CMakeCache.txt" || fail "step 3 did not build $build with the key"
done
grep -qaF "My Game is up to date." build/release-windows/norv-updater.exe ||
  fail "the Windows updater does not carry the success text of step 3"
# Release builds ship without debug information.
! x86_64-w64-mingw32-objdump -h build/release-windows/norv-updater.exe | grep -q '\.debug' ||
  fail "the Windows updater carries debug information"
! readelf -S build/release-linux/norv-updater | grep -q '\.debug' || fail "the Linux updater carries debug information"
say "the signing recipe"
unsigned=$(sha256sum build/release-windows/norv-updater.exe | cut -d' ' -f1)
sign_updater
say "step 4: release $version"
(unset key && step4) | tee "$work/publish.log"
grep -q "updater: norv-updater.exe is a Windows x86-64 program" "$work/publish.log" ||
  fail "publish did not say the Windows updater's system"
grep -q "updater: norv-updater is a Linux x86-64 program" "$work/publish.log" ||
  fail "publish did not say the Linux updater's system"
# What the Windows players get is the signed build.
self=$(build/release-linux/tools/release/norv-release verify --repo "$work/releases/windows" --pubkey "$key" >/dev/null &&
  sed -n 's/.*"self": *{[^}]*"sha256": *"\([0-9a-f]*\)".*/\1/p' <(tr -d '\n' <"$work/releases/windows/manifest-1.0.0.json"))
[[ $self == "$(sha256sum build/release-windows/norv-updater.exe | cut -d' ' -f1)" ]] ||
  fail "release 1.0.0 does not carry the Windows updater as it was signed"
[[ $signed == no || $self != "$unsigned" ]] || fail "release 1.0.0 carries the Windows updater unsigned"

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
  (unset key && step4)
  for system in linux windows; do
    say "the $system player updates to $version"
    player "$system" "$version"
  done
done

# ---- 6: prune; the players' next run finds everything it needs.
say "step 6: prune"
(unset key && step6) | tee "$work/prune.log"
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
