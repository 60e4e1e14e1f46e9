#!/usr/bin/env bash
# End to end over HTTPS: nginx on 127.0.0.1 with a throwaway CA that the updater build trusts,
# a release signed with a key made by openssl (not by norv-release), a fresh install verified byte
# for byte, and a server certificate for another name refused by the client.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
port=${NORV_TLS_PORT:-18443}
work="$root/build/tls-e2e"
rm -rf "$work/run"
mkdir -p "$work/run"/{pki,repo,game,temp,nginx,source/data}
chmod 755 "$work" "$work/run" "$work/run/repo"
run="$work/run"

# Throwaway CA, a server certificate for 127.0.0.1 and one for another name.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=NORV test CA" \
  -keyout "$run/pki/ca.key" -out "$run/pki/ca.pem" 2>/dev/null
issue() {  # name, subjectAltName
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$run/pki/$1.key" -out "$run/pki/$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\n' "$2" >"$run/pki/$1.ext"
  openssl x509 -req -in "$run/pki/$1.csr" -CA "$run/pki/ca.pem" -CAkey "$run/pki/ca.key" -CAcreateserial \
    -days 2 -extfile "$run/pki/$1.ext" -out "$run/pki/$1.pem" 2>/dev/null
}
issue loopback "IP:127.0.0.1,DNS:localhost"
issue wrong "DNS:wrong.example"

# A signing key made by openssl, its public half in the form the build takes.
openssl genpkey -algorithm ed25519 -out "$run/pki/signing.pem"
pubkey=$(openssl pkey -in "$run/pki/signing.pem" -pubout -outform DER | tail -c 32 | base64)

# The updater as a publisher would build it for this server.
cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORV_BUILD_TESTS=OFF \
  -DNORV_BASE_URL="https://127.0.0.1:$port" -DNORV_PUBLIC_KEY="$pubkey" -DNORV_UPDATER_VERSION=1.1.0 \
  -DNORV_CA_BUNDLE="$run/pki/ca.pem" >/dev/null
cmake --build "$work/build" -j"${NORV_JOBS:-2}" --target norv-updater norv-release >/dev/null

head -c $((3 << 20)) /dev/urandom >"$run/source/data/level.pak"
printf 'über\n' >"$run/source/données.txt"
"$work/build/tools/release/norv-release" publish --key "$run/pki/signing.pem" --source "$run/source" \
  --repo "$run/repo" --version 7.0.0 >/dev/null
chmod -R a+rX "$run/repo"

start_nginx() {  # certificate name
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
    ssl_certificate $run/pki/$1.pem;
    ssl_certificate_key $run/pki/$1.key;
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
stop_nginx

start_nginx wrong
set +e
out=$(updater)
code=$?
set -e
if [[ $code -ne 1 || "$out" != *"Update failed: get index.json failed: "*"fallback manifest.json failed: "* ||
      "$out" != *"Press Enter to exit..." ]]; then
  echo "$out"
  echo "tls lane: a certificate for another name was not refused as expected (exit $code)" >&2
  exit 1
fi
echo "$out" | grep -F "Update failed:"
echo "tls lane: HTTPS install verified; certificate for another name refused"
