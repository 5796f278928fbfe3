#!/usr/bin/env bash
# Builds vlxmlrpc.dll for Windows, cross-compiled with mingw-w64:
#   build-win32/vlxmlrpc.dll  (i686, the host's platform)
#   build-win64/vlxmlrpc.dll  (x86_64)
# together with the Windows test programs.
#
# Installs the Debian packages it needs when they are missing, cross-builds
# the third-party libraries from Debian's source packages (scripts/win-deps.sh,
# cached in ${VLX_WIN_DEPS:-~/.cache/vlxmlrpc/win-deps}), then configures and
# builds both architectures.
#
# Overrides: BUILD_WIN32, BUILD_WIN64 (build folders), VLX_WIN_ARCHS (e.g.
# "i686"), CMAKE_ARGS (extra CMake arguments), VLX_WIN_JOBS (parallel jobs).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_WIN32=${BUILD_WIN32:-build-win32}
BUILD_WIN64=${BUILD_WIN64:-build-win64}
ARCHS=${VLX_WIN_ARCHS:-i686 x86_64}
JOBS=${VLX_WIN_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
DEPS=${VLX_WIN_DEPS:-$HOME/.cache/vlxmlrpc/win-deps}
export VLX_WIN_DEPS=$DEPS VLX_WIN_JOBS=$JOBS

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
apt_get() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 "$@"; }

# Cross compilers, Wine for both architectures (32-bit Wine needs the i386
# architecture), a virtual display for the message box test, the tools that
# unpack Debian source packages, GoogleTest's source, openssl for the
# throwaway certificates of the TLS tests, and nasm for libjpeg-turbo's SIMD
# code. LLVM's linker writes the DLLs' PDB files; llvm-dlltool, clang and
# lld-link make and test the release kit's MSVC import libraries
# (scripts/package-windows.sh).
packages=(
  cmake make python3 dpkg-dev googletest openssl nasm
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  wine wine64 wine32:i386 xvfb xauth
  lld llvm clang zip unzip
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-windows: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# shellcheck disable=SC2086
bash scripts/win-deps.sh $ARCHS

for arch in $ARCHS; do
  case $arch in
    i686) dir=$BUILD_WIN32 ;;
    x86_64) dir=$BUILD_WIN64 ;;
    *)
      echo "build-windows: unknown architecture $arch" >&2
      exit 2
      ;;
  esac
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-$arch.cmake" \
    -DVLX_WIN_PREFIX="$DEPS/$arch/prefix" -DVLXMLRPC_WERROR=ON ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$dir" -j "$JOBS"
  echo "build-windows: $dir/vlxmlrpc.dll ($arch) built"
done
