/*
 * Builds and loads the interrupt table, and sorts what arrives through it. Each usable gate leads
 * to an entry stub, and HandleInterrupt gets the frame the stubs leave on the stack. The two debug
 * vectors go to the debug agent; any other prints the registers and ends the boot. The caller must
 * keep the table in place after InitIdt, because the processor stores only its address and limit.
 */
#include "Idt.h"

#include "DebugAgent.h"
#include "DebugConsole.h"
#include "EndReport.h"

extern "C" const UINT32 InterruptEntries[IDT_VECTORS];

namespace {

// The code segment of the flat protected mode set up at reset (Reset.S).
constexpr UINT16 CODE_SELECTOR = 0x08;
// Present, ring 0, 32-bit interrupt gate.
constexpr UINT8 INTERRUPT_GATE = 0x8E;

// Without packing, Base would move to offset 4 and lidt would load a wrong address.
struct __attribute__((packed)) IDT_DESCRIPTOR {
  UINT16 Limit;
  UINT32 Base;
};

static_assert(sizeof(IDT_DESCRIPTOR) == 6, "lidt reads a 6-byte descriptor");

const char *ExceptionName(UINT32 Vector) {
  switch (Vector) {
    case 0: return "divide error";
    case 1: return "debug";
    case 2: return "non-maskable interrupt";
    case 4: return "overflow";
    case 5: return "bound range exceeded";
    case 6: return "invalid opcode";
    case 7: return "device not available";
    case 8: return "double fault";
    case 10: return "invalid TSS";
    case 11: return "segment not present";
    case 12: return "stack fault";
    case 13: return "general protection";
    case 14: return "page fault";
    case 16: return "x87 floating-point error";
    case 17: return "alignment check";
    case 18: return "machine check";
    case 19: return "SIMD floating-point error";
    default: return "reserved vector";
  }
}

[[noreturn]] void ReportException(const INTERRUPT_FRAME *Frame) {
  ConsolePrint("# exception %u (%s) at EIP 0x%08x, error code 0x%08x\n", Frame->Vector,
               ExceptionName(Frame->Vector), Frame->Eip, Frame->ErrorCode);
  ConsolePrint("#   eax 0x%08x ebx 0x%08x ecx 0x%08x edx 0x%08x\n", Frame->Eax, Frame->Ebx,
               Frame->Ecx, Frame->Edx);
  // The esp shown is computed from the frame, because EspAtEntry was saved after the processor and
  // the stub had already pushed their words.
  ConsolePrint("#   esi 0x%08x edi 0x%08x ebp 0x%08x esp 0x%08x\n", Frame->Esi, Frame->Edi,
               Frame->Ebp, reinterpret_cast<UINT32>(InterruptedStack(Frame)));
  AbortBoot("an exception");
}

}  // namespace

extern "C" void EFIAPI HandleInterrupt(INTERRUPT_FRAME *Frame) {
  switch (Frame->Vector) {
    case DEBUG_AGENT_VECTOR: return DebugAgentTrap(Frame);
    case BREAKPOINT_VECTOR: return DebugAgentBreakpoint(Frame);
    default: ReportException(Frame);
  }
}

void InitIdt(IDT_GATE *Idt) {
  for (UINTN Vector = 0; Vector < IDT_VECTORS; Vector++) {
    const UINT32 Entry = InterruptEntries[Vector];
    Idt[Vector].OffsetLow = static_cast<UINT16>(Entry);
    Idt[Vector].Selector = CODE_SELECTOR;
    Idt[Vector].Reserved = 0;
    // A vector without a stub gets a gate marked not present, so using it raises a fault instead
    // of jumping to address 0.
    Idt[Vector].TypeAttributes = Entry != 0 ? INTERRUPT_GATE : 0;
    Idt[Vector].OffsetHigh = static_cast<UINT16>(Entry >> 16);
  }
  // The limit is the offset of the table's last byte: 34 gates of 8 bytes give 271.
  const IDT_DESCRIPTOR Descriptor = {static_cast<UINT16>(IDT_VECTORS * sizeof(IDT_GATE) - 1),
                                     reinterpret_cast<UINT32>(Idt)};
  __asm__ volatile("lidtl %0" : : "m"(Descriptor));
}
