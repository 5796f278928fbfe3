#!/usr/bin/env bash
# Builds the Debian packages of this tree into dist/:
#   libvlxmlrpc<N>   the shared library (N: the SONAME's number)
#   libvlxmlrpc-dev  headers, pkg-config file, CMake package, static archive
#   vlxmlrpc-tools   vlsim, vlrpc and the echo server
# from a release build (build-deb/) with Debian's build flags, installed into
# a staging folder and split with dpkg-deb. Dependencies on Debian's
# packages come from dpkg-shlibdeps; lintian checks the result (errors fail
# the script, warnings are printed).
#
# Overrides: BUILD_DIR (default build-deb), DIST_DIR (default dist), JOBS,
# VLX_DEB_MAINTAINER (the Maintainer field).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-build-deb}
DIST=${DIST_DIR:-dist}
JOBS=${JOBS:-$(($(nproc) < 6 ? $(nproc) : 6))}
# The packages' Maintainer field: a setting, since the project has no
# published address yet (the default is a placeholder of the reserved
# example.org domain).
MAINTAINER=${VLX_DEB_MAINTAINER:-"vlxmlrpc developers <vlxmlrpc@example.org>"}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
missing=()
for p in dpkg-dev lintian; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "package-debian: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

ARCH=$(dpkg-architecture -qDEB_HOST_ARCH)
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# Reproducible dates: the last commit's.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

# Debian's hardening and optimisation flags, as a package build uses them.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="lib/$MULTIARCH" -DVLXMLRPC_BUILD_TESTS=OFF -DVLXMLRPC_BUILD_BENCH=OFF \
  -DVLXMLRPC_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"

VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
SOVERSION=$(objdump -p "$BUILD"/libvlxmlrpc.so | sed -n 's/^ *SONAME *libvlxmlrpc\.so\.//p')
[ -n "$VERSION" ] && [ -n "$SOVERSION" ] || { echo "package-debian: no version or SONAME" >&2; exit 1; }
LIBPKG=libvlxmlrpc$SOVERSION

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$BUILD" >/dev/null

# dpkg-shlibdeps reads the packages' trees from debian/<package>/.
deb=$work/debian
lib=usr/lib/$MULTIARCH
for p in "$LIBPKG" libvlxmlrpc-dev vlxmlrpc-tools; do mkdir -p "$deb/$p/DEBIAN"; done
move() { # package path...
  local p=$1 f
  shift
  for f in "$@"; do
    mkdir -p "$deb/$p/$(dirname "$f")"
    mv "$stage/$f" "$deb/$p/$f"
  done
}
move "$LIBPKG" "$lib/libvlxmlrpc.so.$SOVERSION" "$lib/libvlxmlrpc.so.$VERSION"
move libvlxmlrpc-dev "$lib/libvlxmlrpc.so" "$lib/libvlxmlrpc.a" "$lib/pkgconfig" "$lib/cmake" \
  usr/include/vlxmlrpc
move vlxmlrpc-tools usr/bin/vlsim usr/bin/vlrpc usr/bin/vlx_echo_server
left=$(cd "$stage" && find . ! -type d)
if [ -n "$left" ]; then
  echo "package-debian: installed files that no package takes:" >&2
  echo "$left" >&2
  exit 1
fi

