// The assertion channel to the debug agent.
#include <KivIIGlueLib.h>

extern "C" {

BOOLEAN EFIAPI AssertsEnabled() { return KIV_ASSERTS_ENABLED ? TRUE : FALSE; }

}  // extern "C"

#if KIV_ASSERTS_ENABLED

// The debug agent's service number for an assertion report.
static constexpr UINTN DEBUG_SERVICE_ASSERT = KIV_DEBUG_SERVICE_ASSERT;

#define DEBUG_AGENT_TEXT(Value) #Value
#define DEBUG_AGENT_INT(Vector) "int $" DEBUG_AGENT_TEXT(Vector) "\n\t"

extern "C" {

// The agent finds the six arguments where a cdecl call leaves them: the
// service number just above the return address. EAX is 0 at the interrupt,
// and whatever the agent leaves there is the answer.
__attribute__((naked)) EFI_STATUS EFIAPI DebugServiceTrap(UINTN, UINTN, UINTN, UINTN, UINTN,
                                                          UINTN) {
  __asm__ volatile(
      "xorl %eax, %eax\n\t"
      DEBUG_AGENT_INT(KIV_DEBUG_AGENT_VECTOR)
      "ret");
}

VOID EFIAPI CpuBreak() { __asm__ volatile("int3"); }

// Out of line: every report shares it.
__attribute__((noinline)) VOID EFIAPI ReportAssert(const CHAR8 *FileName, UINTN LineNumber,
                                                   const CHAR8 *Description) {
  EFI_STATUS Status = DebugServiceTrap(DEBUG_SERVICE_ASSERT, reinterpret_cast<UINTN>(FileName),
                                       LineNumber, reinterpret_cast<UINTN>(Description), 0, 0);
  // An agent that answers an error has no debugger attached to stop in.
  if (EFI_ERROR(Status)) {
    return;
  }
  CpuBreak();
}

}  // extern "C"

#endif  // KIV_ASSERTS_ENABLED
