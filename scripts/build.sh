#!/usr/bin/env bash
# Configures and builds the tree into $BUILD_DIR (default: build).
# Extra CMake arguments come from $CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
jobs=$(nproc)
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -DVLXMLRPC_WERROR=ON ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j "$jobs"
