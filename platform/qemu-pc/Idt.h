// The interrupt descriptor table: exceptions 0-31, and vector 0x21 for the
// debug agent. Interrupts stay disabled (IF clear) for the whole boot; only
// exceptions and software interrupts arrive here.
#pragma once

#include <KivPeiTypes.h>
#include <KivVariableReports.h>

// A 32-bit interrupt gate.
typedef struct {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Reserved;
  UINT8 TypeAttributes;
  UINT16 OffsetHigh;
} IDT_GATE;

static_assert(sizeof(IDT_GATE) == 8, "an IDT gate is 8 bytes");

inline constexpr UINTN IDT_VECTORS = 0x22;
inline constexpr UINT8 DEBUG_AGENT_VECTOR = KIV_DEBUG_AGENT_VECTOR;
inline constexpr UINT8 BREAKPOINT_VECTOR = 3;

// What the entry stubs (InterruptEntry.S) leave on the stack, lowest
// address first: the registers of pushal, the vector, the error code (0
// where the processor pushes none), then what the processor pushed.
typedef struct {
  UINT32 Edi, Esi, Ebp, EspAtEntry, Ebx, Edx, Ecx, Eax;
  UINT32 Vector;
  UINT32 ErrorCode;
  UINT32 Eip, Cs, Eflags;
} INTERRUPT_FRAME;

static_assert(sizeof(INTERRUPT_FRAME) == 52, "the entry stubs push 13 words");

// The stack of the interrupted code, just above what the processor pushed:
// there is no privilege change, so it pushed no ESP and SS.
inline const UINT32 *InterruptedStack(const INTERRUPT_FRAME *Frame) {
  return &Frame->Eflags + 1;
}

// Fills Idt (IDT_VECTORS gates) and loads it.
void InitIdt(IDT_GATE *Idt);
