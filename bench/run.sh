#!/usr/bin/env bash
# Runs the benchmarks by hand (never in CI): builds the two updater variants (plain HTTP and HTTPS
# with a throwaway CA) in build/bench and build/bench-https, then (a) no-op run vs sha256sum,
# (b) cold install vs curl --parallel + cat, (c) incremental update vs casync, (d) peak memory,
# (e) the incremental update of a few large files with the cache gone (256 MiB in 4 files, 5%
# changed in 32 places), (f) cold install of many small files vs tar -x + sync, (g) rebuild with the
# temporary folder on another volume than the game, (h) many small files over a 50 ms round trip
# (a delay proxy of our own) against one archive, (i) bytes on the wire for updates of public
# software (npm packages, a Debian game data package: fetched, cached in build/bench-data/wire) beside
# casync, rsync and zstd --patch-from, (j) the download cap (--limit-rate) kept within 10% against
# nginx on loopback. BENCH_BEFORE=<revision> times an updater built from it beside this one.
# Generated data lives in build/bench-data; large files are removed as each benchmark ends. The
# report of this run is written to build/bench-data/report.md, ready to head bench/RESULTS.md.
#   bench/run.sh            all ten         bench/run.sh a c    only those
#   bench/run.sh disk       the disk an install and an update take, and the work folder after them
# Settings (environment): BENCH_RUNS (5), and the sizes named at the top of each script.
# Servers: nginx on 127.0.0.1 ports 18610 (HTTP) and 18611 (HTTPS), the delay proxy on 18612, stopped
# on exit (BENCH_HTTP_PORT, BENCH_HTTPS_PORT; (i) runs its rsync daemon over a pipe, on no port).
source "$(dirname "$0")/lib.sh"
"$root/scripts/install-deps" --bench
which=("$@")
((${#which[@]})) || which=(a b c d e f g h i j)

build_all
: >"$report"
note "## $(date -u +%Y-%m-%d) — commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- src || echo ' + uncommitted changes in src')"
note ""
machine_info
note "- Command: \`BENCH_RUNS=$runs bench/run.sh ${which[*]}\`; load average at start $(loadavg)"
start=$SECONDS
for w in "${which[@]}"; do
  case $w in
    a) "$root/bench/noop.sh" ;;
    b) "$root/bench/cold_install.sh" ;;
    c) "$root/bench/incremental.sh" ;;
    d) "$root/bench/memory.sh" ;;
    e) INCR_NAME=incr-cold INCR_LABEL='(e)' INCR_MIB=${COLD5_MIB:-256} INCR_FILES=4 INCR_EDITED_FILES=4 \
      INCR_EDITS_PER_FILE=8 "$root/bench/incremental.sh" ;;
    f) "$root/bench/small_files.sh" ;;
    g) "$root/bench/cross_volume.sh" ;;
    h) "$root/bench/small_files_rtt.sh" ;;
    i) "$root/bench/wire.sh" ;;
    j) "$root/bench/limit_rate.sh" ;;
    disk) "$root/bench/disk.sh" ;;
    *) echo "unknown benchmark $w (a to j)" >&2; exit 2 ;;
  esac
done
note ""
note "Whole run: $((SECONDS - start)) s."
cat "$report"
