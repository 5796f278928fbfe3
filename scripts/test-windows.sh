#!/usr/bin/env bash
# Builds the Windows DLL for i686 and x86_64 (scripts/build-windows.sh) and
# runs every Windows test under Wine:
#   - the export and import tables of both DLLs (tests/dll/check_tables.sh),
#   - the cross-built GoogleTest programs of each build folder (ctest),
#   - the README's C declarations for hosts (tests/dll/readme_host.sh),
#   - the README's link commands for C++ programs (tests/dll/toolkit_link.sh),
#   - the Windows host tests of tests/windows (tests/windows/run.sh),
#   - the release kit (scripts/package-windows.sh) from its zip alone
#     (tests/windows/kit_test.sh).
# All Wine steps run inside one xvfb-run: a Wine server started without a
# display keeps that state for a few seconds, and the message box test needs
# a display. Each architecture has its own private Wine prefix, created on the
# first run under ${VLX_WINE_DIR:-~/.cache/vlxmlrpc/wine}.
# Prints one summary line per architecture and exits non-zero on a failure.
#
# Same overrides as build-windows.sh (BUILD_WIN32, BUILD_WIN64, VLX_WIN_ARCHS).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_WIN32=${BUILD_WIN32:-build-win32}
BUILD_WIN64=${BUILD_WIN64:-build-win64}
ARCHS=${VLX_WIN_ARCHS:-i686 x86_64}
export BUILD_WIN32 BUILD_WIN64 VLX_WIN_ARCHS=$ARCHS

if [ "${1:-}" != --inside-display ]; then
  bash scripts/build-windows.sh
  # The Windows host tests compare the DLL's answers with the Linux build's.
  if [ -f tests/windows/run.sh ] && [ -z "${VLX_LINUX_LIB:-}" ] && [ ! -f build/libvlxmlrpc.so ]; then
    echo "test-windows: building the Linux library for comparison (build/)"
    cmake -S . -B build -DVLXMLRPC_WERROR=ON >/dev/null
    cmake --build build -j "${VLX_WIN_JOBS:-4}" --target vlxmlrpc
  fi
  # -a picks a free display number; 24-bit depth, as a desktop has.
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" --inside-display
fi

WINE_DIR=${VLX_WINE_DIR:-$HOME/.cache/vlxmlrpc/wine}
JOBS=${VLX_WIN_JOBS:-4}
export WINEDEBUG=-all
# No "install Mono/Gecko?" questions while a prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
export VLX_WINEPREFIX32="$WINE_DIR/prefix-win32" VLX_WINEPREFIX64="$WINE_DIR/prefix-win64"

prefix_of() { if [ "$1" = i686 ]; then echo "$VLX_WINEPREFIX32"; else echo "$VLX_WINEPREFIX64"; fi; }
build_of() { if [ "$1" = i686 ]; then echo "$BUILD_WIN32"; else echo "$BUILD_WIN64"; fi; }

declare -A result
overall=0

for arch in $ARCHS; do
  prefix=$(prefix_of "$arch")
  if [ ! -f "$prefix/system.reg" ]; then
    echo "test-windows: creating the Wine prefix $prefix"
    mkdir -p "$(dirname "$prefix")"
    winearch=win64
    [ "$arch" = i686 ] && winearch=win32
    WINEPREFIX=$prefix WINEARCH=$winearch wineboot -i >/dev/null 2>&1
    WINEPREFIX=$prefix wineserver -w
  fi
done

dlls=()
for arch in $ARCHS; do dlls+=("$(build_of "$arch")/vlxmlrpc.dll"); done
echo "== export and import tables"
tables_ok=1
bash tests/dll/check_tables.sh "${dlls[@]}" || tables_ok=0

for arch in $ARCHS; do
  build=$(build_of "$arch")
  export WINEPREFIX
  WINEPREFIX=$(prefix_of "$arch")
  echo "== $arch: C++ tests under Wine ($build)"
  failed=0
  ctest --test-dir "$build" -j "$JOBS" --output-on-failure --timeout 300 || failed=1
  echo "== $arch: the README's host declarations against the DLL"
  bash tests/dll/readme_host.sh "$arch" "$build" || failed=1
  echo "== $arch: a C++ program linked as the README says catches the toolkit's errors"
  bash tests/dll/toolkit_link.sh "$arch" "$build" || failed=1
  result[$arch]=$failed
  WINEPREFIX=$WINEPREFIX wineserver -w
done

host_ok=1
if [ -f tests/windows/run.sh ]; then
  echo "== Windows host tests (tests/windows/run.sh)"
  # An architecture left out of VLX_WIN_ARCHS is passed as "" (skipped).
  b32="" b64=""
  for arch in $ARCHS; do
    if [ "$arch" = i686 ]; then b32=$BUILD_WIN32; else b64=$BUILD_WIN64; fi
  done
  bash tests/windows/run.sh "$b32" "$b64" || host_ok=0
else
  echo "== no tests/windows/run.sh: Windows host tests skipped"
fi

# The release kit, built from these DLLs and tested from its zip alone
# (both architectures needed).
kit_ok=1
if [[ " $ARCHS " == *" i686 "* && " $ARCHS " == *" x86_64 "* ]]; then
  echo "== release kit (scripts/package-windows.sh, tests/windows/kit_test.sh)"
  kit_zip=$(SKIP_BUILD=1 bash scripts/package-windows.sh | sed -n 's/^package-windows: \(.*\.zip\) .*/\1/p')
  if [ -n "$kit_zip" ]; then
    bash tests/windows/kit_test.sh "$kit_zip" || kit_ok=0
  else
    echo "FAIL: scripts/package-windows.sh made no zip"
    kit_ok=0
  fi
else
  echo "== release kit skipped (needs both architectures)"
fi

# Leave no Wine server of ours behind.
for arch in $ARCHS; do WINEPREFIX=$(prefix_of "$arch") wineserver -k 2>/dev/null || true; done

echo "== summary"
for arch in $ARCHS; do
  if [ "${result[$arch]}" -eq 0 ] && [ $tables_ok -eq 1 ] && [ $host_ok -eq 1 ] && [ $kit_ok -eq 1 ]; then
    echo "test-windows: $arch PASS (tables, C++ tests, host tests, release kit)"
  else
    echo "test-windows: $arch FAIL (tables $([ $tables_ok -eq 1 ] && echo ok || echo FAILED)," \
      "C++ tests $([ "${result[$arch]}" -eq 0 ] && echo ok || echo FAILED)," \
      "host tests $([ $host_ok -eq 1 ] && echo ok || echo FAILED)," \
      "release kit $([ $kit_ok -eq 1 ] && echo ok || echo FAILED))"
    overall=1
  fi
done
exit $overall
