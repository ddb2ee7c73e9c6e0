// The boot, from the reset code's call to the exit: the platform's state,
// the interrupt table, the run-time choices, the HOB list, the flash-area
// service, the check of the boot volume, the dispatch of its PEIMs and the
// end report.
#include "BootChoices.h"
#include "DebugConsole.h"
#include "Dispatcher.h"
#include "EndReport.h"
#include "FirmwareVolume.h"
#include "FlashAreaService.h"
#include "HobList.h"
#include "Platform.h"

namespace {

constexpr UINT16 UD2_INSTRUCTION = 0x0B0F;
constexpr EFI_GUID NV_DATA_FILE_SYSTEM = EFI_SYSTEM_NV_DATA_FV_GUID;
constexpr EFI_GUID FFS2_FILE_SYSTEM = EFI_FIRMWARE_FILE_SYSTEM2_GUID;

void ClearState(PLATFORM_STATE *State) {
  auto *Bytes = reinterpret_cast<UINT8 *>(State);
  for (UINTN Index = 0; Index < sizeof(*State); Index++) {
    Bytes[Index] = 0;
  }
}

}  // namespace

extern "C" [[noreturn]] void PlatformMain() {
  PLATFORM_STATE *State = Platform();
  ClearState(State);
  *reinterpret_cast<volatile UINT16 *>(PLATFORM_NULL_TRAP) = UD2_INSTRUCTION;
  InitIdt(State->Idt);
  State->PeiServices = &gPeiServices;
  ConsolePrint("# qemu-pc: 32-bit protected mode; state at 0x%08x, stack top 0x%08x\n",
               reinterpret_cast<UINT32>(State), PLATFORM_STACK_TOP);

  BOOT_CHOICES Choices;
  if (!ReadBootChoices(&Choices)) {
    AbortBoot("a refused run-time choice");
  }
  State->FlashQueryFails = Choices.FlashQueryFails;
  ConsolePrint("# qemu-pc: boot mode %u, flash-area query %s\n", Choices.BootMode,
               Choices.FlashQueryFails ? "fails" : "answers");

  InitHobList(Choices.BootMode);
  ConsolePrint("# qemu-pc: HOB list at 0x%08x\n", reinterpret_cast<UINT32>(State->HobList));

  FIRMWARE_VOLUME NvData;
  if (!OpenVolume(QEMU_PC_NV_VOLUME_BASE, &NV_DATA_FILE_SYSTEM, "NV-data volume",
                  &NvData)) {
    AbortBoot("a damaged NV-data volume");
  }
  // The variable store area is the volume's body, the store at its start.
  const UINT32 StoreBase = NvData.Base + NvData.HeaderLength;
  const UINT32 StoreLength = NvData.Length - NvData.HeaderLength;
  if (InstallFlashAreaService(StoreBase, StoreLength, &NV_DATA_FILE_SYSTEM) !=
      EFI_SUCCESS) {
    AbortBoot("a failed installation of the flash-area service");
  }
  ConsolePrint("# qemu-pc: NV-data volume at 0x%08x: variable store area at 0x%08x, 0x%x bytes\n",
               NvData.Base, StoreBase, StoreLength);

  FIRMWARE_VOLUME Boot;
  if (!OpenVolume(QEMU_PC_BOOT_VOLUME_BASE, &FFS2_FILE_SYSTEM, "boot volume",
                  &Boot) ||
      !CheckFiles(&Boot, "boot volume")) {
    AbortBoot("a damaged boot volume");
  }
  ConsolePrint("# qemu-pc: boot volume at 0x%08x, 0x%x bytes\n", Boot.Base, Boot.Length);

  const bool Dispatched = DispatchPeims(&Boot);
  PrintEndReport();
  EndBoot(Dispatched);
}
