#!/usr/bin/env bash
# Tests the Debian packages as a user gets them: builds them
# (scripts/package-debian.sh), installs dist/*.deb with apt-get into this
# machine, then
#   - builds a consumer outside the tree with pkg-config and with
#     find_package(vlxmlrpc), both against the installed package only;
#   - starts the installed vlsim (which loads the library by its SONAME)
#     and calls it with the installed vlrpc;
#   - checks that the tools package works without the development package;
#   - removes the packages again (and whatever apt pulled in for them) and
#     checks that no file of theirs and no package is left over.
# Needs root (or sudo) for apt-get. SKIP_BUILD=1 reuses dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
DIST=${DIST_DIR:-dist}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
apt_get() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -qq "$@"; }
purge_installed() { # packages...: purges those of them that are installed
  local p todo=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$' && todo+=("$p")
  done
  [ ${#todo[@]} -eq 0 ] || apt_get purge "${todo[@]}" >/dev/null
}

[ "${SKIP_BUILD:-0}" = 1 ] || bash scripts/package-debian.sh
debs=("$PWD/$DIST"/*.deb)
[ -f "${debs[0]}" ] || { echo "test-debian: no packages in $DIST" >&2; exit 1; }
packages=()
for d in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$d" Package)"); done
libpkg=$(printf '%s\n' "${packages[@]}" | grep -E '^libvlxmlrpc[0-9]+$')

work=$(mktemp -d /tmp/vlx_debian_XXXXXX)
vlsim_pid=""
installed_here=0
cleanup() {
  [ -n "$vlsim_pid" ] && kill "$vlsim_pid" 2>/dev/null && wait "$vlsim_pid" 2>/dev/null
  # Never leave the packages behind, whatever failed.
  if [ $installed_here = 1 ]; then purge_installed "${packages[@]}" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    echo "test-debian: $p is installed already; remove it first" >&2
    exit 1
  fi
done
state() { dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' | grep ' installed$' | sort; }
state >"$work/before"
# The files the packages bring; none may exist before or after.
for d in "${debs[@]}"; do dpkg-deb -c "$d"; done | awk '$1 !~ /^d/ {print substr($6, 2)}' |
  sort -u >"$work/files"
while read -r f; do
  if [ -e "$f" ] || [ -L "$f" ]; then
    echo "test-debian: $f exists before the installation" >&2
    exit 1
  fi
done <"$work/files"

echo "== installing ${packages[*]}"
installed_here=1
apt_get install "${debs[@]}" >/dev/null
state >"$work/installed"
comm -13 "$work/before" "$work/installed" | cut -d' ' -f1 | sed 's/:.*//' >"$work/new"

fail=0
bad() {
  echo "FAIL: $1"
  fail=1
}

echo "== consumer built with pkg-config and with find_package"
mkdir -p "$work/app"
cat >"$work/app/main.cpp" <<'CPP'
#include <bridge/server.h>
#include <xmlrpc/XmlRpcTypes.h>

#include <cstdio>
#include <string>

int main() {
    vlx::IRpcFunctionRef call = new vlx::TRpcFunction;
    call->SetObjectMethod("GetCount");
    std::string xml = call->GetRequestXML();
    _createXMLServer();
    int port = _getXMLServerPort();
    _closeXMLServer();
    std::printf("%s port %d\n", xml.find("<methodName>GetCount</methodName>") != std::string::npos
                                    ? "request ok" : "request wrong", port);
    return 0;
}
CPP
cat >"$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(vlx_package_probe LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(vlxmlrpc 1 REQUIRED)
add_executable(probe main.cpp)
target_link_libraries(probe PRIVATE vlxmlrpc::vlxmlrpc)
CMAKE
expect='request ok port 8080'
# shellcheck disable=SC2046
if g++ -o "$work/probe_pc" "$work/app/main.cpp" $(pkg-config --cflags --libs vlxmlrpc) 2>"$work/pc.log"; then
  [ "$("$work/probe_pc")" = "$expect" ] || bad "the pkg-config consumer gave: $("$work/probe_pc")"
  ldd "$work/probe_pc" | grep -qE "libvlxmlrpc\.so\.[0-9]+ => (/usr)?/lib/" ||
    bad "the pkg-config consumer does not load the installed library"
else
  cat "$work/pc.log"
  bad "building with pkg-config"
fi
# The static archive, with the system's shared libraries below it (Debian's
# libcurl cannot be linked statically without the development packages of
# all of its own dependencies).
# shellcheck disable=SC2046
if g++ -o "$work/probe_static" "$work/app/main.cpp" $(pkg-config --cflags vlxmlrpc) -l:libvlxmlrpc.a \
  $(pkg-config --libs libmicrohttpd libcurl libjpeg libssl libcrypto) -pthread \
  2>"$work/static.log"; then
  [ "$("$work/probe_static")" = "$expect" ] || bad "the statically linked consumer gave the wrong answer"
  ldd "$work/probe_static" | grep -q libvlxmlrpc && bad "the static consumer loads the shared library"
else
  cat "$work/static.log"
  bad "linking the static archive with pkg-config --static"
fi
if cmake -S "$work/app" -B "$work/app/build" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/app/build" >>"$work/cmake.log" 2>&1; then
  [ "$("$work/app/build/probe")" = "$expect" ] || bad "the find_package consumer gave the wrong answer"
  grep -q "vlxmlrpc_DIR:PATH=/usr/lib/" "$work/app/build/CMakeCache.txt" ||
    bad "find_package did not find the installed package"
else
  cat "$work/cmake.log"
  bad "building with find_package"
fi

run_vlsim() { # label: starts the installed vlsim, calls GetCount with vlrpc
  local label=$1 out=$work/vlsim-$1.out port="" i
  /usr/bin/vlsim --port 0 --key PackagedKey --data "$work/data-$label" >"$out" 2>&1 &
  vlsim_pid=$!
  for ((i = 0; i < 100; i++)); do
    port=$(sed -n 's/.*listening on .*(port \([0-9]*\)).*/\1/p' "$out")
    [ -n "$port" ] && break
    kill -0 "$vlsim_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    cat "$out"
    bad "$label: vlsim did not start"
  else
    local answer
    answer=$(/usr/bin/vlrpc --url "http://127.0.0.1:$port/" --key PackagedKey --json GetCount) ||
      bad "$label: vlrpc GetCount failed"
    grep -q '"Total"' <<<"$answer" || bad "$label: GetCount answered $answer"
    /usr/bin/vlrpc --url "http://127.0.0.1:$port/" --key WrongKey GetCount >/dev/null 2>&1 &&
      bad "$label: a wrong key was accepted"
    echo "$label: vlsim on port $port answered GetCount: $answer"
  fi
  kill "$vlsim_pid" 2>/dev/null
  wait "$vlsim_pid" 2>/dev/null || true
  vlsim_pid=""
}
echo "== the installed vlsim, called with vlrpc"
run_vlsim full
ldd /usr/bin/vlrpc | grep -qE "libvlxmlrpc\.so\.[0-9]+ => (/usr)?/lib/" || bad "vlrpc does not load the installed library"

echo "== the tools without the development package"
apt_get purge libvlxmlrpc-dev >/dev/null
[ -e /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH)"/libvlxmlrpc.so ] && bad "the development link stays"
run_vlsim runtime-only

echo "== removing the packages"
purge_installed "${packages[@]}"
# What apt installed for them goes too, and only that.
mapfile -t extra < <(grep -vxF -f <(printf '%s\n' "${packages[@]}") "$work/new" || true)
if [ ${#extra[@]} -gt 0 ]; then
  echo "removing what came with them: ${extra[*]}"
  apt_get purge "${extra[@]}" >/dev/null
fi
installed_here=0
state >"$work/after"
if ! cmp -s "$work/before" "$work/after"; then
  diff "$work/before" "$work/after" || true
  bad "the installed packages differ from before"
fi
while read -r f; do
  if [ -e "$f" ] || [ -L "$f" ]; then bad "$f is left after the removal"; fi
done <"$work/files"
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'not-installed' ||
    [ -z "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" ] || bad "$p is still known to dpkg"
done
ldconfig -p | grep -q "libvlxmlrpc\.so" && bad "the loader cache still lists libvlxmlrpc"

if [ $fail = 0 ]; then
  echo "test-debian: PASS (${packages[*]}: installed, consumers built, vlsim called, removed clean; $libpkg)"
fi
exit $fail
