#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for $1 seconds (default 60), in
# parallel. A crash, a leak or a sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/install-deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DVLXMLRPC_FUZZ=ON -DVLXMLRPC_BUILD_TESTS=OFF \
  -DVLXMLRPC_BUILD_BENCH=OFF -DVLXMLRPC_BUILD_TOOLS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)"
targets=$(find build-fuzz/fuzz -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
if [ -z "$targets" ]; then
  echo "no fuzz targets built"
  exit 0
fi
pids=()
for t in $targets; do
  name=$(basename "$t")
  corpus=fuzz/corpus/$name
  work=build-fuzz/run/$name
  mkdir -p "$work/corpus"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/corpus/" 2>/dev/null || true
  "$t" "${dict[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1 &
  pids+=("$!:$name")
done
status=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz $name: ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' build-fuzz/run/$name/log | tail -1))"
  else
    echo "fuzz $name: FAILED"; tail -n 60 "build-fuzz/run/$name/log"; status=1
  fi
done
exit $status
