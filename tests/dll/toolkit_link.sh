#!/usr/bin/env bash
# A C++ program linked the way the README tells C++ programs to link the
# toolkit catches the exceptions that the toolkit raises inside itself: the
# README's link command for the architecture (from the sh block under "**C++
# programs**" of "## Windows hosts") builds tests/windows/toolkit_error.cpp,
# which runs under Wine.
#   bash tests/dll/toolkit_link.sh ARCH BUILD_DIR   (WINEPREFIX set by the caller)
set -euo pipefail
arch=$1
build=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $arch in
  i686) folder=build-win32 ;;
  x86_64) folder=build-win64 ;;
  *) echo "FAIL: unknown architecture $arch"; exit 2 ;;
esac

# The block's command for this architecture, continuation lines joined.
command=$(awk '/^## Windows hosts/ {on=1; next} on && /^## / {exit}
               on && /^\*\*C\+\+ programs\*\*/ {cxx=1} cxx && /^```sh$/ {inblock=1; next}
               inblock && /^```$/ {exit} inblock {print}' "$src/README.md" |
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' | grep "^$arch-w64-mingw32-g++-posix " || true)
[ -n "$command" ] || { echo "FAIL: no $arch link command in the README"; exit 1; }

# The README's names for this tree, this build folder and the program.
command=${command//$folder\//$build/}
command=${command//-I SRC /-I $src }
command=${command// app.cpp / $src/tests/windows/toolkit_error.cpp }
command=${command//-o app.exe /-o $work/toolkit_error.exe }
echo "$command"
eval "$command"
# The x86_64 program loads the DLL beside it.
[ "$arch" = x86_64 ] && cp "$build/vlxmlrpc.dll" "$work/"
wine "$work/toolkit_error.exe"
