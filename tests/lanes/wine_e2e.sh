#!/usr/bin/env bash
# The Windows updater end to end under Wine: tests/wine_e2e_test (a native test with a loopback
# server) runs the Windows build's norv-updater-e2e.exe in game folders and checks its transcripts,
# a live file held open by another program, and the self-swap through cmd; and norv-release.exe
# (keygen, publish, verify, prune, serve) against the Linux updater and tool. Here the test must run:
# a missing Windows build is a failure, not a skip.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
jobs=${NORV_JOBS:-$(nproc)}
win_build=build/windows
native_build=build/wine-lane-linux

# Up to date with the sources (a no-op after scripts/test-windows).
[[ -f $win_build/build.ninja ]] || cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs" --target norv-updater-e2e hold_file timeout_standin norv-release
[[ -f $native_build/build.ninja ]] || cmake -S . -B "$native_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$native_build" -j"$jobs" --target wine_e2e_test

status=0
NORV_REQUIRE_WINE=1 timeout 600 "$native_build/tests/wine_e2e_test" || status=$?

# Leave no Wine programs of ours behind (the swap's cmd ends by itself once it has moved the file).
export WINEPREFIX=$root/$win_build/wineprefix
timeout 60 /usr/lib/wine/wineserver -w || /usr/lib/wine/wineserver -k || true
exit "$status"
