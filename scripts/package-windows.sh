#!/usr/bin/env bash
# Builds the Windows release kit dist/vlxmlrpc-<version>-windows.zip from the
# two cross-built DLLs (scripts/build-windows.sh, run first unless
# SKIP_BUILD=1). The archive holds one folder vlxmlrpc-<version>-windows/:
#   x86/, x64/       vlxmlrpc.dll, vlxmlrpc.pdb (Windows debuggers),
#                    vlxmlrpc.dll.debug (gdb)
#   include/         vlxmlrpc.h, the host's C header (standing alone);
#                    toolkit/ the C++ toolkit's headers
#   lib/x86, lib/x64 vlxmlrpc.dll.a (mingw-w64), vlxmlrpc.lib (MSVC), and
#                    libvlxmlrpc_toolkit.a, the static toolkit for mingw-w64
#                    C++ programs
#   examples/host.c  a minimal host: host.exe [PORT [KEY]]
#   LICENSES/, NOTICE  the licences of everything linked in
#   relink/          the LGPL relinking kit for libmicrohttpd
#   README.txt, SHA256SUMS
# Every artefact is picked from the build folders by its file name.
#
# Overrides: BUILD_WIN32, BUILD_WIN64, DIST_DIR (default dist).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_WIN32=${BUILD_WIN32:-build-win32}
BUILD_WIN64=${BUILD_WIN64:-build-win64}
DIST=${DIST_DIR:-dist}
export BUILD_WIN32 BUILD_WIN64

missing=()
for p in zip llvm; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
[ "${SKIP_BUILD:-0}" = 1 ] || VLX_WIN_ARCHS="i686 x86_64" bash scripts/build-windows.sh

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
VERSION=$(cache_value "$BUILD_WIN32" CMAKE_PROJECT_VERSION)
[ -n "$VERSION" ] || { echo "package-windows: no version in $BUILD_WIN32" >&2; exit 1; }
[ "$(cache_value "$BUILD_WIN64" CMAKE_PROJECT_VERSION)" = "$VERSION" ] ||
  { echo "package-windows: $BUILD_WIN32 and $BUILD_WIN64 differ in version" >&2; exit 1; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

name=vlxmlrpc-$VERSION-windows
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kit=$work/$name
mkdir -p "$kit"/{include/toolkit,examples,LICENSES,relink/source}

need() { for f in "$@"; do [ -f "$f" ] || { echo "package-windows: $f is missing" >&2; exit 1; }; done; }

# The Debian source package (the unpacked tree's folder) of a library the
# build linked, from the cache the build's VLX_WIN_PREFIX lies in.
deps_src=$(dirname "$(dirname "$(cache_value "$BUILD_WIN32" VLX_WIN_PREFIX)")")/src
source_tree() { # source package name
  local d
  d=$(find "$deps_src" -mindepth 2 -maxdepth 2 -type d -name "$1-[0-9]*" | sort -V | tail -n1)
  [ -n "$d" ] || { echo "package-windows: no source of $1 in $deps_src" >&2; exit 1; }
  echo "$d"
}

for arch in i686 x86_64; do
  if [ $arch = i686 ]; then build=$BUILD_WIN32 sub=x86 machine=i386; else build=$BUILD_WIN64 sub=x64 machine=i386:x86-64; fi
  prefix=$(cache_value "$build" VLX_WIN_PREFIX)
  need "$build"/vlxmlrpc.{dll,pdb,dll.debug,dll.a} "$build/libvlxmlrpc_static.a" "$build/generated/vlxmlrpc.rc"

  # The DLL with its symbols.
  mkdir -p "$kit/$sub" "$kit/lib/$sub" "$kit/relink/$sub"
  cp "$build"/vlxmlrpc.{dll,pdb,dll.debug} "$kit/$sub/"

  # Import libraries: GNU's from the link, MSVC's from the module definition.
  cp "$build/vlxmlrpc.dll.a" "$kit/lib/$sub/"
  llvm-dlltool -m "$machine" -D vlxmlrpc.dll -d bridge/vlxmlrpc.def -l "$kit/lib/$sub/vlxmlrpc.lib"

  # The static toolkit: the build's merged archive when it makes one, else
  # the library's objects and the third-party archives merged here.
  if [ -f "$build/libvlxmlrpc_toolkit.a" ]; then
    cp "$build/libvlxmlrpc_toolkit.a" "$kit/lib/$sub/"
  else
    {
      echo "create $kit/lib/$sub/libvlxmlrpc_toolkit.a"
      echo "addlib $build/libvlxmlrpc_static.a"
      for l in microhttpd curl ssl crypto jpeg; do echo "addlib $prefix/lib/lib$l.a"; done
      echo save
      echo end
    } | "$arch-w64-mingw32-ar" -M
    "$arch-w64-mingw32-ranlib" "$kit/lib/$sub/libvlxmlrpc_toolkit.a"
  fi

  # The relinking kit: the library's objects, the other archives the DLL
  # links and the link's library arguments, with @MHD@ for libmicrohttpd.
  cp "$build/libvlxmlrpc_static.a" "$build/generated/vlxmlrpc.rc" "$kit/relink/$sub/"
  rsp=$build/CMakeFiles/vlxmlrpc.dir/linkLibs.rsp
  need "$rsp"
  : >"$kit/relink/$sub/link-libs.txt"
  eval "set -- $(cat "$rsp")"
  for a in "$@"; do
    case $a in
      */libmicrohttpd.a) echo @MHD@ ;;
      *.a)
        cp "$a" "$kit/relink/$sub/"
        basename "$a"
        ;;
      *) echo "$a" ;;
    esac
  done >"$kit/relink/$sub/link-libs.txt"
  grep -qx @MHD@ "$kit/relink/$sub/link-libs.txt" ||
    { echo "package-windows: $build does not link libmicrohttpd.a" >&2; exit 1; }
