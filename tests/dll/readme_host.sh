#!/usr/bin/env bash
# The README's C declarations for Windows hosts work against the real DLL:
# the snippet of "## Windows hosts" is compiled into a small host for each
# architecture, which loads vlxmlrpc.dll under Wine, finds the nine exports by
# the README's names and types, creates a server, reads its default port and
# status, and closes it again.
#   bash tests/dll/readme_host.sh ARCH BUILD_DIR   (WINEPREFIX set by the caller)
set -euo pipefail
arch=$1
build=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first C block of the section.
awk '/^## Windows hosts/ {on=1; next} on && /^## / {exit}
     on && /^```c$/ {inblock=1; next} inblock && /^```$/ {exit} inblock {print}' \
  "$src/README.md" >"$work/snippet.c"
[ -s "$work/snippet.c" ] || { echo "FAIL: no C block in the README's Windows section"; exit 1; }

# Declarations (includes and typedefs) at file scope, the statements in main.
{
  grep -E '^(#include|typedef|#define)' "$work/snippet.c"
  echo '#include <stdio.h>'
  echo 'int main(void) {'
  grep -vE '^(#include|typedef|#define)' "$work/snippet.c"
  cat <<'C'
    if (dll == NULL || createXMLServer == NULL || setXMLServerPort == NULL || XMLServer == NULL) {
        printf("FAIL: the DLL or an export is missing\n");
        return 1;
    }
    PFcloseXMLServer closeXMLServer = VLX_PROC(PFcloseXMLServer, "_closeXMLServer");
    PFsetXMLServerCallBack setCallBack = VLX_PROC(PFsetXMLServerCallBack, "_setXMLServerCallBack");
    PFgetXMLServerStatus getStatus = VLX_PROC(PFgetXMLServerStatus, "_getXMLServerStatus");
    PFsetXMLServerStatus setStatus = VLX_PROC(PFsetXMLServerStatus, "_setXMLServerStatus");
    PFgetXMLServerPort getPort = VLX_PROC(PFgetXMLServerPort, "_getXMLServerPort");
    PFsetXMLAccessKey setKey = VLX_PROC(PFsetXMLAccessKey, "_setXMLAccessKey");
    if (!closeXMLServer || !setCallBack || !getStatus || !setStatus || !getPort || !setKey) {
        printf("FAIL: an export is missing\n");
        return 1;
    }
    int ok = *XMLServer == NULL && getPort() == -1;
    createXMLServer();
    ok = ok && *XMLServer != NULL && getPort() == 8080 && getStatus() == 0;
    setXMLServerPort(8091);
    setKey("ChangeMe");
    ok = ok && getPort() == 8091;
    closeXMLServer();
    ok = ok && *XMLServer == NULL && getPort() == -1;
    printf("%s: the README's declarations drive vlxmlrpc.dll\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
C
} >"$work/host.c"

"$arch-w64-mingw32-gcc-posix" -std=c11 -Wall -Wextra -Werror -o "$work/readme_host.exe" \
  "$work/host.c"
cp "$build/vlxmlrpc.dll" "$work/"
wine "$work/readme_host.exe"
