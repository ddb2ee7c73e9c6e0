// The debug agent behind int 0x21, and the processor's breakpoint (int3).
//
// A module reports an assertion by calling a routine that raises int 0x21
// with EAX 0; its six 32-bit arguments lie on the stack as for a cdecl
// call, just above the routine's return address: the service number, then
// the service's five arguments. Service 1 is an assertion report
// (FileName, LineNumber, Description, 0, 0). What the agent leaves in EAX
// is the status the routine returns; this agent answers EFI_SUCCESS, upon
// which the module executes int3, as it would to stop in a debugger.
#pragma once

#include "Idt.h"

inline constexpr UINT32 DEBUG_SERVICE_ASSERT = KIV_DEBUG_SERVICE_ASSERT;

inline constexpr UINTN ASSERT_TEXT_MAX = 120;
inline constexpr UINTN ASSERT_DISTINCT_MAX = 16;

// One distinct report and how often it came.
typedef struct {
  CHAR8 FileName[ASSERT_TEXT_MAX];
  UINT32 LineNumber;
  CHAR8 Description[ASSERT_TEXT_MAX];
  UINT32 Count;
} ASSERT_SEEN;

typedef struct {
  UINT32 Reports;
  UINT32 Breakpoints;
  BOOLEAN ReportPending;  // a report came and no breakpoint yet
  UINT32 DistinctCount;
  ASSERT_SEEN Distinct[ASSERT_DISTINCT_MAX];
  UINT32 Unrecorded;  // reports beyond ASSERT_DISTINCT_MAX distinct ones
} ASSERT_LOG;

void DebugAgentTrap(INTERRUPT_FRAME *Frame);
void DebugAgentBreakpoint(INTERRUPT_FRAME *Frame);
