#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows DLL (libmicrohttpd,
# OpenSSL, curl, libjpeg-turbo) as static archives, from Debian's own source
# packages at the versions the Linux build links, and Google Benchmark for
# the Windows builds of the benchmarks.
#
#   bash scripts/win-deps.sh ARCH...      (ARCH: i686 or x86_64)
#
# Sources and builds live in a cache outside the tree, ${VLX_WIN_DEPS}
# (default ~/.cache/vlxmlrpc/win-deps); each library leaves a stamp per
# architecture and version there, so a later run skips what is built.
# The libraries of ARCH end up under ${VLX_WIN_DEPS}/ARCH/prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
CACHE=${VLX_WIN_DEPS:-$HOME/.cache/vlxmlrpc/win-deps}
JOBS=${VLX_WIN_JOBS:-4}
mkdir -p "$CACHE/src"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

# Source package and the installed development package whose version the
# Linux build links.
declare -A DEV_PACKAGE=(
  [libmicrohttpd]=libmicrohttpd-dev
  [openssl]=libssl-dev
  [curl]=libcurl4-openssl-dev
  [libjpeg-turbo]=libjpeg62-turbo-dev
  [benchmark]=libbenchmark-dev
)
LIBS=(libmicrohttpd openssl curl libjpeg-turbo benchmark)
# Raised whenever a build recipe below changes, so cached builds are redone.
RECIPE=4

version_of() { # source package -> version (with epoch) the Linux build links
  local v
  v=$(dpkg-query -W -f='${source:Version}' "${DEV_PACKAGE[$1]}" 2>/dev/null || true)
  if [ -z "$v" ]; then
    v=$(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2; exit}')
  fi
  [ -n "$v" ] || { echo "win-deps: no version known for $1" >&2; exit 1; }
  echo "$v"
}
plain() { echo "${1#*:}"; } # version without its epoch, for folder names

# apt-get source needs deb-src entries. When the machine has none, derive them
# from its own Debian entries: the same URIs, suites, components and keyring
# with the type deb-src.
have_deb_src() { # only the files apt reads
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -qsE '^(Types:.*deb-src|deb-src[[:space:]])' "$f" && return 0
  done
  return 1
}
ensure_deb_src() {
  have_deb_src && return 0
  local out=/etc/apt/sources.list.d/vlxmlrpc-deb-src.sources tmp
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # deb822: copy every stanza that carries the Debian archive keyring.
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /debian-archive-keyring/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/debian.sources >"$tmp"
  fi
  if [ ! -s "$tmp" ] && [ -f /etc/apt/sources.list ]; then
    out=/etc/apt/sources.list.d/vlxmlrpc-deb-src.list
    grep -E '^deb[[:space:]]' /etc/apt/sources.list | grep -v '^deb-src' |
      sed -E 's/^deb[[:space:]]/deb-src /' >"$tmp" || true
  fi
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    echo "win-deps: found no Debian apt entry to derive a deb-src entry from" >&2
    exit 1
  fi
  echo "win-deps: writing $out"
  $SUDO install -m 0644 "$tmp" "$out"
  rm -f "$tmp"
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
}

