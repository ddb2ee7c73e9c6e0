// The platform's mutable state: one structure at a fixed RAM address, set
// up by PlatformMain, reached by the services and interrupt handlers.
#pragma once

#include <KivFlashAreaPpi.h>
#include <KivPiFormats.h>

#include "DebugAgent.h"
#include "Idt.h"
#include "MemoryMap.h"
#include "PeiServices.h"

typedef struct {
  IDT_GATE Idt[IDT_VECTORS];
  // PEIMs get the address of this pointer to the services table.
  const EFI_PEI_SERVICES *PeiServices;
  // The run-time choice the flash-area service reads (BootChoices.h); the
  // boot mode lives in the PHIT HOB, where GetBootMode reads it.
  BOOLEAN FlashQueryFails;
  // What the flash-area service answers for the variable store's type.
  FLASH_AREA_ENTRY VariableArea;
  PPI_DATABASE Ppis;
  EFI_HOB_HANDOFF_INFO_TABLE *HobList;
  ASSERT_LOG Asserts;
} PLATFORM_STATE;

static_assert(sizeof(PLATFORM_STATE) <= PLATFORM_STACK_BOTTOM - PLATFORM_STATE_ADDRESS,
              "the state fits below the stack");

inline PLATFORM_STATE *Platform() {
  return reinterpret_cast<PLATFORM_STATE *>(PLATFORM_STATE_ADDRESS);
}
