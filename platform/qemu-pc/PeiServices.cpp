/*
 * Answers the calls PEIMs make through the PEI services table. Installing and locating PPIs work
 * on the database in the platform's state, while the boot mode and HOB services rest on the HOB
 * list, so PlatformMain clears the state and builds that list before it dispatches a PEIM. The
 * remaining slots lead to handlers that print which slot or member was called and end the boot. No
 * handler here uses its PeiServices argument; state is reached through Platform().
 */
#include "PeiServices.h"

#include "DebugConsole.h"
#include "EndReport.h"
#include "HobList.h"
#include "Platform.h"

namespace {

EFI_STATUS EFIAPI PeiInstallPpi(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  return InstallPpiList(PpiList);
}

// The Instance-th installed PPI with this GUID, counting from 0.
EFI_STATUS EFIAPI PeiLocatePpi(const EFI_PEI_SERVICES **, const EFI_GUID *Guid, UINTN Instance,
                               const EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, const VOID **Ppi) {
  if (Guid == nullptr || Ppi == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const PPI_DATABASE *Database = &Platform()->Ppis;
  for (UINT32 Index = 0; Index < Database->Count; Index++) {
    const EFI_PEI_PPI_DESCRIPTOR *Descriptor = Database->Entries[Index];
    // The Guid can be dereferenced because InstallPpiList refuses descriptors with a null one.
    if (!GuidEqual(Descriptor->Guid, Guid)) {
      continue;
    }
    // Skips earlier matches: with two PPIs of one GUID, Instance 1 drops to 0 at the first and the
    // second is returned, while Instance 2 runs off the end and gets EFI_NOT_FOUND with the
    // outputs untouched.
    if (Instance > 0) {
      Instance--;
      continue;
    }
    if (PpiDescriptor != nullptr) {
      *PpiDescriptor = Descriptor;
    }
    *Ppi = Descriptor->Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiGetBootMode(const EFI_PEI_SERVICES **, EFI_BOOT_MODE *BootMode) {
  if (BootMode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *BootMode = Platform()->HobList->BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiGetHobList(const EFI_PEI_SERVICES **, VOID **HobList) {
  if (HobList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *HobList = Platform()->HobList;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCreateHob(const EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  return CreateHob(Type, Length, Hob);
}

// Indexed by slot number, so the order must follow the fields of EFI_PEI_SERVICES; the assertion
// below checks only the count.
const char *const SLOT_NAMES[] = {
    "InstallPpi",        "ReInstallPpi",     "LocatePpi",         "NotifyPpi",
    "GetBootMode",       "SetBootMode",      "GetHobList",        "CreateHob",
    "FfsFindNextVolume", "FfsFindNextFile",  "FfsFindSectionData", "InstallPeiMemory",
    "AllocatePages",     "AllocatePool",     "CopyMem",           "SetMem",
    "ReportStatusCode",  "ResetSystem",      "CpuIo",             "PciCfg",
    "FfsFindFileByName", "FfsGetFileInfo",   "FfsGetVolumeInfo",  "RegisterForShadow",
    "FindSectionData3",  "FfsGetFileInfo2",  "ResetSystem2",      "FreePages"};

static_assert(sizeof(SLOT_NAMES) / sizeof(SLOT_NAMES[0]) ==
                  (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID *),
              "a name for every slot");

// For slot 5 this prints SetBootMode and table offset 0x2c, from 24 + 5 * 4.
[[noreturn]] void Unprovided(UINTN Slot) {
  ConsolePrint("# PEI service slot %u (%s, table offset 0x%02x) is not provided\n", Slot,
               SLOT_NAMES[Slot], sizeof(EFI_TABLE_HEADER) + Slot * sizeof(VOID *));
  AbortBoot("a call of a PEI service this platform does not provide");
}

// The slot number is a template argument because a call carries nothing that tells which slot it
// came through. One declared parameter serves any argument list: under cdecl the caller cleans the
// stack, and the handler never returns.
template <UINTN Slot>
EFI_STATUS EFIAPI UnprovidedSlot(const EFI_PEI_SERVICES **) {
  Unprovided(Slot);
}

// The CpuIo and PciCfg slots point at this table: a PEIM calling any member
// of either ends the boot with the slot's index.
template <UINTN Member>
EFI_STATUS EFIAPI UnprovidedIoMember(const EFI_PEI_SERVICES **) {
  ConsolePrint("# member %u of the CpuIo or PciCfg table (PEI service slots 18, 19) was called\n",
               Member);
  AbortBoot("a call of a PEI service this platform does not provide");
}

// Both slots share this table, so the message can name the member but not which of the two slots
// was used.
constexpr EFI_PEI_UNPROVIDED UNPROVIDED_IO_TABLE[] = {
    UnprovidedIoMember<0>,  UnprovidedIoMember<1>,  UnprovidedIoMember<2>,
    UnprovidedIoMember<3>,  UnprovidedIoMember<4>,  UnprovidedIoMember<5>,
    UnprovidedIoMember<6>,  UnprovidedIoMember<7>,  UnprovidedIoMember<8>,
    UnprovidedIoMember<9>,  UnprovidedIoMember<10>, UnprovidedIoMember<11>,
    UnprovidedIoMember<12>, UnprovidedIoMember<13>, UnprovidedIoMember<14>,
    UnprovidedIoMember<15>, UnprovidedIoMember<16>, UnprovidedIoMember<17>,
    UnprovidedIoMember<18>, UnprovidedIoMember<19>, UnprovidedIoMember<20>,
    UnprovidedIoMember<21>, UnprovidedIoMember<22>, UnprovidedIoMember<23>};

}  // namespace

// Entries are positional, and each UnprovidedSlot number must equal its slot's index. Those slots
// share one type, so a wrong number would compile and report the wrong service.
const EFI_PEI_SERVICES gPeiServices = {
    {PEI_SERVICES_SIGNATURE, (1u << 16) | 0, sizeof(EFI_PEI_SERVICES), 0, 0},
    PeiInstallPpi,
    UnprovidedSlot<1>,
    PeiLocatePpi,
    UnprovidedSlot<3>,
    PeiGetBootMode,
    UnprovidedSlot<5>,
    PeiGetHobList,
    PeiCreateHob,
    UnprovidedSlot<8>,
    UnprovidedSlot<9>,
    UnprovidedSlot<10>,
    UnprovidedSlot<11>,
    UnprovidedSlot<12>,
    UnprovidedSlot<13>,
    UnprovidedSlot<14>,
    UnprovidedSlot<15>,
    UnprovidedSlot<16>,
    UnprovidedSlot<17>,
    UNPROVIDED_IO_TABLE,
    UNPROVIDED_IO_TABLE,
    UnprovidedSlot<20>,
    UnprovidedSlot<21>,
    UnprovidedSlot<22>,
    UnprovidedSlot<23>,
    UnprovidedSlot<24>,
    UnprovidedSlot<25>,
    UnprovidedSlot<26>,
    UnprovidedSlot<27>,
};

// Works in two passes, first checking and measuring the list, then recording it, so an error
// leaves the database as it was. Duplicate GUIDs are accepted and become further instances.
EFI_STATUS InstallPpiList(const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  if (PpiList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PPI_DATABASE *Database = &Platform()->Ppis;
  UINT32 Length = 0;
  for (;;) {
    const EFI_PEI_PPI_DESCRIPTOR *Descriptor = &PpiList[Length];
    if ((Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || Descriptor->Guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Length++;
    // Checked before the end flag, which also bounds the walk over a list that lacks one. With 30
    // installed, a list of two fits exactly; a third descriptor makes 33 and is refused.
    if (Database->Count + Length > PPI_DATABASE_CAPACITY) {
      return EFI_OUT_OF_RESOURCES;
    }
    if ((Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  for (UINT32 Index = 0; Index < Length; Index++) {
    // Records the address within the caller's array, so the list must outlive this call.
    Database->Entries[Database->Count++] = &PpiList[Index];
  }
  return EFI_SUCCESS;
}

bool PpiInstalled(const EFI_GUID *Guid) {
  // Needed although its value is unused, since PeiLocatePpi refuses a null Ppi.
  const VOID *Ppi;
  return PeiLocatePpi(nullptr, Guid, 0, nullptr, &Ppi) == EFI_SUCCESS;
}
