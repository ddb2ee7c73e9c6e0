#include "EndReport.h"

#include <KivVariableStore.h>

#include "DebugConsole.h"
#include "HobList.h"
#include "IoPort.h"
#include "Platform.h"

namespace {

// The GUID HOB of the variable store that the variable module keeps in RAM.
constexpr EFI_GUID HOB_VARIABLE_STORE_GUID = KIV_HOB_VARIABLE_STORE_GUID;
constexpr UINT32 BYTES_PER_LINE = 16;

void PrintHobStore() {
  const EFI_HOB_GUID_TYPE *Hob = FindGuidHob(&HOB_VARIABLE_STORE_GUID);
  if (Hob == nullptr) {
    ConsolePrint("hob-store: none\n");
    return;
  }
  const UINT32 DataSize = Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  if (DataSize < KIV_HOB_VARIABLE_STORE_SIZE) {
    ConsolePrint("hob-store: %u bytes, fewer than %u\n", DataSize, KIV_HOB_VARIABLE_STORE_SIZE);
    return;
  }
  ConsolePrint("hob-store: %u bytes\n", KIV_HOB_VARIABLE_STORE_SIZE);
  auto *Data = reinterpret_cast<const UINT8 *>(Hob + 1);
  for (UINT32 Offset = 0; Offset < KIV_HOB_VARIABLE_STORE_SIZE; Offset += BYTES_PER_LINE) {
    ConsolePrint("hob-store %04x:", Offset);
    for (UINT32 Index = 0; Index < BYTES_PER_LINE; Index++) {
      ConsolePrint(" %02x", Data[Offset + Index]);
    }
    ConsolePrint("\n");
  }
}

void PrintReports() {
  const ASSERT_LOG *Log = &Platform()->Asserts;
  ConsolePrint("reports: %u assertions, %u breakpoints\n", Log->Reports, Log->Breakpoints);
  for (UINT32 Index = 0; Index < Log->DistinctCount; Index++) {
    const ASSERT_SEEN *Seen = &Log->Distinct[Index];
    ConsolePrint("report %u x %s(%u): %s\n", Seen->Count, Seen->FileName, Seen->LineNumber,
                 Seen->Description);
  }
  if (Log->Unrecorded != 0) {
    ConsolePrint("report %u x others\n", Log->Unrecorded);
  }
}

}  // namespace

void PrintEndReport() {
  PrintHobStore();
  PrintReports();
}

void EndBoot(bool Success) {
  ConsolePrint("# qemu-pc: boot %s\n", Success ? "succeeded" : "failed");
  IoWrite8(DEBUG_EXIT_PORT, Success ? DEBUG_EXIT_SUCCESS : DEBUG_EXIT_FAILURE);
  // Execution gets here if the port write did not end QEMU. With cli no maskable interrupt ends
  // the hlt, and the loop halts again after a non-maskable one.
  for (;;) {
    __asm__ volatile("cli; hlt");
  }
}

void AbortBoot(const char *Reason) {
  ConsolePrint("# qemu-pc: the boot ends here, after %s\n", Reason);
  EndBoot(false);
}
