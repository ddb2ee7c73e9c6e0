#include "EndOfPei.h"

#include "DebugConsole.h"

namespace {

// What FNSTENV and FNSAVE store in 32-bit protected mode: the environment,
// then (FNSAVE only) the eight registers in stack order, ST(0) first.
struct __attribute__((packed)) X87_STATE {
  UINT32 ControlWord;
  UINT32 StatusWord;
  UINT32 TagWord;
  UINT32 Pointers[4];
  UINT8 Registers[8][10];
};

static_assert(sizeof(X87_STATE) == 108, "FNSAVE stores 108 bytes");

// The top-of-stack field of the status word: ST(i) is physical register
// (TOP + i) mod 8.
constexpr UINT32 StackTop(UINT32 StatusWord) { return (StatusWord >> 11) & 7; }

}  // namespace

void EndOfPei(UINT32 ServicesPointer) {
  X87_STATE Before;
  X87_STATE After;
  // FNSAVE initialises the FPU once it has stored its state, as FNINIT does.
  __asm__ volatile("fnstenv %0\n\temms\n\tfnsave %1" : "=m"(Before), "=m"(After));
  // MM7 is physical register 7: its low 64 bits.
  const UINT8 *Mm7 = After.Registers[(7 - StackTop(After.StatusWord)) & 7];
  UINT32 Low = 0;
  UINT32 High = 0;
  for (UINTN Index = 0; Index < 4; Index++) {
    Low |= static_cast<UINT32>(Mm7[Index]) << (8 * Index);
    High |= static_cast<UINT32>(Mm7[4 + Index]) << (8 * Index);
  }
  ConsolePrint("# qemu-pc: end of PEI: emms; x87 tag word 0x%04x before it, 0x%04x after\n",
               Before.TagWord & 0xFFFF, After.TagWord & 0xFFFF);
  ConsolePrint("# qemu-pc: end of PEI: MM7 keeps its bits, 0x%08x%08x, %s\n", High, Low,
               High == 0 && Low == ServicesPointer ? "the PEI services pointer"
                                                    : "not the PEI services pointer");
}