# Debian's stripping: debug information off, the symbol table of a shared
# library down to what linking needs.
strip_opts=(--remove-section=.comment --remove-section=.note)
strip "${strip_opts[@]}" --strip-unneeded "$deb/$LIBPKG/$lib/libvlxmlrpc.so.$VERSION"
strip "${strip_opts[@]}" --strip-debug --enable-deterministic-archives "$deb/libvlxmlrpc-dev/$lib/libvlxmlrpc.a"
strip "${strip_opts[@]}" "$deb/vlxmlrpc-tools"/usr/bin/*

# Documentation every package carries: copyright and changelog.
changelog=$work/changelog
cat >"$changelog" <<EOF
vlxmlrpc ($VERSION) unstable; urgency=medium

  * Release $VERSION.

 -- $MAINTAINER  $(date -R -u -d "@$SOURCE_DATE_EPOCH")
EOF
for p in "$LIBPKG" libvlxmlrpc-dev vlxmlrpc-tools; do
  doc=$deb/$p/usr/share/doc/$p
  mkdir -p "$doc"
  install -m 0644 "$ROOT/packaging/debian/copyright" "$doc/copyright"
  gzip -9n <"$changelog" >"$doc/changelog.gz"
  touch -d "@$SOURCE_DATE_EPOCH" "$doc/changelog.gz"
done
# Manual pages of the tools.
mkdir -p "$deb/vlxmlrpc-tools/usr/share/man/man1"
for m in "$ROOT"/packaging/debian/*.1; do
  gzip -9n <"$m" >"$deb/vlxmlrpc-tools/usr/share/man/man1/$(basename "$m").gz"
done

# The runtime package tells dpkg-shlibdeps which package provides the SONAME,
# and has ldconfig run on install and removal.
echo "libvlxmlrpc $SOVERSION $LIBPKG (>= $VERSION)" >"$deb/$LIBPKG/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$deb/$LIBPKG/DEBIAN/triggers"

cat >"$deb/control" <<EOF
Source: vlxmlrpc
Maintainer: $MAINTAINER

Package: $LIBPKG
Architecture: $ARCH

Package: vlxmlrpc-tools
Architecture: $ARCH
EOF
shlibs_of() { # package files...: the shlibs:Depends value
  local p=$1
  shift
  (cd "$work" && dpkg-shlibdeps -O -l"debian/$LIBPKG/$lib" "$@") | sed -n 's/^shlibs:Depends=//p'
}
lib_depends=$(shlibs_of "$LIBPKG" "debian/$LIBPKG/$lib/libvlxmlrpc.so.$VERSION")
tools_depends=$(shlibs_of vlxmlrpc-tools debian/vlxmlrpc-tools/usr/bin/{vlsim,vlrpc,vlx_echo_server})
[ -n "$lib_depends" ] && [ -n "$tools_depends" ] || { echo "package-debian: dpkg-shlibdeps failed" >&2; exit 1; }

common="Source: vlxmlrpc
Version: $VERSION
Architecture: $ARCH
Maintainer: $MAINTAINER"
size_of() { du -k -s --apparent-size "$deb/$1" | cut -f1; }
cat >"$deb/$LIBPKG/DEBIAN/control" <<EOF
Package: $LIBPKG
$common
Installed-Size: $(size_of "$LIBPKG")
Multi-Arch: same
Depends: $lib_depends
Section: libs
Priority: optional
Description: XML-RPC remote control library for badge-station hosts
 The library lets a badge-design host application be remote-controlled over
 XML-RPC: the host calls eight C functions to create and switch on a server
 and answers a callback, while the library serves the methods over HTTP.
 It also carries the XML-RPC toolkit it is built on (values, parser and
 writer, server and client).
 .
 This package holds the shared library.
EOF
cat >"$deb/libvlxmlrpc-dev/DEBIAN/control" <<EOF
Package: libvlxmlrpc-dev
$common
Installed-Size: $(size_of libvlxmlrpc-dev)
Multi-Arch: same
Depends: $LIBPKG (= $VERSION), libmicrohttpd-dev, libcurl4-openssl-dev | libcurl-dev, libjpeg-dev, libssl-dev
Section: libdevel
Priority: optional
Description: XML-RPC remote control library for badge-station hosts (development)
 The library lets a badge-design host application be remote-controlled over
 XML-RPC, and carries the XML-RPC toolkit it is built on.
 .
 This package holds the headers, the pkg-config file, the CMake package
 (find_package(vlxmlrpc)) and the static archive.
EOF
cat >"$deb/vlxmlrpc-tools/DEBIAN/control" <<EOF
Package: vlxmlrpc-tools
$common
Installed-Size: $(size_of vlxmlrpc-tools)
Depends: $(sed -E "s/(^|, )$LIBPKG \([^)]*\)//" <<<"$tools_depends"), $LIBPKG (= $VERSION)
Section: net
Priority: optional
Description: XML-RPC remote control tools for badge-station hosts
 Programs around the vlxmlrpc library:
  - vlsim, a badge-station host that loads the library and answers its
    commands from an SQLite badge database it creates with sample records;
  - vlrpc, a command-line XML-RPC client;
  - vlx_echo_server, a small XML-RPC server for interoperability tests.
EOF

mkdir -p "$DIST"
rm -f "$DIST"/*.deb
for p in "$LIBPKG" libvlxmlrpc-dev vlxmlrpc-tools; do
  (cd "$deb/$p" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$deb/$p/DEBIAN/md5sums"
  find "$deb/$p" -path "$deb/$p/DEBIAN" -prune -o -type d -exec chmod 0755 {} +
  find "$deb/$p" -path "$deb/$p/DEBIAN" -prune -o -type f -exec chmod go-w {} +
  chmod 0644 "$deb/$p"/DEBIAN/*
  find "$deb/$p" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$deb/$p" "$DIST/${p}_${VERSION}_$ARCH.deb" >/dev/null
  echo "package-debian: $DIST/${p}_${VERSION}_$ARCH.deb"
done

# lintian: errors fail the build; the warnings are listed.
lintian_out=$work/lintian.txt
lintian --tag-display-limit 0 "$DIST"/*.deb >"$lintian_out" 2>&1 || true
cat "$lintian_out"
if grep -q '^E:' "$lintian_out"; then
  echo "package-debian: lintian reports errors" >&2
  exit 1
fi
