#!/usr/bin/env bash
# End to end over HTTPS: nginx on 127.0.0.1 with a throwaway CA, a release signed with a key made by
# openssl (not by norv-release):
#   - the Linux updater, built to trust the CA, installs it byte for byte;
#   - it refuses a certificate for another name, an expired one and one from another authority, each
#     with its reason, and a server that offers only TLS 1.1 even where the system's OpenSSL
#     configuration would allow it;
#   - the Windows HTTP client (platform_test.exe under Wine, the CA among the roots Wine reads from
#     this system, in a mount namespace of its own) gets the file from the good server, and names the
#     reason for each refusal: another name, expired, untrusted authority, TLS 1.1 only;
#   - the README's nginx site, as written there, serves later releases at its root and under two
#     paths: objects are cached for good, documents asked again, hidden files refused, and the
#     updater updates through it.
# One port, NORV_TLS_PORT; nginx is started once per server certificate, and once for the site.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
port=${NORV_TLS_PORT:-18443}
jobs=${NORV_JOBS:-$(nproc)}
work="$root/build/tls-e2e"
win_build=build/windows
rm -rf "$work/run"
mkdir -p "$work/run"/{pki,repo,game,temp,nginx,source/data} "$work/run/pki/ca/newcerts"
chmod 755 "$work" "$work/run" "$work/run/repo"
run="$work/run"
pki="$run/pki"

# Throwaway CAs (the build trusts the first), and server certificates for 127.0.0.1 and localhost
# (Wine matches names, not addresses), for another name, from the other CA, and one that expired.
for ca in ca other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=NORV test $ca" \
    -keyout "$pki/$ca.key" -out "$pki/$ca.pem" 2>/dev/null
done
request() {  # name, subjectAltName
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$pki/$1.key" -out "$pki/$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\n' "$2" >"$pki/$1.ext"
}
issue() {  # name, subjectAltName, CA
  request "$1" "$2"
  openssl x509 -req -in "$pki/$1.csr" -CA "$pki/$3.pem" -CAkey "$pki/$3.key" -CAcreateserial \
    -days 2 -extfile "$pki/$1.ext" -out "$pki/$1.pem" 2>/dev/null
}
issue loopback "IP:127.0.0.1,DNS:localhost" ca
issue wrong "DNS:wrong.example" ca
issue untrusted "IP:127.0.0.1,DNS:localhost" other
# Valid for January 2024 only: openssl ca takes explicit dates.
request expired "IP:127.0.0.1,DNS:localhost"
: >"$pki/ca/index.txt"
echo 01 >"$pki/ca/serial"
cat >"$pki/ca/ca.cnf" <<CNF
[ca]
default_ca = d
[d]
dir = $pki/ca
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
serial = \$dir/serial
default_md = sha256
policy = p
[p]
commonName = supplied
CNF
openssl ca -batch -config "$pki/ca/ca.cnf" -cert "$pki/ca.pem" -keyfile "$pki/ca.key" -in "$pki/expired.csr" \
  -out "$pki/expired.pem" -startdate 20240101000000Z -enddate 20240201000000Z -extfile "$pki/expired.ext" \
  -notext >/dev/null 2>&1

