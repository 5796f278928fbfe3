#!/usr/bin/env bash
# Runs the server load benchmark: our toolkit server and the bridge with a C
# host beside the ceilings (bare libmicrohttpd, nginx where installed) and
# the peers (xmlrpc-c, Python's SimpleXMLRPCServer) under wrk at 1, 8 and 64
# kept-alive connections, in ROUNDS rounds (default 3) of DURATION seconds
# each (default 5); then the attack benchmark (slow heads, 15 MB bodies, and
# the attacks on the listener's limits from many addresses: slow and bursty
# bodies, growing chunked bodies, slow heads, idle sockets) for
# ATTACK_DURATION seconds per scenario (default 15). About 12 minutes in all.
# Usage: bench/server_load.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-${BUILD_DIR:-build}}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
cmake --build "$BUILD_DIR" --target vlx_echo_server bridge_load_host mhd_load_server >/dev/null
# The xmlrpc-c peer exists only where xmlrpc-c's development files are installed.
cmake --build "$BUILD_DIR" --target xmlrpc_c_load_server >/dev/null 2>&1 ||
  echo "xmlrpc-c peer not built (apt-get install libxmlrpc-c++8-dev)" >&2
python3 bench/server_load_bench.py "$BUILD_DIR" --duration "${DURATION:-5}" --rounds "${ROUNDS:-3}"
echo
exec python3 bench/server_attack_bench.py "$BUILD_DIR" --duration "${ATTACK_DURATION:-15}" --all
