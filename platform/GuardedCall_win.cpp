// The guarded call on Windows: a small thunk of our own, written in assembly
// because the barrier must sit exactly between the library's frames and the
// callee's, and the compiler has no structured-exception blocks of its own.
//
// i686: the thunk links a registration record (next, handler, then its own
// data) into the thread's handler chain at fs:[0] and keeps the stack
// pointer of the call in ESI, a callee-saved register, so that a callee that
// pops its arguments (stdcall) or leaves the stack unbalanced is put right.
// The handler records the code, lets RtlUnwind run the unwind handlers of
// the frames above the record and unlink them, then resumes in the thunk on
// the record's own stack with the frame pointer the record implies.
//
// x86_64: the thunk has unwind information naming the handler; the handler
// records the code and unwinds to the thunk's resume point with RtlUnwind,
// which restores the callee-saved registers from the frames it unwinds.
//
// Both resume points reset the x87 control word and the SSE control and
// status register to what they were before the call: a callee interrupted
// half-way may have left them changed or the x87 stack full. (SSE is taken
// for granted on i686: every processor that runs a supported Windows has it.)
#include <windows.h>

#include "platform/GuardedCall.h"

namespace {

// Filled by the handler; read after the thunk returns.
struct TSehInfo {
    uint32_t Code;
    uint32_t Raised;
};

}  // namespace

extern "C" {
int32_t vlx_guarded_call(vlx::TGuardedFunction fn, int32_t command, void** slot, TSehInfo* info);
}

#if defined(__i386__)

// Frame of vlx_guarded_call below EBP: saved EBX, ESI, EDI (-4, -8, -12),
// the x87 control word (-16), MXCSR (-20), then the registration record at
// -32: next (-32), handler (-28), the TSehInfo address (-24). So the record's
// own data is at +8 (info), +12 (MXCSR) and +16 (control word), and EBP is
// the record's address plus 32. ExceptionFlags 6: EXCEPTION_UNWINDING |
// EXCEPTION_EXIT_UNWIND. RtlUnwind may change EBX, ESI and EDI: the handler
// does not return after it, and the thunk reloads them from its frame.
asm(R"(
    .text
    .p2align 4
    .globl _vlx_guarded_call
    .def _vlx_guarded_call; .scl 2; .type 32; .endef
_vlx_guarded_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $8, %esp
    fnstcw 4(%esp)
    stmxcsr (%esp)
    pushl 20(%ebp)
    pushl $_vlx_guarded_handler
    pushl %fs:0
    movl %esp, %fs:0
    movl %esp, %esi
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    movl %esi, %esp
_vlx_guarded_leave:
    movl (%esp), %ecx
    movl %ecx, %fs:0
    addl $20, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

_vlx_guarded_resume:
    cld
    ldmxcsr 12(%esp)
    fninit
    fldcw 16(%esp)
    jmp _vlx_guarded_leave

    .def _vlx_guarded_handler; .scl 3; .type 32; .endef
_vlx_guarded_handler:
    movl 4(%esp), %eax
    testl $6, 4(%eax)
    jnz 1f
    movl 8(%esp), %ecx
    movl 8(%ecx), %edx
    movl (%eax), %ecx
    movl %ecx, (%edx)
    movl $1, 4(%edx)
    movl 8(%esp), %ecx
    pushl $0
    pushl %eax
    pushl $_vlx_guarded_resume
    pushl %ecx
    call *__imp__RtlUnwind@16
    movl 8(%esp), %esp
    leal 32(%esp), %ebp
    jmp _vlx_guarded_resume
1:
    movl $1, %eax
    ret
)");

#elif defined(__x86_64__)

extern "C" {
void vlx_guarded_resume();
EXCEPTION_DISPOSITION vlx_guarded_handler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*);
}

// Frame of vlx_guarded_call (the establisher frame is RSP after the
// prologue): the callee's home space (0 to 31), the TSehInfo address (32),
// MXCSR (40), the x87 control word (44). The nop after the call keeps the
// return address out of the epilogue, so that the unwinder treats the
// thunk as a frame in its body and calls its handler.
asm(R"(
    .text
    .p2align 4
    .globl vlx_guarded_call
    .def vlx_guarded_call; .scl 2; .type 32; .endef
    .seh_proc vlx_guarded_call
vlx_guarded_call:
    subq $56, %rsp
    .seh_stackalloc 56
    .seh_endprologue
    .seh_handler vlx_guarded_handler, @except
    movq %r9, 32(%rsp)
    stmxcsr 40(%rsp)
    fnstcw 44(%rsp)
    movq %rcx, %rax
    movl %edx, %ecx
    movq %r8, %rdx
    call *%rax
    nop
    addq $56, %rsp
    ret
    .globl vlx_guarded_resume
vlx_guarded_resume:
    cld
    ldmxcsr 40(%rsp)
    fninit
    fldcw 44(%rsp)
    addq $56, %rsp
    ret
    .seh_endproc
)");

EXCEPTION_DISPOSITION vlx_guarded_handler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    // EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND | EXCEPTION_TARGET_UNWIND
    // | EXCEPTION_COLLIDED_UNWIND: nothing to do while frames are unwound.
    if ((record->ExceptionFlags & 0x66) != 0) return ExceptionContinueSearch;
    TSehInfo* info = *reinterpret_cast<TSehInfo**>(static_cast<char*>(frame) + 32);
    info->Code = record->ExceptionCode;
    info->Raised = 1;
    RtlUnwind(frame, reinterpret_cast<void*>(&vlx_guarded_resume), record, nullptr);
    return ExceptionContinueSearch;  // not reached: RtlUnwind resumes in the thunk
}

#else
#error "the guarded call knows i686 and x86_64 only"
#endif

namespace vlx {

TGuardedCall CallGuarded(TGuardedFunction fn, int32_t command, void** slot) {
    TSehInfo info{0, 0};
    TGuardedCall call;
    call.Result = vlx_guarded_call(fn, command, slot, &info);
    if (info.Raised != 0) {
        call.Result = 0;
        call.Raised = true;
        call.Code = info.Code;
    }
    return call;
}

const char* ExceptionCodeName(uint32_t code) noexcept {
    switch (code) {
        case 0xC0000005u:
            return "access violation";
        case 0xC00000FDu:
            return "stack overflow";
        case 0xC0000094u:
            return "integer division by zero";
        case 0xC0000095u:
            return "integer overflow";
        case 0xC000001Du:
            return "illegal instruction";
        case 0xC0000096u:
            return "privileged instruction";
        case 0xC0000006u:
            return "in-page error";
        case 0xC000008Cu:
            return "array bounds exceeded";
        case 0xC000008Eu:
            return "floating-point division by zero";
        case 0xC0000090u:
            return "floating-point invalid operation";
        case 0xC0000091u:
            return "floating-point overflow";
        case 0xC0000093u:
            return "floating-point underflow";
        case 0xC0000092u:
            return "floating-point stack check";
        case 0x80000003u:
            return "breakpoint";
        case 0xE06D7363u:
            return "C++ exception of a Microsoft compiler";
        case 0x20474343u:
            return "C++ exception of GCC";
        default:
            return nullptr;
    }
}

}  // namespace vlx
