// _closeXMLServer on Windows: the body (vlx_close_server, bridge/server.cpp)
// closes the server and returns the reference to this module that the server
// object held; the thunk then jumps to FreeLibrary with it, so that
// FreeLibrary returns straight to the host. When the host had called
// FreeLibrary before closing, this is the last reference and the module is
// unmapped inside FreeLibrary: no instruction of it runs after that.
#include "bridge/server.h"

extern "C" void* vlx_close_server(void) noexcept;

#if defined(__i386__)

// cdecl, no arguments: the return address is replaced by FreeLibrary's
// argument and pushed again above it; FreeLibrary (stdcall) pops both.
asm(R"(
    .text
    .p2align 4
    .globl __closeXMLServer
    .def __closeXMLServer; .scl 2; .type 32; .endef
__closeXMLServer:
    call _vlx_close_server
    testl %eax, %eax
    jz 1f
    popl %ecx
    pushl %eax
    pushl %ecx
    jmp *__imp__FreeLibrary@4
1:
    ret
)");

#elif defined(__x86_64__)

asm(R"(
    .text
    .p2align 4
    .globl _closeXMLServer
    .def _closeXMLServer; .scl 2; .type 32; .endef
    .seh_proc _closeXMLServer
_closeXMLServer:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    call vlx_close_server
    movq %rax, %rcx
    addq $40, %rsp
    testq %rcx, %rcx
    jz 1f
    rex.W jmp *__imp_FreeLibrary(%rip)
1:
    ret
    .seh_endproc
)");

#else
#error "the close thunk knows i686 and x86_64 only"
#endif
