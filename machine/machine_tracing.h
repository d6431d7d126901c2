#pragma once

#include <cstdint>
#include <string>

#include "core/memory.h"

// Diagnostic hooks of the machine. The trace points are kept so that a developer can fill one
// in while chasing a guest; as shipped they produce no output.

namespace quarnix::machine {

void TraceInt15(const char* format, ...);
void TraceInt2f(const char* format, ...);
void TraceMouseHw(const char* format, ...);
void TraceInt10Runtime(const char* format, ...);
void TraceInt14Runtime(const char* format, ...);
void TraceInt21Runtime(const char* format, ...);
void TraceUart(const char* format, ...);

void KbcTrace(const char* format, ...);
void LogInt13Overlap();
// Called by INT 10h AH=00h with the mode asked for and the caller's CS:IP.
void Int10ModeTraceEmit(uint8_t mode, uint16_t cs, uint16_t ip);
void TraceVgaMode12Dump();
void TraceVgaMode6Delay();
void EmitVgaPaletteSnapshot();
void TraceRuntimePreStep();
void TraceRuntimePostStep();
void MaybeTraceInt21Entry();
void MaybeTraceInt20Terminate();
void TraceInt21ReturnIfNeeded();
void TraceInt21RememberCall();
void TraceInt21SetCurrentPsp(uint16_t psp);
void TraceInt21PushPendingExec();

bool TraceInt10Enabled();
bool TraceInt15C2Enabled();
bool ZeroExecTraceEnabled();
bool HypercallTraceEnabled();
bool DosStub0019TraceEnabled();
bool TraceInt21ReadBufferEnabled();
bool VgaOpsTraceArmExecNeedle();
bool VgaOpsTraceEnabled();
uint16_t TraceInt21GetCurrentPspOr(uint16_t fallback);
// Writes the text to standard error at once.
void VgaOpsTraceEmit(const char* text);
// Sets QUARNIX_TRACE_VGA_OPS_RUNTIME_ARMED=1; nothing reads it.
void VgaOpsTraceSetRuntimeArmed();

// Readers of guest text for trace lines; bytes beyond RAM and unprintable bytes show as '.'.
std::string ReadTraceAsciiz(const core::PhysicalMemory& memory, uint16_t segment, uint16_t offset,
                            size_t max_chars);
// The command tail of a PSP-style buffer: a length byte below 80h, then that many characters.
std::string ReadTraceDosCommandTail(const core::PhysicalMemory& memory, uint16_t segment,
                                    uint16_t offset);
// The program path that DOS stores after the environment named at PSP:002Ch.
std::string ReadTracePspImagePath(const core::PhysicalMemory& memory, uint16_t psp_segment);
bool ContainsAsciiNoCase(const char* text, const char* needle);

}  // namespace quarnix::machine
