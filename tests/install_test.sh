#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small program outside
# the tree against it, once through find_package(vlxmlrpc) and once through
# pkg-config; both programs must run and write the expected call.
set -euo pipefail
: "${VLXMLRPC_BIN:?the build directory}" "${VLXMLRPC_SRC:?the source directory}"

work=$(mktemp -d /tmp/vlx_install_XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$VLXMLRPC_BIN" --prefix "$prefix" >"$work/install.log"

# A sanitized library needs its run-times in the program too.
extra_flags=""
if [ "${VLXMLRPC_SANITIZED:-0}" = 1 ]; then
  extra_flags="-fsanitize=address,undefined"
fi

mkdir -p "$work/app"
cat >"$work/app/main.cpp" <<'CPP'
#include <cstdio>
#include <string>

#include <xmlrpc/XmlRpcCommon.h>
#include <xmlrpc/XmlRpcTypes.h>

int main() {
    vlx::IRpcFunctionRef call = new vlx::TRpcFunction;
    call->SetObjectMethod("Echo");
    vlx::IRpcStructRef s = new vlx::TRpcStruct;
    s->AddItem("when", 0.5);
    s->AddItemDateTime("date", vlx::IsoToDateTime("19980717T14:08:55"));
    call->AddItem(s);
    try {
        s->GetKeys("missing");
    } catch (const vlx::EXmlRpcError& e) {
        std::printf("%s\n", e.what());
    }
    const std::string xml = call->GetRequestXML();
    std::fwrite(xml.data(), 1, xml.size(), stdout);
    return 0;
}
CPP
cat >"$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(vlx_install_probe LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(vlxmlrpc REQUIRED)
add_executable(probe main.cpp)
target_link_libraries(probe PRIVATE vlxmlrpc::vlxmlrpc)
CMAKE

check_output() {
  local out=$1
  grep -q 'Key \[missing\] not found' "$out"
  grep -q '<methodName>Echo</methodName>' "$out"
  grep -q '<value><dateTime.iso8601>19980717T14:08:55</dateTime.iso8601></value>' "$out"
  grep -q '<value><double>0.5</double></value>' "$out"
  [ "$(tr -d '\n' <"$out" | tr -cd '\r' | wc -c)" -gt 10 ]  # CR LF line ends
}

# find_package
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$extra_flags" >"$work/configure.log"
cmake --build "$work/app/build" >"$work/build.log"
"$work/app/build/probe" >"$work/cmake.out"
check_output "$work/cmake.out"
# The program found the installed library, not the build tree's.
ldd "$work/app/build/probe" | grep -q "$prefix"

# pkg-config (the file names the configured prefix; point it at the temporary one)
libdir=$(dirname "$(find "$prefix" -name 'libvlxmlrpc.so' | head -1)")
export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_flags=$(pkg-config --define-variable=prefix="$prefix" --cflags --libs vlxmlrpc)
# shellcheck disable=SC2086
g++ $extra_flags "$work/app/main.cpp" -o "$work/probe_pc" $pc_flags -Wl,-rpath,"$libdir"
"$work/probe_pc" >"$work/pc.out"
check_output "$work/pc.out"
cmp "$work/cmake.out" "$work/pc.out"
echo "install test passed"