# A system OpenSSL configuration that allows TLS 1.0 and old ciphers, as some machines have it.
cat >"$pki/permissive.cnf" <<'CNF'
openssl_conf = init
[init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = sys
[sys]
MinProtocol = TLSv1
CipherString = DEFAULT@SECLEVEL=0
CNF

# A signing key made by openssl, its public half in the form the build takes.
openssl genpkey -algorithm ed25519 -out "$pki/signing.pem"
pubkey=$(openssl pkey -in "$pki/signing.pem" -pubout -outform DER | tail -c 32 | base64)

# The updater as a publisher would build it for this server.
cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORV_BUILD_TESTS=OFF \
  -DNORV_BASE_URL="https://127.0.0.1:$port" -DNORV_PUBLIC_KEY="$pubkey" -DNORV_UPDATER_VERSION=1.1.0 \
  -DNORV_CA_BUNDLE="$pki/ca.pem" >/dev/null
cmake --build "$work/build" -j"$jobs" --target norv-updater norv-release >/dev/null

head -c $((3 << 20)) /dev/urandom >"$run/source/data/level.pak"
printf 'über\n' >"$run/source/données.txt"
"$work/build/tools/release/norv-release" publish --key "$pki/signing.pem" --source "$run/source" \
  --repo "$run/repo" --version 7.0.0 >/dev/null
chmod -R a+rX "$run/repo"

start_nginx() {  # certificate name, extra server directives
  cat >"$run/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $run/nginx/nginx.pid;
error_log $run/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $run/nginx/access.log;
  client_body_temp_path $run/nginx; proxy_temp_path $run/nginx; fastcgi_temp_path $run/nginx;
  uwsgi_temp_path $run/nginx; scgi_temp_path $run/nginx;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $pki/$1.pem;
    ssl_certificate_key $pki/$1.key;
    ${2:-}
    root $run/repo;
  }
}
CONF
  nginx -c "$run/nginx/nginx.conf" -p "$run/nginx"
  for _ in $(seq 50); do [[ -s $run/nginx/nginx.pid ]] && break; sleep 0.1; done
}
stop_nginx() {
  if [[ -s $run/nginx/nginx.pid ]]; then
    local pid
    pid=$(cat "$run/nginx/nginx.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$run/nginx/nginx.pid"
  fi
}
trap stop_nginx EXIT

updater() { (cd "$run/game" && TMPDIR="$run/temp" "$work/build/norv-updater" </dev/null); }

# The Windows client trusts what Wine reads from this system's bundle: in a mount namespace of its
# own, the bundle with the throwaway CA added is put over it for Wine alone.
system_bundle=/etc/ssl/certs/ca-certificates.crt
windows=yes
if [[ ! -f $system_bundle ]] || ! unshare -m true 2>/dev/null; then
  windows=no
  echo "tls lane: the Windows client's checks are skipped: no $system_bundle or no mount namespace (unshare -m)" >&2
else
  cmake --build --preset windows -j"$jobs" --target platform_test >/dev/null
  cat "$system_bundle" "$pki/ca.pem" >"$pki/bundle-with-ca.pem"
fi
windows_client() {  # expected outcome
  [[ $windows == yes ]] || return 0
  local out
  if ! out=$(NORV_TEST_TLS_URL="https://localhost:$port/index.json" NORV_TEST_TLS_EXPECT="$1" \
      WINE_RUN_PREFIX="$root/$win_build/wineprefix" unshare -m sh -c \
      'mount --bind "$1" "$2" && exec "$3" "$4" --gtest_filter=WinHttpTls.*' sh "$pki/bundle-with-ca.pem" \
      "$system_bundle" "$root/scripts/wine-run" "$root/$win_build/src/platform/platform_test.exe" 2>&1); then
    echo "$out"
    echo "tls lane: the Windows client did not meet: $1" >&2
    exit 1
  fi
  grep -q "\[  PASSED  \] 1 test" <<<"$out" || { echo "$out"; echo "tls lane: the Windows check did not run" >&2; exit 1; }
}

start_nginx loopback
out=$(updater) || { echo "$out"; echo "tls lane: the update over HTTPS failed" >&2; exit 1; }
# The line after the prefetch names the requests that nginx answered (chunks, and packs of small ones).
requests=$(grep -c -E '"GET /(chunks|packs)/' "$run/nginx/access.log" || true)
if ! grep -q -E "^Downloaded [0-9.]+ (B|KiB|MiB) in $requests requests?\$" <<<"$out"; then
  echo "$out"; echo "tls lane: no download line naming $requests requests" >&2; exit 1
fi
out=$(grep -v '^Downloaded ' <<<"$out")
expected="NORV Updater (zero-config / slim + self-update)
Base : https://127.0.0.1:$port
Temp : $run/temp/norv-updater

Using manifest: manifest-7.0.0.json
Remote game version: 7.0.0
Prefetch chunks: $(find "$run/repo/chunks" -type f | wc -l)
update: data/level.pak
update: données.txt
Update done ✓"
if [[ "$out" != "$expected" ]]; then
  diff <(echo "$expected") <(echo "$out") || true
  echo "tls lane: unexpected transcript" >&2
  exit 1
fi
diff -r "$run/source" "$run/game"
"$work/build/tools/release/norv-release" verify --repo "$run/repo" --pubkey "$pubkey" >/dev/null
windows_client ok
stop_nginx

# Each refusal: the server's certificate and directives, what the Linux build's message holds (from
# OpenSSL), and what the Windows client says.
refusals=(
  "wrong||no alternative certificate subject name matches target host name|The server's certificate is for another name than the server's."
  "expired||certificate has expired|The server's certificate has expired or is not valid yet."
  "untrusted||unable to get local issuer certificate|The server's certificate is not issued by an authority this system trusts."
  "loopback|ssl_protocols TLSv1.1; ssl_ciphers DEFAULT:@SECLEVEL=0;|alert protocol version|The server offers only TLS versions older than 1.2, which are refused."
)
for refusal in "${refusals[@]}"; do
  IFS='|' read -r cert directives linux_reason windows_reason <<<"$refusal"
  start_nginx "$cert" "$directives"
  set +e
  out=$(OPENSSL_CONF="$pki/permissive.cnf" updater)
  code=$?
  set -e
  if [[ $code -ne 1 || "$out" != *"Update failed: get index.json failed: "*"$linux_reason"*"fallback manifest.json failed: "* ||
        "$out" != *"Press Enter to exit..." ]]; then
    echo "$out"
    echo "tls lane: the Linux build did not refuse $cert${directives:+ ($directives)} with: $linux_reason (exit $code)" >&2
    exit 1
  fi
  windows_client "$windows_reason"
  stop_nginx
  echo "tls lane: refused: $cert${directives:+ ($directives)}"
done

# ---- The README's nginx site as a studio copies it. The next releases (a changed level, small files
# that travel in packs, text that travels compressed, patches) are served at the site's root, under /mygame/linux/ and
# under /packs/mygame/, a path that holds one of the object folders' names: every kind of file gets
# its Cache-Control, hidden files are refused, and the updater updates through the site.
fail() {
  echo "tls lane: $*" >&2
  exit 1
}
site=$(awk '/^```nginx$/ { on = 1; next } on && /^```$/ { exit } on { print }' README.md)
# A line of the README's site for this run's: it must be there once as the README writes it.
adapt() {
  (($(grep -cxF -- "$1" <<<"$site" || true) == 1)) || fail "the README's nginx site has no line: $1"
  site=${site/"$1"/"$2"}
}
adapt "    listen 443 ssl;" "    listen 127.0.0.1:$port ssl;"
adapt "    ssl_certificate     /etc/ssl/updates.crt;" "    ssl_certificate     $pki/loopback.pem;"
adapt "    ssl_certificate_key /etc/ssl/updates.key;" "    ssl_certificate_key $pki/loopback.key;"
adapt "    root /srv/releases;" "    root $run/site;"

printf 'level 7.1' | dd of="$run/source/data/level.pak" bs=1 seek=$((3 << 19)) conv=notrunc status=none
for i in $(seq 12); do printf 'script %d of 7.1.0\n' "$i" >"$run/source/data/s$i.lua"; done
seq 3000 >"$run/source/notes.txt"
"$work/build/tools/release/norv-release" publish --key "$pki/signing.pem" --source "$run/source" \
  --repo "$run/repo" --version 7.1.0 >/dev/null
# A small change after it, so that its compact manifest also travels as a patch.
sed -i 's/^1500$/fifteen hundred/' "$run/source/notes.txt"
"$work/build/tools/release/norv-release" publish --key "$pki/signing.pem" --source "$run/source" \
  --repo "$run/repo" --version 7.2.0 >/dev/null
mkdir -p "$run/site/mygame"
cp -al "$run/repo/." "$run/site/"
cp -al "$run/repo" "$run/site/mygame/linux"
cp -al "$run/repo" "$run/site/packs/mygame"
# What a publish in progress leaves beside an object.
for dir in "$run/site" "$run/site/mygame/linux" "$run/site/packs/mygame"; do : >"$dir/chunks/.chunk.tmp-1-1"; done
chmod -R a+rX "$run/site"
cat >"$run/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $run/nginx/nginx.pid;
error_log $run/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $run/nginx/access.log;
  client_body_temp_path $run/nginx; proxy_temp_path $run/nginx; fastcgi_temp_path $run/nginx;
  uwsgi_temp_path $run/nginx; scgi_temp_path $run/nginx;
$site
}
CONF
nginx -c "$run/nginx/nginx.conf" -p "$run/nginx"
for _ in $(seq 50); do [[ -s $run/nginx/nginx.pid ]] && break; sleep 0.1; done

