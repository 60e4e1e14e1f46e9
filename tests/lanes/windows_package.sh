#!/usr/bin/env bash
# The Windows executable as a studio ships it, read back with the MinGW tools and osslsigncode:
#   1. the updater of the Windows build carries its manifest (asInvoker, Windows 10/11, long paths,
#      per-monitor DPI, Common Controls 6) and its version information, and still runs under Wine;
#   2. a small program built with the same CMake functions and every setting they take (a version
#      with a suffix, an icon, a throwaway self-signed certificate made here with a password-protected
#      key): the numbers, strings, icon and signature read back, `osslsigncode verify` passes and
#      fails on a tampered copy, and the program runs under Wine, reading its own version.
# The self-update to a signed build is in the Wine end-to-end lane (tests/wine_e2e_self_update_test.cpp).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
jobs=${NORV_JOBS:-$(nproc)}
win_build=build/windows

fail() {
  echo "windows_package: $*" >&2
  exit 1
}
resources() { x86_64-w64-mingw32-windres -i "$1" -O rc; }
# expect NAME TEXT WANTED...: every wanted line part is in the text.
expect() {
  local name=$1 text=$2
  shift 2
  for want in "$@"; do
    grep -qF -- "$want" <<<"$text" || fail "$name lacks: $want"
  done
}
manifest=('level=""asInvoker""' 'uiAccess=""false""' '<supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""/>'
  '"">true</longPathAware>' '"">true/pm</dpiAware>' '"">PerMonitorV2, PerMonitor</dpiAwareness>'
  'name=""Microsoft.Windows.Common-Controls"" version=""6.0.0.0""' 'publicKeyToken=""6595b64144ccf1df""'
  '1 24 /* RT_MANIFEST */')

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- 1. The updater of the Windows build.
[[ -f $win_build/build.ninja ]] || cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs" --target norv-updater
version=$(sed -n 's/^NORV_UPDATER_VERSION:STRING=//p' "$win_build/CMakeCache.txt")
rc=$(resources "$win_build/norv-updater.exe")
expect norv-updater.exe "$rc" "${manifest[@]}" 'VALUE "ProductName", "NORV Updater"' \
  "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
  'VALUE "FileDescription", "NORV Updater: keeps the game up to date"' 'VALUE "OriginalFilename", "norv-updater.exe"'
# It starts and prints its banner; whatever the demo server it asks answers, it works in a folder of
# its own.
mkdir "$work/game"
out=$(cd "$work/game" && WINE_RUN_PREFIX=$root/$win_build/wineprefix "$root/scripts/wine-run" \
  "$root/$win_build/norv-updater.exe" </dev/null || true)
[[ $(head -n1 <<<"$out") == "NORV Updater (zero-config / slim + self-update)" ]] ||
  fail "norv-updater.exe did not run under Wine: $out"
echo "windows_package: norv-updater.exe carries its manifest and version $version and runs under Wine"

# ---- 2. Every setting, on a small program.
# A 1x1 icon of 32 bits a pixel: directory, entry, bitmap header, one pixel, its mask row.
printf '\x00\x00\x01\x00\x01\x00''\x01\x01\x00\x00\x01\x00\x20\x00\x30\x00\x00\x00\x16\x00\x00\x00' >"$work/check.ico"
printf '\x28\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01\x00\x20\x00''\x00\x00\x00\x00\x00\x00\x00\x00' >>"$work/check.ico"
printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00''\x00\x00\xff\xff''\x00\x00\x00\x00' >>"$work/check.ico"
# A throwaway code signing certificate, its key kept under a password in a file.
printf 'throwaway password\n' >"$work/pass"
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj "/CN=NORV Test Studio" -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkey -in "$work/key.pem" -aes256 -passout "file:$work/pass" -out "$work/key-locked.pem"

cmake -S tests/windows_package -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DCHECK_VERSION=1.2.3-rc1 \
  -DCHECK_ICON="$work/check.ico" -DNORV_SIGN_CERT="$work/cert.pem" -DNORV_SIGN_KEY="$work/key-locked.pem" \
  -DNORV_SIGN_PASS_FILE="$work/pass" >/dev/null
cmake --build "$work/build" >/dev/null
exe=$work/build/package-check.exe
rc=$(resources "$exe")
expect package-check.exe "$rc" "${manifest[@]}" ' FILEVERSION 1, 2, 3, 0' ' PRODUCTVERSION 1, 2, 3, 0' \
  'VALUE "FileVersion", "1.2.3-rc1"' 'VALUE "ProductVersion", "1.2.3-rc1"' 'VALUE "CompanyName", "Example Studio"' \
  'VALUE "FileDescription", "Package check: ""quotes"" & <marks>"' \
  '<description>Package check: ""quotes"" &amp; &lt;marks&gt;</description>' \
  'version=""1.2.3.0""' '1 14 /* RT_GROUP_ICON */' '1 3 /* RT_ICON */'
grep -qF -- "$work/pass" <<<"$(cat "$work/build/build.ninja")" || fail "the build does not read the password file"
grep -qF -- "throwaway password" "$work/build/build.ninja" "$work/build/CMakeCache.txt" &&
  fail "the password itself is in the build files"

osslsigncode verify -in "$exe" -CAfile "$work/cert.pem" >"$work/verify.log" 2>&1 ||
  fail "the signature does not verify: $(cat "$work/verify.log")"
grep -q "Signature verification: ok" "$work/verify.log" || fail "no verified signature: $(cat "$work/verify.log")"
# One byte changed in the signed code: the check must notice.
cp "$exe" "$work/tampered.exe"
printf '\x90' | dd of="$work/tampered.exe" bs=1 seek=1100 conv=notrunc status=none
if osslsigncode verify -in "$work/tampered.exe" -CAfile "$work/cert.pem" >/dev/null 2>&1; then
  fail "a tampered copy verifies"
fi

out=$(WINE_RUN_PREFIX=$root/$win_build/wineprefix scripts/wine-run "$exe" </dev/null | tr -d '\r')
[[ $out == "file version 1.2.3.0" ]] || fail "package-check.exe under Wine printed: $out"
echo "windows_package: resources, icon and signature read back; the signed program runs under Wine"
