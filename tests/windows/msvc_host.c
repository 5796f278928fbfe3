/* A host built the way MSVC builds one: compiled by clang in MSVC mode
 * (_MSC_VER defined, so the kit's header takes its MSVC branch) and linked
 * by lld-link against the kit's vlxmlrpc.lib, with no C run-time at all.
 * It creates the server, checks the defaults through the imports, the
 * dllimport variable _XMLServer included, closes it and exits with 0 when
 * everything held. */
#ifndef _MSC_VER
#error "compile this in MSVC mode"
#endif

#include "vlxmlrpc.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static int32_t __cdecl onCommand(int32_t command, void** slot) {
    (void)command;
    (void)slot;
    return 43;
}

void __cdecl start(void) {
    unsigned int failed = 0;
    if (_XMLServer != 0 || _getXMLServerPort() != -1) failed |= 1;
    _createXMLServer();
    if (_XMLServer == 0 || _getXMLServerPort() != 8080 || _getXMLServerStatus()) failed |= 2;
    _setXMLServerCallBack(onCommand);
    _setXMLAccessKey("MsvcModeKey");
    _setXMLServerPort(8123);
    if (_getXMLServerPort() != 8123) failed |= 4;
    _closeXMLServer();
    if (_XMLServer != 0) failed |= 8;
    ExitProcess(failed);
}
