#!/usr/bin/env bash
# Runs the server load benchmark: our server, the xmlrpc-c peer and Python's
# SimpleXMLRPCServer under wrk at 1, 8 and 64 kept-alive connections, in one
# run, each for DURATION seconds (default 5; about 1 minute in all).
# Usage: bench/server_load.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-${BUILD_DIR:-build}}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
cmake --build "$BUILD_DIR" --target vlx_echo_server bridge_load_host mhd_load_server >/dev/null
# The xmlrpc-c peer exists only where xmlrpc-c's development files are installed.
cmake --build "$BUILD_DIR" --target xmlrpc_c_load_server >/dev/null 2>&1 ||
  echo "xmlrpc-c peer not built (apt-get install libxmlrpc-c++8-dev)" >&2
exec python3 bench/server_load_bench.py "$BUILD_DIR" --duration "${DURATION:-5}"
