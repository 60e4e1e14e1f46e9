#!/usr/bin/env bash
# End to end over HTTPS: nginx on 127.0.0.1 with a throwaway CA, a release signed with a key made by
# openssl (not by norv-release):
#   - the Linux updater, built to trust the CA, installs it byte for byte;
#   - it refuses a certificate for another name, an expired one and one from another authority, each
#     with its reason, and a server that offers only TLS 1.1 even where the system's OpenSSL
#     configuration would allow it;
#   - the Windows HTTP client (platform_test.exe under Wine, the CA among the roots Wine reads from
#     this system, in a mount namespace of its own) gets the file from the good server, and names the
#     reason for each refusal: another name, expired, untrusted authority, TLS 1.1 only.
# One port, NORV_TLS_PORT; nginx is started once per server certificate.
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
echo "tls lane: HTTPS install verified; other name, expired, untrusted and TLS 1.1 refused with their reasons"
