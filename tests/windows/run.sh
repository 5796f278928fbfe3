#!/usr/bin/env bash
# The Windows host tests under Wine, for each build folder given:
#   tests/windows/run.sh BUILD32 [BUILD64]
# (a folder of the i686 build first, of the x86_64 build second; either may
# be "" to skip it). For each: the message box test (msgbox_test.exe, needs a
# display), the message without a visible window station (winsta_test.exe),
# guard_test.py, which drives guard_host.exe (a host that misbehaves), then
# host_test.py, which drives win_test_host.exe and the Windows minimal_host
# over loopback and compares with the Linux build, and client_checks_test.py
# (HTTPS from short-lived threads, process exit, OpenSSL configuration,
# loading the DLL, the cache folder, locales).
#
# Wine prefixes: VLX_WINEPREFIX32 / VLX_WINEPREFIX64 when set (as
# scripts/test-windows.sh sets them), else one inside each build folder,
# made on first use. Without a DISPLAY the script runs itself inside
# xvfb-run. The Linux build's library is VLX_LINUX_LIB, by default
# build/libvlxmlrpc.so.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD32 [BUILD64]" >&2
  exit 2
fi

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$@"
fi

export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

linux_lib=${VLX_LINUX_LIB:-$root/build/libvlxmlrpc.so}
if [ ! -f "$linux_lib" ]; then
  echo "tests/windows: the Linux build's library $linux_lib is missing" \
       "(build it, e.g. bash scripts/build.sh, or set VLX_LINUX_LIB)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The JPEG decoder for the comparisons runs on Linux, over the system libjpeg.
gcc -O1 -Wall -Wextra -Werror -o "$work/jpeg_to_rgb" "$here/jpeg_to_rgb.c" -ljpeg

overall=0
run_arch() {
  local label=$1 build=$2 prefix=$3 winearch=$4
  build=$(cd "$build" && pwd)
  if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    WINEPREFIX=$prefix WINEARCH=$winearch wineboot -i >/dev/null 2>&1
    WINEPREFIX=$prefix wineserver -w
  fi
  local failed=0
  echo "-- $label: message box"
  WINEPREFIX=$prefix wine "$build/tests/windows/msgbox_test.exe" || failed=1
  echo "-- $label: message without a visible window station"
  WINEPREFIX=$prefix wine "$build/tests/windows/winsta_test.exe" || failed=1
  echo "-- $label: a host that misbehaves (faults, stdcall, SendMessage, FreeLibrary)"
  WINEPREFIX=$prefix \
  VLX_GUARD_HOST="$build/tests/windows/guard_host.exe" \
  VLX_WIN_DLL="$build/vlxmlrpc.dll" \
    python3 -W ignore::ResourceWarning "$here/guard_test.py" -v || failed=1
  echo "-- $label: host over loopback"
  WINEPREFIX=$prefix \
  VLX_WIN_HOST="$build/tests/windows/win_test_host.exe" \
  VLX_WIN_DLL="$build/vlxmlrpc.dll" \
  VLX_WIN_CLIENT="$build/tests/windows/client_call.exe" \
  VLX_WIN_MINIMAL_HOST="$build/examples/minimal_host/minimal_host.exe" \
  VLX_LINUX_LIB="$linux_lib" \
  VLX_JPEG_TO_RGB="$work/jpeg_to_rgb" \
    python3 -W ignore::ResourceWarning "$here/host_test.py" -v || failed=1
  echo "-- $label: the client and the DLL in a real host's situations"
  WINEPREFIX=$prefix \
  VLX_WIN_CLIENT_CHECKS="$build/tests/windows/client_checks.exe" \
  VLX_WIN_LOAD_PROBE="$build/tests/windows/dll_load_probe.exe" \
  VLX_WIN_DLL="$build/vlxmlrpc.dll" \
    python3 -W ignore::ResourceWarning "$here/client_checks_test.py" -v || failed=1
  # A stray program of this prefix would keep the server forever: bounded.
  WINEPREFIX=$prefix timeout 60 wineserver -w || WINEPREFIX=$prefix wineserver -k || true
  if [ $failed = 0 ]; then
    echo "tests/windows $label: PASS"
  else
    echo "tests/windows $label: FAIL"
    overall=1
  fi
}

# VLX_WIN_ARCHS (as scripts/test-windows.sh knows it) limits the architectures.
wanted() { case " ${VLX_WIN_ARCHS:-i686 x86_64} " in *" $1 "*) return 0 ;; esac; return 1; }
for target in "i686:${1:-}:32" "x86_64:${2:-}:64"; do
  IFS=: read -r arch build bits <<<"$target"
  [ -n "$build" ] && wanted "$arch" || continue
  if [ ! -d "$build" ]; then
    echo "tests/windows $arch: FAIL (no build folder $build)"
    overall=1
    continue
  fi
  prefix_var=VLX_WINEPREFIX$bits
  run_arch "$arch" "$build" "${!prefix_var:-$(cd "$build" && pwd)/wineprefix}" "win$bits"
done
exit $overall
