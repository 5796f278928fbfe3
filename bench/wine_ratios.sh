#!/usr/bin/env bash
# The library's own work on Windows against Linux, in one run: each of
# values_bench, parse_bench and images_bench runs from the Linux build and
# then, under Wine, from the i686 and x86_64 builds of the same tree; at the
# end one table gives every benchmark's median time and the ratios
# Windows/Linux. Under Wine the code is the same machine code as on Windows;
# only system calls and the heap are Wine's.
#
#   bash bench/wine_ratios.sh [FILTER]
#
# FILTER is Google Benchmark's --benchmark_filter (a regular expression;
# default all). Build first: the Linux build with Google Benchmark installed
# (scripts/build.sh), the Windows builds with scripts/build-windows.sh, which
# cross-builds Google Benchmark too. Overrides: BUILD (the Linux build folder,
# default build), BUILD_WIN32, BUILD_WIN64 (default build-win32, build-win64;
# "" skips one), VLX_WINE_DIR (the Wine prefixes, as scripts/test-windows.sh
# uses them), VLX_BENCH_PROGRAMS (default "values_bench parse_bench
# images_bench"), VLX_BENCH_REPETITIONS (default 5; images_bench sets its
# own). The machine's load average is printed before and after: the ratios
# of one run are what counts on a shared machine, not the absolute times.
#
# Not part of CI: it takes minutes and its figures depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ "${1:-}" != --inside-display ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" --inside-display "$@"
fi
[ "${1:-}" = --inside-display ] && shift

FILTER=${1:-.}
BUILD=${BUILD:-build}
BUILD_WIN32=${BUILD_WIN32-build-win32}
BUILD_WIN64=${BUILD_WIN64-build-win64}
WINE_DIR=${VLX_WINE_DIR:-$HOME/.cache/vlxmlrpc/wine}
PROGRAMS=${VLX_BENCH_PROGRAMS:-values_bench parse_bench images_bench}
REPS=${VLX_BENCH_REPETITIONS:-5}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix_for() { # arch -> its Wine prefix, made on first use
  local bits=32 p
  [ "$1" = x86_64 ] && bits=64
  p="$WINE_DIR/prefix-win$bits"
  if [ ! -f "$p/system.reg" ]; then
    mkdir -p "$p"
    WINEPREFIX=$p WINEARCH=win$bits wineboot -i >/dev/null 2>&1
    WINEPREFIX=$p wineserver -w
  fi
  echo "$p"
}

run() { # label program-path json [wine prefix]
  local label=$1 exe=$2 out=$3 prefix=${4:-}
  echo "== $label: $(basename "$exe")  (load average:$(uptime | sed 's/.*load average://'))"
  local args=(--benchmark_filter="$FILTER" --benchmark_repetitions="$REPS"
    --benchmark_report_aggregates_only=true --benchmark_out_format=json)
  if [ -n "$prefix" ]; then
    # Wine wants the output file as a Windows path.
    WINEPREFIX=$prefix wine "$exe" "${args[@]}" --benchmark_out="Z:${out//\//\\}" >"$out.log" 2>&1 ||
      { tail -n 20 "$out.log"; return 1; }
  else
    "$exe" "${args[@]}" --benchmark_out="$out" >"$out.log" 2>&1 ||
      { tail -n 20 "$out.log"; return 1; }
  fi
  # The program's own closing lines (images_bench prints its floors).
  sed -n '/^[A-Za-z].* x the floor/p' "$out.log"
}

echo "load average at the start:$(uptime | sed 's/.*load average://') ($(nproc) cores)"
for prog in $PROGRAMS; do
  [ -x "$BUILD/bench/$prog" ] || { echo "missing $BUILD/bench/$prog: build it first" >&2; exit 1; }
  run "linux" "$BUILD/bench/$prog" "$work/$prog.linux.json"
  for arch in i686 x86_64; do
    dir=$BUILD_WIN32
    [ "$arch" = x86_64 ] && dir=$BUILD_WIN64
    [ -n "$dir" ] || continue
    exe="$dir/bench/$prog.exe"
    [ -f "$exe" ] || { echo "missing $exe: build it first" >&2; exit 1; }
    run "$arch" "$exe" "$work/$prog.$arch.json" "$(prefix_for "$arch")"
  done
done
for arch in i686 x86_64; do
  WINEPREFIX="$WINE_DIR/prefix-win$([ $arch = i686 ] && echo 32 || echo 64)" wineserver -k 2>/dev/null || true
done
echo "load average at the end:$(uptime | sed 's/.*load average://')"

python3 - "$work" $PROGRAMS <<'EOF'
import json, os, sys

work, programs = sys.argv[1], sys.argv[2:]

def medians(path):
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        out[b["run_name"]] = b["real_time"] * scale
        # A figure of the server's CPU per call, where a benchmark reports one.
        if "server_cpu_ms" in b:
            out[b["run_name"] + " server CPU"] = b["server_cpu_ms"]
    return out

print()
print("median real time in ms (server CPU per call where named); ratio = Windows under Wine / Linux")
print("%-52s %10s %10s %7s %10s %7s" % ("benchmark", "linux", "i686", "ratio", "x86_64", "ratio"))
for prog in programs:
    linux = medians(os.path.join(work, prog + ".linux.json"))
    win = {a: medians(os.path.join(work, "%s.%s.json" % (prog, a))) for a in ("i686", "x86_64")}
    print("-- " + prog)
    for name, t in linux.items():
        cells = []
        for a in ("i686", "x86_64"):
            w = win[a].get(name)
            cells += ["%10.4f" % w, "%7.2f" % (w / t)] if w else ["%10s" % "-", "%7s" % "-"]
        print("%-52s %10.4f %s" % (name[:52], t, " ".join(cells)))
    for name in sorted(set(win["i686"]) | set(win["x86_64"])):
        if name not in linux:
            cells = ["%10.4f" % win[a][name] if name in win[a] else "%10s" % "-"
                     for a in ("i686", "x86_64")]
            print("%-52s %10s %s %7s %s" % (name[:52], "-", cells[0], "", cells[1]))
EOF
