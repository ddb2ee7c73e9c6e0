// The boot, from the reset code's call to the exit: the platform's state,
// the interrupt table, the RAM, the run-time choices, the HOB list, the
// volumes of the ROM and their files, the flash-area service, the dispatch
// of the PEIMs, the end of PEI and the end report.
#include "BootChoices.h"
#include "DebugConsole.h"
#include "Dispatcher.h"
#include "EndOfPei.h"
#include "EndReport.h"
#include "FlashAreaService.h"
#include "FlashMap.h"
#include "FwCfg.h"
#include "HobList.h"
#include "Platform.h"

namespace {

constexpr UINT16 UD2_INSTRUCTION = 0x0B0F;
constexpr UINT32 MIB = 0x100000;

void ClearState(PLATFORM_STATE *State) {
  auto *Bytes = reinterpret_cast<UINT8 *>(State);
  for (UINTN Index = 0; Index < sizeof(*State); Index++) {
    Bytes[Index] = 0;
  }
}

// Everything the platform keeps in RAM lies below the HOB memory's top:
// refuses a machine with less RAM, before the HOB list is placed past it.
void CheckRam() {
  if (!FwCfgPresent()) {
    ConsolePrint("# qemu-pc: no fw_cfg device to give the RAM's size; this platform needs "
                 "%u MiB\n",
                 PLATFORM_HOB_MEMORY_TOP / MIB);
    return;
  }
  const UINT64 Bytes = FwCfgRamSize();
  if (Bytes < PLATFORM_HOB_MEMORY_TOP) {
    ConsolePrint("# qemu-pc: the machine has %u KiB of RAM; this platform needs %u MiB, its HOB "
                 "list lying from 0x%08x to 0x%08x (give QEMU -m %u or more)\n",
                 static_cast<UINT32>(Bytes >> 10), PLATFORM_HOB_MEMORY_TOP / MIB,
                 PLATFORM_HOB_MEMORY_BOTTOM, PLATFORM_HOB_MEMORY_TOP,
                 PLATFORM_HOB_MEMORY_TOP / MIB);
    AbortBoot("too little RAM");
  }
  ConsolePrint("# qemu-pc: %u MiB of RAM\n", static_cast<UINT32>(Bytes >> 20));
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
  CheckRam();

  BOOT_CHOICES Choices;
  if (!ReadBootChoices(&Choices)) {
    AbortBoot("a refused run-time choice");
  }
  State->FlashQueryFails = Choices.FlashQueryFails;
  ConsolePrint("# qemu-pc: boot mode %u, flash-area query %s\n", Choices.BootMode,
               Choices.FlashQueryFails ? "fails" : "answers");

  InitHobList(Choices.BootMode);
  ConsolePrint("# qemu-pc: HOB list at 0x%08x\n", reinterpret_cast<UINT32>(State->HobList));

  FLASH_MAP Map;
  if (!FindVolumes(QEMU_PC_PLATFORM_VOLUME_BASE, &Map)) {
    AbortBoot("a fault in the ROM's volumes");
  }
  if (InstallFlashAreaService(Map.NvData) != EFI_SUCCESS) {
    AbortBoot("a failed installation of the flash-area service");
  }

  const bool Dispatched = DispatchPeims(&Map);
  EndOfPei(reinterpret_cast<UINT32>(&State->PeiServices));
  PrintEndReport();
  EndBoot(Dispatched);
}
