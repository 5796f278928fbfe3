#!/usr/bin/env bash
# Relinks vlxmlrpc.dll against a libmicrohttpd of your own, with mingw-w64:
#
#   relink.sh LIBMICROHTTPD_A [i686|x86_64]      (i686 when left out)
#
# LIBMICROHTTPD_A is a static libmicrohttpd.a built for that architecture,
# for instance by build-libmicrohttpd.sh from the source package in source/.
# The DLL is linked from the library's object code (ARCH/libvlxmlrpc_static.a),
# the other libraries it links statically (ARCH/*.a), the module definition
# file (vlxmlrpc.def) and the version resource (ARCH/vlxmlrpc.rc), exactly as
# the shipped DLL was. It is written with its import library to
# relinked-ARCH/ in the current folder (OUT_DIR overrides).
#
# Needs Debian's mingw-w64 (g++-mingw-w64-i686-posix or
# g++-mingw-w64-x86-64-posix); another mingw-w64 GCC 12 works with
# MINGW_CXX, MINGW_NM and MINGW_WINDRES set to its programs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
  echo "usage: relink.sh LIBMICROHTTPD_A [i686|x86_64]" >&2
  exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
mhd=$1
arch=${2:-i686}
case $arch in
  i686) dir=$here/x86 format=pe-i386 prefix=_ ;;
  x86_64) dir=$here/x64 format=pe-x86-64 prefix="" ;;
  *) usage ;;
esac
triple=$arch-w64-mingw32
cxx=${MINGW_CXX:-$triple-g++-posix}
nm=${MINGW_NM:-$triple-nm}
windres=${MINGW_WINDRES:-$triple-windres}
out=${OUT_DIR:-$PWD/relinked-$arch}

fail() {
  echo "relink.sh: $*" >&2
  exit 1
}
for tool in "$cxx" "$nm" "$windres"; do
  command -v "$tool" >/dev/null || fail "$tool not found (install Debian's mingw-w64 for $arch)"
done

# The archive must be a libmicrohttpd for this architecture: an archive of
# $format objects that defines MHD_get_version and every MHD_ function the
# library's objects call.
[ -f "$mhd" ] || fail "$mhd does not exist"
defined=$("$nm" -g --defined-only "$mhd" 2>/dev/null) || fail "$mhd is not an archive of object files"
formats=$(objdump -a "$mhd" 2>/dev/null | sed -n 's/.*file format //p' | sort -u || true)
if [ -n "$formats" ] && [ "$formats" != "$format" ]; then
  fail "$mhd holds $formats objects, not $format ($arch)"
fi
grep -qE " T ${prefix}MHD_get_version$" <<<"$defined" ||
  fail "$mhd is not a libmicrohttpd (no MHD_get_version)"
missing=""
for sym in $("$nm" -u "$dir/libvlxmlrpc_static.a" 2>/dev/null | awk '{print $2}' |
  grep -E "^${prefix}MHD_" | sort -u); do
  grep -qE " [TDBR] $sym$" <<<"$defined" || missing="$missing ${sym#"$prefix"}"
done
[ -z "$missing" ] || fail "$mhd lacks what the library calls:$missing"

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$windres" -O coff -i "$dir/vlxmlrpc.rc" -o "$work/version.o"

# The link arguments of the shipped DLL, with @MHD@ where its libmicrohttpd
# was and the other archives by their names in $dir.
args=()
while IFS= read -r a; do
  case $a in
    @MHD@) args+=("$mhd") ;;
    -*) args+=("$a") ;;
    *) args+=("$dir/$a") ;;
  esac
done <"$dir/link-libs.txt"

rm -f "$out/vlxmlrpc.dll" "$out/vlxmlrpc.dll.a"
"$cxx" -shared -o "$out/vlxmlrpc.dll" "$here/vlxmlrpc.def" "$work/version.o" \
  -static -static-libgcc -static-libstdc++ -Wl,--no-undefined -Wl,--exclude-libs,ALL \
  -Wl,--out-implib,"$out/vlxmlrpc.dll.a" \
  -Wl,--whole-archive "$dir/libvlxmlrpc_static.a" -Wl,--no-whole-archive "${args[@]}"
echo "relink.sh: $out/vlxmlrpc.dll ($arch) linked against $mhd"