out=$(updater) || { echo "$out"; fail "the update through the README's site failed"; }
grep -q "^Remote game version: 7.2.0$" <<<"$out" || { echo "$out"; fail "no update to 7.2.0 through the README's site"; }
diff -r "$run/source" "$run/game"

# The status and Cache-Control of a path as the site answers it.
answer() {
  curl -sS --cacert "$pki/ca.pem" -o /dev/null -D - "https://127.0.0.1:$port$1" | tr -d '\r' |
    awk 'NR == 1 { status = $2 } tolower($1) == "cache-control:" { sub(/^[^:]*: */, ""); cc = $0 }
         END { print status " " cc }'
}
expect_answer() {  # path, what the site must answer
  local got
  got=$(answer "$1")
  [[ $got == "$2" ]] || fail "the README's site answers $1 with '$got', not '$2'"
}
repo=$run/repo
# One of each kind: a raw chunk, a compressed one, a pack, a patch; the documents.
first() { find "$repo/$1" -type f -regextype posix-extended -regex "$2" -printf '%P\n' | head -n1; }
objects=("chunks/$(first chunks '.*/[0-9a-f]{64}')" "chunks/$(first chunks '.*/[0-9a-f]{64}\.zst')"
  "packs/$(first packs '.*/[0-9a-f]{64}')" "patches/$(first patches '.*/[0-9a-f]{64}\.from-[0-9a-f]{64}\.zst')")
documents=(index.json manifest.json manifest.sig manifest-7.2.0.json manifest-7.2.0.sig manifest-7.2.0.zst
  "$(cd "$repo" && find . -maxdepth 1 -name 'manifest-7.2.0.from-*.zst' -printf '%P\n' | head -n1)")
for file in "${objects[@]}" "${documents[@]}"; do
  [[ $file != */ && -n $file && -f $repo/$file ]] || fail "releases 7.1.0 and 7.2.0 lack a kind of file: ${objects[*]} ${documents[*]}"
done
for prefix in "" /mygame/linux /packs/mygame; do
  for object in "${objects[@]}"; do expect_answer "$prefix/$object" "200 public, max-age=31536000, immutable"; done
  for document in "${documents[@]}"; do expect_answer "$prefix/$document" "200 no-cache"; done
  expect_answer "$prefix/.norv-release.lock" "403 "
  expect_answer "$prefix/chunks/.chunk.tmp-1-1" "403 "
done
stop_nginx
echo "tls lane: the README's nginx site caches objects for good and asks again for documents, at the root and under a path"
echo "tls lane: HTTPS install verified; other name, expired, untrusted and TLS 1.1 refused with their reasons"
