#!/usr/bin/env bash
# Tests the Windows release kit from its zip alone, as its user gets it:
#   bash tests/windows/kit_test.sh dist/vlxmlrpc-<version>-windows.zip
# In an empty folder: unzip, check SHA256SUMS; then for x86 and x64
#   - build examples/host.c with mingw-w64 from the kit's include/ and lib/
#     only, run it under Wine and drive it from Linux (kit_host.py);
#   - compile a C host in MSVC mode (clang, _MSC_VER) and link it with
#     lld-link against the kit's vlxmlrpc.lib, no C run-time, and run it;
#   - build a C++ program against include/toolkit and libvlxmlrpc_toolkit.a;
# and for the relinking kit: rebuild libmicrohttpd from the kit's own source
# package with a visible change (the reason phrase of 200), relink
# vlxmlrpc.dll with relink.sh, drive the relinked DLL, and check that
# relink.sh refuses an archive that is not a libmicrohttpd or is one of the
# other architecture.
# Wine prefixes: VLX_WINEPREFIX32 / VLX_WINEPREFIX64 (scripts/test-windows.sh
# sets them). VLX_KIT_ARCHS narrows the architectures (default "i686 x86_64").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
: "${VLX_WINEPREFIX32:?}" "${VLX_WINEPREFIX64:?}"
export WINEDEBUG=${WINEDEBUG:--all}
ARCHS=${VLX_KIT_ARCHS:-i686 x86_64}

