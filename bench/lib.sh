# Shared by the benchmark scripts: settings, builds, data, the loopback nginx, timing and reporting.
# Sourced, not run. Every size comes from an environment variable so a run can be made smaller.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=${BENCH_DATA:-$root/build/bench-data}
runs=${BENCH_RUNS:-5}
http_port=${BENCH_HTTP_PORT:-18610}
https_port=${BENCH_HTTPS_PORT:-18611}
# The loopback ports that the bench build's end-to-end tests would use (they are not run here).
e2e_port=${BENCH_E2E_PORT:-18650}
wine_e2e_port=${BENCH_WINE_E2E_PORT:-18651}
build_http=$root/build/bench
build_https=$root/build/bench-https
updater_http=$build_http/norv-updater
updater_https=$build_https/norv-updater
release=$build_http/tools/release/norv-release
nbench=$build_http/norv-bench
# BENCH_BEFORE=<git revision>: an updater built from that revision (plain HTTP, same port) is timed
# beside this one in (a), (c), (e) and (f), for before/after figures measured in one run; (i) also
# publishes with that revision's norv-release, since a release's form may differ between the two.
before_rev=${BENCH_BEFORE:-}
build_before=$root/build/bench-before
updater_before=
release_before=
key=$root/demo/demo-key.pem
pubkey=$(cat "$root/demo/demo-key.pub")
report=${BENCH_REPORT:-$data/report.md}
mkdir -p "$data"

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
note() { printf '%s\n' "$*" >>"$report"; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# The updater as players get it: HTTP, its cache bounded (the default), for the benchmarks of the
# disk and of a big game's first install. $updater_bounded once built.
build_dir_bounded=$root/build/bench-bounded
updater_bounded=$build_dir_bounded/norv-updater
build_bounded() {
  if [[ ! -f $build_dir_bounded/build.ninja ]]; then
    cmake -S "$root" -B "$build_dir_bounded" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORV_BUILD_TESTS=OFF \
      -DNORV_BUILD_TOOLS=OFF -DNORV_BASE_URL="http://127.0.0.1:$http_port" -DNORV_CHUNK_CACHE=bounded >/dev/null
  fi
  cmake --build "$build_dir_bounded" -j2 --target norv-updater >/dev/null
}

# Both updater builds (plain HTTP and HTTPS with the throwaway CA) plus norv-release and norv-bench.
# They keep every chunk in their cache: the warm-cache benchmarks start from what an install left.
build_all() {
  make_pki
  if [[ ! -f $build_http/build.ninja ]]; then
    cmake -S "$root" -B "$build_http" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORV_BUILD_BENCH=ON \
      -DNORV_BASE_URL="http://127.0.0.1:$http_port" -DNORV_E2E_PORT="$e2e_port" \
      -DNORV_WINE_E2E_PORT="$wine_e2e_port" -DNORV_CHUNK_CACHE=keep >/dev/null
  fi
  cmake --build "$build_http" -j2 --target norv-updater norv-release norv-bench norv-delay-proxy >/dev/null
  if [[ ! -f $build_https/build.ninja ]]; then
    cmake -S "$root" -B "$build_https" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORV_BUILD_TESTS=OFF \
      -DNORV_BUILD_TOOLS=OFF -DNORV_BASE_URL="https://127.0.0.1:$https_port" \
      -DNORV_CA_BUNDLE="$data/pki/ca.pem" -DNORV_CHUNK_CACHE=keep >/dev/null
  fi
  cmake --build "$build_https" -j2 --target norv-updater >/dev/null
  if [[ -n $before_rev ]]; then
    # From the revision's files alone (git archive): no checkout of this repository is touched.
    local rev
    rev=$(git -C "$root" rev-parse --short "$before_rev")
    if [[ ! -f $build_before/rev-$rev-$http_port ]]; then
      rm -rf "$build_before"
      mkdir -p "$build_before/src"
      git -C "$root" archive "$rev" | tar -x -C "$build_before/src"
      cmake -S "$build_before/src" -B "$build_before/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DNORV_BUILD_TESTS=OFF -DNORV_BUILD_TOOLS=ON -DNORV_BASE_URL="http://127.0.0.1:$http_port" >/dev/null
      touch "$build_before/rev-$rev-$http_port"
    fi
    cmake --build "$build_before/build" -j2 --target norv-updater norv-release >/dev/null
  fi
}
if [[ -n $before_rev ]]; then
  updater_before=$build_before/build/norv-updater
  release_before=$build_before/build/tools/release/norv-release
  before_name="norv-updater $(git -C "$root" rev-parse --short "$before_rev") (before)"
fi

# A throwaway CA and a certificate for 127.0.0.1; kept between runs (the HTTPS build names the CA file).
make_pki() {
  local p=$data/pki
  [[ -s $p/ca.pem && -s $p/server.pem ]] && return
  mkdir -p "$p"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=NORV bench CA" \
    -keyout "$p/ca.key" -out "$p/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$p/server.key" -out "$p/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$p/server.ext"
  openssl x509 -req -in "$p/server.csr" -CA "$p/ca.pem" -CAkey "$p/ca.key" -CAcreateserial -days 30 \
    -extfile "$p/server.ext" -out "$p/server.pem" 2>/dev/null
}

# gen_file PATH BYTES SEED: incompressible, reproducible bytes (AES-CTR keystream), fast to make.
gen_file() {
  mkdir -p "$(dirname "$1")"
  local k
  k=$(printf '%s' "$3" | sha256sum | cut -c1-32)
  head -c "$2" < <(openssl enc -aes-128-ctr -K "$k" -iv 00000000000000000000000000000000 -nosalt \
    </dev/zero 2>/dev/null) >"$1"
}

# gen_tree DIR TOTAL_MIB FILES SEED: FILES files of uneven sizes adding up to TOTAL_MIB.
gen_tree() {
  local dir=$1 total=$(($2 << 20)) n=$3 seed=$4 i size left weight sum=0
  local -a w
  for ((i = 0; i < n; i++)); do
    w[i]=$(((i * 7919 + 13) % 97 + 4)) # sizes differ up to 25x
    sum=$((sum + w[i]))
  done
  left=$total
  for ((i = 0; i < n; i++)); do
    if ((i == n - 1)); then size=$left; else size=$((total / sum * w[i])); fi
    left=$((left - size))
    gen_file "$dir/data/d$((i % 8))/file$(printf %04d "$i").pak" "$size" "$seed-$i"
  done
}

# publish_once DIR MIB FILES NAME: a generated tree in DIR/src published as 1.0.0 into DIR/repo,
# made again only when the sizes change (a stamp in DIR says which were made).
publish_once() {
  local dir=$1 mib=$2 files=$3 name=$4
  [[ -f $dir/ready-$mib-$files ]] && return 0
  log "$name: generating $mib MiB in $files files and publishing"
  rm -rf "$dir"
  gen_tree "$dir/src" "$mib" "$files" "$name"
  "$release" publish --key "$key" --source "$dir/src" --repo "$dir/repo" --version 1.0.0 \
    --created-at 2026-01-01T00:00:00Z >/dev/null
  touch "$dir/ready-$mib-$files"
}

# nginx on 127.0.0.1 serving one folder over HTTP and HTTPS; stopped by the EXIT trap.
nginx_dir=$data/nginx
nginx_start() { # ROOT
  nginx_stop
  mkdir -p "$nginx_dir"
  chmod a+rX "$1"
  : >"$nginx_dir/access.log"
  cat >"$nginx_dir/nginx.conf" <<CONF
worker_processes auto;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
$( ((EUID == 0)) && echo "user root;")
events { worker_connections 256; }
http {
  log_format sent '\$body_bytes_sent \$status \$request_uri \$bytes_sent \$msec \$request_time';
  access_log $nginx_dir/access.log sent;
  client_body_temp_path $nginx_dir; proxy_temp_path $nginx_dir; fastcgi_temp_path $nginx_dir;
  uwsgi_temp_path $nginx_dir; scgi_temp_path $nginx_dir;
  sendfile on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $data/pki/server.pem;
    ssl_certificate_key $data/pki/server.key;
    root $1;
  }
}
CONF
  nginx -c "$nginx_dir/nginx.conf" -p "$nginx_dir"
  for _ in $(seq 50); do [[ -s $nginx_dir/nginx.pid ]] && break; sleep 0.1; done
  [[ -s $nginx_dir/nginx.pid ]] || { log "nginx did not start"; exit 1; }
}
nginx_stop() {
  [[ -s $nginx_dir/nginx.pid ]] || return 0
  local pid
  pid=$(cat "$nginx_dir/nginx.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$nginx_dir/nginx.pid"
}
nginx_reset_log() { : >"$nginx_dir/access.log"; }
# Bytes of response bodies sent since the last reset (nginx writes its log line as each answer ends).
nginx_bytes() { awk '{s += $1} END {printf "%.0f\n", s}' "$nginx_dir/access.log"; }
# The same with each answer's status line and headers: all that the server put on the wire.
nginx_wire_bytes() { awk '{s += $4} END {printf "%.0f\n", s}' "$nginx_dir/access.log"; }
nginx_requests() { wc -l <"$nginx_dir/access.log"; }
# wire_cost RESET COMMAND: runs the reset, then the command once with a fresh access log, and prints
# the bytes nginx sent and the number of requests ("BYTES REQUESTS"). Fails when either step fails.
wire_cost() {
  eval "$1" || return
  nginx_reset_log
  (eval "$2") >/dev/null || return
  sleep 0.2  # nginx writes the last log line after the client is gone
  echo "$(nginx_bytes) $(nginx_requests)"
}
trap nginx_stop EXIT

# hf NAME [hyperfine options and commands...]: hyperfine with our run count; CSV kept as NAME.csv.
hf() {
  local name=$1
  shift
  hyperfine --style basic -r "$runs" --export-csv "$data/$name.csv" "$@" >&2
}
# Median wall seconds of the Nth command (1-based) of a hyperfine CSV.
median_of() { awk -F, -v n="$2" 'NR == n + 1 {printf "%.3f\n", $4}' "$data/$1.csv"; }
min_of() { awk -F, -v n="$2" 'NR == n + 1 {printf "%.3f\n", $7}' "$data/$1.csv"; }
max_of() { awk -F, -v n="$2" 'NR == n + 1 {printf "%.3f\n", $8}' "$data/$1.csv"; }
# "median (min–max)" of the Nth command.
spread_of() { printf '%s s (%s–%s)' "$(median_of "$1" "$2")" "$(min_of "$1" "$2")" "$(max_of "$1" "$2")"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f\n", a / b}'; }
rate_mbs() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.0f\n", b / s / 1e6}'; }

# run_updater BINARY GAME TMP: one run as a player starts it, output kept in GAME.log.
run_updater() { (cd "$2" && TMPDIR=$3 "$1" </dev/null >"$2.log"); }

machine_info() {
  note "- Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) RAM; $(uname -sr)"
  note "- Tools: $(curl --version | head -1 | cut -d' ' -f1-2,5), $(nginx -v 2>&1 | cut -d' ' -f3), casync $(casync --version 2>/dev/null | head -1), $(hyperfine --version), $(sha256sum --version | head -1)"
}