# Unpacks the source of $1 once into $CACHE/src/<name>_<version>/ and prints
# the unpacked tree's path.
fetch_source() {
  local pkg=$1 ver dir
  ver=$(version_of "$pkg")
  dir="$CACHE/src/${pkg}_$(plain "$ver")"
  if [ ! -f "$dir/.unpacked" ]; then
    ensure_deb_src >&2
    rm -rf "$dir" && mkdir -p "$dir"
    # The version the Linux build links first; should the archive no longer
    # serve it, the nearest other version it lists.
    local v got=""
    for v in "$ver" $(apt-cache showsrc "$pkg" 2>/dev/null |
      awk '/^Version:/ {print $2}' | sort -rV | grep -vxF "$ver"); do
      rm -rf "${dir:?}"/*
      if (cd "$dir" && apt-get source -qq -o APT::Sandbox::User=root "$pkg=$v" >&2); then
        got=$v
        break
      fi
      echo "win-deps: the archive does not serve $pkg $v" >&2
    done
    [ -n "$got" ] || { echo "win-deps: could not fetch the source of $pkg" >&2; exit 1; }
    [ "$got" = "$ver" ] || echo "win-deps: using $pkg $got instead of $ver" >&2
    echo "$got" >"$dir/.version"
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
}

# The file names that the compiler writes into the code (__FILE__ in
# assertions and messages, debug information) name the sources relative to
# the library, not folders of the build machine.
prefix_maps() { # src build name
  echo "-ffile-prefix-map=$1=$3 -ffile-prefix-map=$2=$3"
}

build_microhttpd() { # src build prefix triple
  # Built without its library constructor: that would start Winsock (and its
  # destructor stop it) inside DllMain, under the loader lock, which the
  # Winsock documentation forbids. Without one, the first daemon start
  # initialises the library.
  (cd "$2" && "$1/configure" -q --host="$4" --prefix="$3" --enable-static --disable-shared \
    --disable-https --disable-doc --disable-examples --disable-curl --disable-nls \
    --with-threads=auto --disable-dauth --disable-bauth --disable-postprocessor \
    CC="$4-gcc-posix" \
    CFLAGS="-O2 -D_GNUC_ATTR_CONSTR_NOT_SUPPORTED=1 $(prefix_maps "$1" "$2" libmicrohttpd)")
  # Its configure marks the API dllexport on mingw even for a static-only
  # build, which would put libmicrohttpd's functions into our DLL's exports.
  sed -i 's/^#define _MHD_EXTERN .*/#define _MHD_EXTERN extern/' "$2/MHD_config.h"
  grep -qx '#define _MHD_EXTERN extern' "$2/MHD_config.h"
  # The lazy initialisation is in, the constructor out.
  grep -q '_GNUC_ATTR_CONSTR_NOT_SUPPORTED=1' "$2/src/microhttpd/Makefile"
  make -s -C "$2/src/microhttpd" -j "$JOBS"
  make -s -C "$2/src/microhttpd" install
  make -s -C "$2/src/include" install
}

# OpenSSL's directories as the library names them at run time. They must not
# lie on the build machine (a C: path there is a folder any local user may
# create) and should be folders that only administrators can write. Nothing
# reads them: no configuration is loaded (no-autoload-config here, and the
# library initialises OpenSSL with OPENSSL_INIT_NO_LOAD_CONFIG), there are no
# engines (no-engine) and no loadable modules (no-module), and curl never
# asks for OpenSSL's default certificate paths.
OPENSSL_RUNTIME_DIR="C:/Program Files/Common Files/vlxmlrpc/ssl"

build_openssl() {
  local target=mingw
  [ "$5" = x86_64 ] && target=mingw64
  # The i686 assembler sources do not assemble for COFF: no-asm.
  (cd "$2" && "$1/Configure" "$target" --prefix="$3" --libdir=lib \
    --openssldir="$OPENSSL_RUNTIME_DIR" no-shared no-tests no-module no-asm \
    no-autoload-config no-engine --cross-compile-prefix="$4-" CC=gcc-posix)
  # Configure takes a C: path for a relative one and puts --prefix before it,
  # and the engines and modules folders follow --prefix, which is where the
  # archives are installed on this machine: name the run-time ones instead.
  # (OpenSSL names its sources relative to its tree by itself; its version
  # text holds the compiler flags, so no prefix maps here.)
  local dirs=(OPENSSLDIR="$OPENSSL_RUNTIME_DIR" ENGINESDIR="$OPENSSL_RUNTIME_DIR/engines-3"
    MODULESDIR="$OPENSSL_RUNTIME_DIR/ossl-modules")
  make -s -C "$2" -j "$JOBS" "${dirs[@]}" build_libs
  make -s -C "$2" "${dirs[@]}" install_dev
}

build_curl() {
  (cd "$2" && "$1/configure" -q --host="$4" --prefix="$3" --enable-static --disable-shared \
    --with-openssl="$3" --enable-http --disable-ftp --disable-file --disable-ldap \
    --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher \
    --disable-mqtt --disable-manual --without-zlib --without-brotli --without-zstd \
    --without-libidn2 --without-libpsl --without-nghttp2 --without-libssh2 \
    --without-librtmp --without-libgsasl --without-ngtcp2 --without-nghttp3 \
    --disable-openssl-auto-load-config --without-ca-bundle --without-ca-path \
    --without-ca-fallback CC="$4-gcc-posix" CFLAGS="-O2 $(prefix_maps "$1" "$2" curl)" \
    LIBS="-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32")
  # curl initialises OpenSSL without loading a configuration file.
  grep -q '^#define CURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG 1' "$2/lib/curl_config.h"
  make -s -C "$2/lib" -j "$JOBS"
  make -s -C "$2/lib" install
  make -s -C "$2/include" install
}

