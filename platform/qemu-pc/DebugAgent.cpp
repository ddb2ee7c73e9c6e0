#include "DebugAgent.h"

#include "Compare.h"
#include "DebugConsole.h"
#include "EndReport.h"
#include "Platform.h"

namespace {

// Copies a module's NUL-terminated text, cut short at ASSERT_TEXT_MAX - 1.
void CopyText(CHAR8 *Destination, const CHAR8 *Source) {
  UINTN Length = 0;
  if (Source != nullptr) {
    // The + 1 keeps a byte for the NUL; a null Source gives an empty text.
    for (; Length + 1 < ASSERT_TEXT_MAX && Source[Length] != '\0'; Length++) {
      Destination[Length] = Source[Length];
    }
  }
  Destination[Length] = '\0';
}

void Record(ASSERT_LOG *Log, const ASSERT_SEEN *Report) {
  // Counted before the search, so Reports equals the sum of the Count fields plus Unrecorded.
  Log->Reports++;
  Log->ReportPending = TRUE;
  for (UINT32 Index = 0; Index < Log->DistinctCount; Index++) {
    ASSERT_SEEN *Seen = &Log->Distinct[Index];
    // The texts were already cut by CopyText, so reports differing only past 119 characters count
    // as one.
    if (Seen->LineNumber == Report->LineNumber && TextEqual(Seen->FileName, Report->FileName) &&
        TextEqual(Seen->Description, Report->Description)) {
      Seen->Count++;
      return;
    }
  }
  if (Log->DistinctCount == ASSERT_DISTINCT_MAX) {
    Log->Unrecorded++;
    return;
  }
  Log->Distinct[Log->DistinctCount] = *Report;
  Log->Distinct[Log->DistinctCount].Count = 1;
  Log->DistinctCount++;
}

}  // namespace

void DebugAgentTrap(INTERRUPT_FRAME *Frame) {
  // [0] is the trap routine's return address, [1] the service number.
  const UINT32 *Arguments = InterruptedStack(Frame);
  if (Frame->Eax != 0) {
    ConsolePrint("# debug agent: trap with EAX 0x%08x instead of 0, from EIP 0x%08x\n", Frame->Eax,
                 Frame->Eip);
    AbortBoot("a malformed debug agent trap");
  }
  if (Arguments[1] != DEBUG_SERVICE_ASSERT) {
    ConsolePrint("# debug agent: unknown service %u, from EIP 0x%08x\n", Arguments[1],
                 Frame->Eip);
    AbortBoot("a malformed debug agent trap");
  }
  ASSERT_SEEN Report;
  CopyText(Report.FileName, reinterpret_cast<const CHAR8 *>(Arguments[2]));
  Report.LineNumber = Arguments[3];
  CopyText(Report.Description, reinterpret_cast<const CHAR8 *>(Arguments[4]));
  ConsolePrint("assert: %s(%u): %s\n", Report.FileName, Report.LineNumber, Report.Description);
  Record(&Platform()->Asserts, &Report);
  Frame->Eax = EFI_SUCCESS;
}

void DebugAgentBreakpoint(INTERRUPT_FRAME *) {
  ASSERT_LOG *Log = &Platform()->Asserts;
  Log->Breakpoints++;
  if (Log->ReportPending) {
    ConsolePrint("breakpoint (int3) after the report\n");
  } else {
    ConsolePrint("breakpoint (int3) with no report before it\n");
  }
  Log->ReportPending = FALSE;
}