done

# Headers: the host's C header, and the toolkit's public headers (those the
# Linux installation ships) for C++ programs that link the static toolkit.
cp packaging/windows/vlxmlrpc.h "$kit/include/"
mkdir -p "$kit/include/toolkit"/{platform,xmlrpc,bridge}
find platform -maxdepth 1 -name '*.h' ! -name '*_win.h' -exec cp {} "$kit/include/toolkit/platform/" \;
cp xmlrpc/*.h "$kit/include/toolkit/xmlrpc/"
cp bridge/*.h "$kit/include/toolkit/bridge/"
cp packaging/windows/host.c "$kit/examples/"

# Licences, from the source packages the build used and from the installed
# mingw-w64 tool chain whose run-times are linked in.
lic() { # source-file kit-name
  need "$1"
  cp "$1" "$kit/LICENSES/$2"
}
mhd_src=$(source_tree libmicrohttpd)
lic "$mhd_src/COPYING" libmicrohttpd-COPYING.txt
lic "$mhd_src/debian/copyright" libmicrohttpd-debian-copyright.txt
curl_src=$(source_tree curl)
lic "$curl_src/COPYING" curl-COPYING.txt
lic "$curl_src/debian/copyright" curl-debian-copyright.txt
ssl_src=$(source_tree openssl)
lic "$ssl_src/LICENSE.txt" openssl-LICENSE.txt
lic "$ssl_src/debian/copyright" openssl-debian-copyright.txt
jpeg_src=$(source_tree libjpeg-turbo)
lic "$jpeg_src/LICENSE.md" libjpeg-turbo-LICENSE.md
lic "$jpeg_src/README.ijg" libjpeg-turbo-README.ijg
lic "$jpeg_src/debian/copyright" libjpeg-turbo-debian-copyright.txt
lic /usr/share/doc/gcc-mingw-w64-base/copyright gcc-runtime-copyright.txt
lic /usr/share/doc/mingw-w64-common/copyright mingw-w64-copyright.txt
version_of() { cat "$(dirname "$1")/.version" 2>/dev/null || basename "$(dirname "$1")"; }
gcc_version=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-base)
mingw_version=$(dpkg-query -W -f='${Version}' mingw-w64-common)

cat >"$kit/NOTICE" <<EOF
vlxmlrpc $VERSION for Windows

vlxmlrpc.dll (x86/ and x64/) and libvlxmlrpc_toolkit.a (lib/) contain, linked
in statically, the libraries below, built from the Debian 12 source packages
named. Their licence texts are in LICENSES/:

libmicrohttpd $(version_of "$mhd_src")   the HTTP listener
    LGPL-2.1-or-later. LICENSES/libmicrohttpd-COPYING.txt (the LGPL),
    LICENSES/libmicrohttpd-debian-copyright.txt (copyright holders).
    The relinking kit in relink/ (see relink/README.txt) holds this source
    package and what is needed to link vlxmlrpc.dll against a modified
    libmicrohttpd.
curl $(version_of "$curl_src")   the HTTP(S) client
    The curl licence (MIT-style). LICENSES/curl-COPYING.txt,
    LICENSES/curl-debian-copyright.txt.
OpenSSL $(version_of "$ssl_src")   TLS for the client, MD5
    Apache-2.0. LICENSES/openssl-LICENSE.txt,
    LICENSES/openssl-debian-copyright.txt.
libjpeg-turbo $(version_of "$jpeg_src")   JPEG images
    IJG licence, BSD-3-Clause and zlib. LICENSES/libjpeg-turbo-LICENSE.md,
    LICENSES/libjpeg-turbo-README.ijg,
    LICENSES/libjpeg-turbo-debian-copyright.txt. This software is based in
    part on the work of the Independent JPEG Group.
GCC's libstdc++ and libgcc (gcc-mingw-w64 $gcc_version)   C++ run-time
    GPL-3.0 with the GCC Runtime Library Exception, which covers this use.
    LICENSES/gcc-runtime-copyright.txt (includes the exception).
mingw-w64's CRT start-up code and winpthreads (mingw-w64 $mingw_version)
    ZPL-2.1 and MIT. LICENSES/mingw-w64-copyright.txt.

The vlxmlrpc code itself: copyright the vlxmlrpc developers.
EOF

# The relinking kit.
cp packaging/windows/relink.sh bridge/vlxmlrpc.def "$kit/relink/"
mhd_pkg=$(dirname "$mhd_src")
cp "$mhd_pkg"/*.dsc "$mhd_pkg"/*.orig.tar.* "$mhd_pkg"/*.debian.tar.* "$kit/relink/source/"
{
  cat <<'EOF'
#!/usr/bin/env bash
# Builds a static libmicrohttpd.a for relink.sh, with the configure options
# the shipped vlxmlrpc.dll's libmicrohttpd was built with:
#
#   build-libmicrohttpd.sh SOURCE_DIR [i686|x86_64]     (i686 when left out)
#
# SOURCE_DIR is the unpacked source, for instance after
#   dpkg-source -x source/libmicrohttpd_*.dsc mhd
# with your changes applied. The library ends up in
# libmicrohttpd-ARCH/lib/libmicrohttpd.a in the current folder (OUT_DIR
# overrides libmicrohttpd-ARCH).
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: build-libmicrohttpd.sh SOURCE_DIR [i686|x86_64]" >&2; exit 2; }
src=$(cd "$1" && pwd)
arch=${2:-i686}
case $arch in i686 | x86_64) ;; *) echo "build-libmicrohttpd.sh: unknown architecture $arch" >&2; exit 2 ;; esac
out=${OUT_DIR:-$PWD/libmicrohttpd-$arch}
mkdir -p "$out"
out=$(cd "$out" && pwd)
JOBS=${JOBS:-$(nproc)}
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT

# The build recipe (from the library's scripts/win-deps.sh): source, build
# folder, install prefix, target triple, architecture.
EOF
  sed -n '/^build_microhttpd() {/,/^}/p' scripts/win-deps.sh
  cat <<'EOF'

build_microhttpd "$src" "$build" "$out" "$arch-w64-mingw32" "$arch" >"$out/build.log" 2>&1 ||
  { tail -n 30 "$out/build.log" >&2; exit 1; }
echo "build-libmicrohttpd.sh: $out/lib/libmicrohttpd.a"
EOF
} >"$kit/relink/build-libmicrohttpd.sh"
grep -q '^build_microhttpd() {' "$kit/relink/build-libmicrohttpd.sh" ||
  { echo "package-windows: no libmicrohttpd recipe in scripts/win-deps.sh" >&2; exit 1; }
chmod 0755 "$kit/relink/relink.sh" "$kit/relink/build-libmicrohttpd.sh"
sed "s/@VERSION@/$VERSION/g" packaging/windows/README.txt >"$kit/README.txt"

# Checksums of every file, then a zip with fixed dates and permissions.
(cd "$kit" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum) \
  >"$work/SHA256SUMS"
mv "$work/SHA256SUMS" "$kit/SHA256SUMS"
find "$kit" -type d -exec chmod 0755 {} +
find "$kit" -type f ! -name '*.sh' -exec chmod 0644 {} +
find "$kit" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$DIST"
zip_path=$ROOT/$DIST/$name.zip
rm -f "$zip_path"
(cd "$work" && find "$name" -print | LC_ALL=C sort | zip -q -X "$zip_path" -@)
echo "package-windows: $DIST/$name.zip ($(du -h "$zip_path" | cut -f1))"