# With libjpeg-turbo's SIMD code (assembled by nasm), as Debian builds it: the
# encoder then writes the same bytes as the Linux build's and runs about as
# fast.
build_jpeg() {
  command -v nasm >/dev/null || { echo "win-deps: libjpeg-turbo needs nasm" >&2; exit 1; }
  cmake -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-$5.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON \
    -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER="$(command -v nasm)" \
    -DCMAKE_INSTALL_PREFIX="$3"
  cmake --build "$2" --target jpeg-static -j "$JOBS"
  # Only the static library is built, so install it and its headers by hand.
  install -d "$3/lib" "$3/include"
  install -m 0644 "$2/libjpeg.a" "$3/lib/libjpeg.a"
  install -m 0644 "$1/jpeglib.h" "$1/jmorecfg.h" "$1/jerror.h" "$2/jconfig.h" "$3/include/"
}

# Google Benchmark, static, for the benchmark programs run under Wine (it is
# linked into no product).
build_benchmark() {
  # Its version comes from git tags unless given, as Debian's rules give it.
  local upstream
  upstream=$(plain "$(cat "$(dirname "$1")/.version")")
  cmake -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-$5.cmake" \
    -DGIT_VERSION="${upstream%-*}" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBENCHMARK_ENABLE_TESTING=OFF \
    -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF \
    -DBENCHMARK_ENABLE_LTO=OFF -DBENCHMARK_INSTALL_DOCS=OFF -DCMAKE_INSTALL_PREFIX="$3"
  cmake --build "$2" -j "$JOBS"
  cmake --install "$2"
}

build_one() { # pkg arch
  local pkg=$1 arch=$2 triple="$2-w64-mingw32" ver src build prefix stamp
  src=$(fetch_source "$pkg")
  ver=$(plain "$(cat "$(dirname "$src")/.version")")
  prefix="$CACHE/$arch/prefix"
  stamp="$CACHE/$arch/stamps/$pkg-$ver-r$RECIPE"
  [ -f "$stamp" ] && return 0
  build="$CACHE/$arch/build/$pkg"
  rm -rf "$build" && mkdir -p "$build" "$prefix" "$(dirname "$stamp")"
  echo "win-deps: building $pkg $ver for $arch"
  local t0=$SECONDS
  export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
  local fn log="$CACHE/$arch/$pkg.log"
  case $pkg in
    libmicrohttpd) fn=build_microhttpd ;;
    openssl) fn=build_openssl ;;
    curl) fn=build_curl ;;
    libjpeg-turbo) fn=build_jpeg ;;
    benchmark) fn=build_benchmark ;;
  esac
  # In the background so that errexit stays in force inside the build.
  (set -e; "$fn" "$src" "$build" "$prefix" "$triple" "$arch") >"$log" 2>&1 &
  if ! wait $!; then
    tail -n 40 "$log" >&2
    echo "win-deps: building $pkg for $arch failed; the whole log is $log" >&2
    return 1
  fi
  rm -rf "$build"
  touch "$stamp"
  echo "win-deps: $pkg for $arch done in $((SECONDS - t0)) s"
}

build_arch() {
  local arch=$1 pkg
  case $arch in i686 | x86_64) ;; *)
    echo "win-deps: unknown architecture $arch" >&2
    exit 2
    ;;
  esac
  # curl links against the OpenSSL built before it.
  for pkg in "${LIBS[@]}"; do build_one "$pkg" "$arch"; done
}

[ $# -gt 0 ] || set -- i686 x86_64
# Unpack every source first (apt is not safe to run twice at once), then
# build the architectures side by side.
for pkg in "${LIBS[@]}"; do fetch_source "$pkg" >/dev/null; done
pids=()
for arch in "$@"; do
  build_arch "$arch" &
  pids+=($!)
done
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
exit $rc
