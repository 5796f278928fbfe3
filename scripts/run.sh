#!/usr/bin/env bash
# Installs what is missing, builds, and runs the project's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if [ -x "$BUILD_DIR/tools/vlsim/vlsim" ]; then
  # The console (a web page on loopback) shows the station; vlsim prints its
  # address with the token it needs.
  exec "$BUILD_DIR/tools/vlsim/vlsim" --lib "$BUILD_DIR/libvlxmlrpc.so" --port "${PORT:-8080}" \
    --console "${CONSOLE_PORT:-8081}" "$@"
fi
exec "$BUILD_DIR/examples/documents/documents_example" "$@"