work=$(mktemp -d /tmp/vlx_kit_XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0
bad() {
  echo "FAIL: $1"
  fail=1
}

mkdir "$work/unzipped"
(cd "$work/unzipped" && unzip -q "$zip")
kit=$(find "$work/unzipped" -mindepth 1 -maxdepth 1 -type d)
[ "$(find "$work/unzipped" -mindepth 1 -maxdepth 1 | wc -l)" = 1 ] || bad "the zip holds more than one top folder"
cd "$kit"
echo "-- kit: checksums"
(sha256sum --quiet -c SHA256SUMS) || bad "SHA256SUMS does not match"
listed=$(awk '{print $2}' SHA256SUMS | LC_ALL=C sort)
present=$(find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort)
[ "$listed" = "$present" ] || bad "SHA256SUMS does not list exactly the kit's files"
for f in include/vlxmlrpc.h examples/host.c NOTICE README.txt relink/relink.sh \
  relink/build-libmicrohttpd.sh relink/vlxmlrpc.def; do
  [ -f "$f" ] || bad "$f is missing"
done
grep -q '#include "' include/vlxmlrpc.h && bad "include/vlxmlrpc.h includes another header of the tree"
# The header alone compiles as C++ too, with both compilers' dialects.
echo '#include "vlxmlrpc.h"
int main() { _createXMLServer(); return _XMLServer == nullptr ? 1 : 0; }' >"$work/header.cpp"
x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -fsyntax-only -Iinclude "$work/header.cpp" ||
  bad "include/vlxmlrpc.h does not compile as C++ with mingw-w64"
clang++ --target=x86_64-pc-windows-msvc -ffreestanding -Wall -Wextra -Werror -fsyntax-only -Iinclude \
  "$work/header.cpp" || bad "include/vlxmlrpc.h does not compile as C++ in MSVC mode"
for l in libmicrohttpd curl openssl libjpeg-turbo gcc-runtime mingw-w64; do
  ls LICENSES/"$l"-* >/dev/null 2>&1 || bad "LICENSES/ has no licence of $l"
  grep -q "LICENSES/$l-" NOTICE || bad "NOTICE does not point at the licence of $l"
done

prefix_of() { if [ "$1" = i686 ]; then echo "$VLX_WINEPREFIX32"; else echo "$VLX_WINEPREFIX64"; fi; }
for arch in $ARCHS; do
  if [ "$arch" = i686 ]; then sub=x86 machine=i386 imp=__imp__; else sub=x64 machine=i386:x86-64 imp=__imp_; fi
  export WINEPREFIX
  WINEPREFIX=$(prefix_of "$arch")
  for f in "$sub/vlxmlrpc.dll" "$sub/vlxmlrpc.pdb" "$sub/vlxmlrpc.dll.debug" "lib/$sub/vlxmlrpc.dll.a" \
    "lib/$sub/vlxmlrpc.lib" "lib/$sub/libvlxmlrpc_toolkit.a"; do
    [ -f "$f" ] || bad "$f is missing"
  done
  # The PDB beside the DLL is the one its CodeView entry names.
  guid_dll=$(llvm-readobj --coff-debug-directory "$sub/vlxmlrpc.dll" | sed -n 's/.*PDBGUID: (\(.*\))/\1/p' | tr -d ' ')
  guid_pdb=$(llvm-pdbutil dump -summary "$sub/vlxmlrpc.pdb" | sed -n 's/.*GUID: {\(.*\)}/\1/p')
  # The directory holds the GUID's first three fields little-endian.
  g=$guid_dll
  want="${g:6:2}${g:4:2}${g:2:2}${g:0:2}-${g:10:2}${g:8:2}-${g:14:2}${g:12:2}-${g:16:4}-${g:20:12}"
  [ -n "$guid_pdb" ] && [ "${want^^}" = "${guid_pdb^^}" ] ||
    bad "$sub: the DLL's CodeView entry ($guid_dll) does not name $sub/vlxmlrpc.pdb ($guid_pdb)"

  echo "-- kit $sub: examples/host.c with mingw-w64, from the kit alone"
  mkdir -p "$work/host-$sub"
  if "$arch-w64-mingw32-gcc-posix" -std=c11 -Wall -Wextra -Werror -Iinclude examples/host.c \
    -Llib/$sub -lvlxmlrpc -o "$work/host-$sub/host.exe"; then
    cp "$sub/vlxmlrpc.dll" "$work/host-$sub/"
    python3 "$here/kit_host.py" "$work/host-$sub/host.exe" || bad "$sub: host.exe"
  else
    bad "$sub: examples/host.c does not build from the kit"
  fi

  echo "-- kit $sub: a C host in MSVC mode, linked by lld-link against vlxmlrpc.lib"
  for s in _createXMLServer _closeXMLServer _setXMLServerCallBack _getXMLServerStatus \
    _setXMLServerStatus _getXMLServerPort _setXMLServerPort _setXMLAccessKey _XMLServer; do
    llvm-nm "lib/$sub/vlxmlrpc.lib" 2>/dev/null | grep -qE " ${imp}${s}$" ||
      bad "$sub: vlxmlrpc.lib has no import of $s"
  done
  m=$work/msvc-$sub
  mkdir -p "$m"
  # kernel32's one function, as an MSVC import library of its own.
  if [ "$arch" = i686 ]; then exitp=ExitProcess@4; else exitp=ExitProcess; fi
  printf 'LIBRARY kernel32.dll\nEXPORTS\n    %s\n' "$exitp" >"$m/kernel32.def"
  if llvm-dlltool -k -m "$machine" -d "$m/kernel32.def" -l "$m/kernel32.lib" &&
    clang --target="$arch-pc-windows-msvc" -ffreestanding -O1 -Wall -Wextra -Werror -Iinclude \
      -c "$here/msvc_host.c" -o "$m/msvc_host.obj" &&
    lld-link /nologo /entry:start /subsystem:console /nodefaultlib /out:"$m/msvc_host.exe" \
      "$m/msvc_host.obj" "lib/$sub/vlxmlrpc.lib" "$m/kernel32.lib"; then
    cp "$sub/vlxmlrpc.dll" "$m/"
    if (cd "$m" && timeout 120 wine msvc_host.exe); then
      echo "PASS: the MSVC-mode host drives vlxmlrpc.dll through vlxmlrpc.lib"
    else
      bad "$sub: the MSVC-mode host failed (exit $?)"
    fi
  else
    bad "$sub: the MSVC-mode host does not build"
  fi

  echo "-- kit $sub: a C++ program with the static toolkit"
  t=$work/toolkit-$sub
  mkdir -p "$t"
  cat >"$t/app.cpp" <<'CPP'
#include <cstdio>
#include <string>

#include "xmlrpc/XmlRpcTypes.h"

int main() {
    vlx::IRpcFunctionRef call = new vlx::TRpcFunction;
    call->SetObjectMethod("GetCount");
    vlx::IRpcStructRef s = new vlx::TRpcStruct;
    s->AddItem("VLXMLRPCKey", std::string("k"));
    call->AddItem(s);
    try {
        s->GetKeys("missing");
    } catch (const vlx::EXmlRpcError& e) {
        std::printf("caught: %s\n", e.what());
    }
    std::string xml = call->GetRequestXML();
    std::printf("%s\n", xml.find("<methodName>GetCount</methodName>") != std::string::npos ? "ok" : "wrong");
    return 0;
}
CPP
  if "$arch-w64-mingw32-g++-posix" -std=c++20 -Iinclude/toolkit "$t/app.cpp" "lib/$sub/libvlxmlrpc_toolkit.a" \
    -static -lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32 -lgdi32 -o "$t/app.exe"; then
    out=$(cd "$t" && timeout 120 wine app.exe | tr -d '\r')
    if grep -qx ok <<<"$out" && grep -q '^caught: .*missing' <<<"$out"; then
      echo "PASS: the toolkit links statically and throws and catches across it"
    else
      bad "$sub: the toolkit program printed: $out"
    fi
  else
    bad "$sub: a C++ program does not link the static toolkit"
  fi
done

echo "-- kit: relinking against a libmicrohttpd rebuilt from the kit's source"
r=$work/relink
mkdir -p "$r"
cp -r relink "$r/kit"
cd "$r/kit"
dpkg-source --no-check -x source/libmicrohttpd_*.dsc "$r/mhd" >/dev/null 2>&1 || bad "the source package does not unpack"
# A change that shows on the wire: the reason phrase of status 200.
sed -i 's/_MHD_S_STR_W_LEN ("OK")/_MHD_S_STR_W_LEN ("OK relinked")/' "$r/mhd/src/microhttpd/reason_phrase.c"
grep -q '"OK relinked"' "$r/mhd/src/microhttpd/reason_phrase.c" || bad "the reason phrase was not changed"
relinked_arch=""
for arch in $ARCHS; do
  if [ "$arch" = i686 ]; then sub=x86; else sub=x64; fi
  export WINEPREFIX
  WINEPREFIX=$(prefix_of "$arch")
  if ./build-libmicrohttpd.sh "$r/mhd" "$arch" >/dev/null &&
    ./relink.sh "libmicrohttpd-$arch/lib/libmicrohttpd.a" "$arch"; then
    mkdir -p "$r/run-$sub"
    cp "relinked-$arch/vlxmlrpc.dll" "$work/host-$sub/host.exe" "$r/run-$sub/"
    python3 "$here/kit_host.py" "$r/run-$sub/host.exe" --reason "OK relinked" || bad "$sub: the relinked DLL"
    relinked_arch=$arch
  else
    bad "$arch: building libmicrohttpd or relinking failed"
  fi
done
# relink.sh refuses what is not a libmicrohttpd of the architecture.
if ./relink.sh x86/libjpeg.a i686 >"$r/refused.log" 2>&1; then
  bad "relink.sh accepted libjpeg.a as a libmicrohttpd"
else
  grep -q "not a libmicrohttpd" "$r/refused.log" || bad "relink.sh failed on libjpeg.a without saying why"
fi
if [ -n "$relinked_arch" ]; then
  other=i686
  [ "$relinked_arch" = i686 ] && other=x86_64
  if OUT_DIR="$r/wrong" ./relink.sh "libmicrohttpd-$relinked_arch/lib/libmicrohttpd.a" "$other" \
    >"$r/wrong.log" 2>&1; then
    bad "relink.sh accepted a $relinked_arch libmicrohttpd for $other"
  fi
  [ -e "$r/wrong/vlxmlrpc.dll" ] && bad "relink.sh left a DLL after refusing"
fi
./relink.sh >/dev/null 2>&1 && bad "relink.sh without arguments succeeded"

[ $fail = 0 ] && echo "kit: PASS ($(basename "$zip"))"
exit $fail
