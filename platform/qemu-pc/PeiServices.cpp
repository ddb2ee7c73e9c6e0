#include "PeiServices.h"

#include "Compare.h"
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
                               EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  if (Guid == nullptr || Ppi == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const PPI_DATABASE *Database = &Platform()->Ppis;
  for (UINT32 Index = 0; Index < Database->Count; Index++) {
    const EFI_PEI_PPI_DESCRIPTOR *Descriptor = Database->Entries[Index];
    if (!GuidEqual(Descriptor->Guid, Guid)) {
      continue;
    }
    if (Instance > 0) {
      Instance--;
      continue;
    }
    // The PPI's interface takes them writable; they stay where their
    // installer keeps them.
    if (PpiDescriptor != nullptr) {
      *PpiDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Descriptor);
    }
    *Ppi = const_cast<VOID *>(Descriptor->Ppi);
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

// Each slot's name, in table order.
#define SLOT_NAME(Type, Name) #Name,
const char *const SLOT_NAMES[KIV_PEI_SERVICE_SLOT_COUNT] = {KIV_PEI_SERVICE_SLOTS(SLOT_NAME)};
#undef SLOT_NAME

[[noreturn]] void Unprovided(UINTN Slot) {
  ConsolePrint("# PEI service slot %u (%s, table offset 0x%02x) is not provided\n", Slot,
               SLOT_NAMES[Slot], KIV_PEI_SERVICE_SLOT_OFFSET(Slot));
  AbortBoot("a call of a PEI service this platform does not provide");
}

// A slot this platform does not provide, in the shape of its service: a
// call of it ends the boot with the slot's index.
template <UINTN Slot, typename... Arguments>
EFI_STATUS EFIAPI UnprovidedSlot(const EFI_PEI_SERVICES **, Arguments...) {
  Unprovided(Slot);
}

// The CpuIo and PciCfg slots point at this table: a PEIM calling any member
// of either ends the boot with the member's index.
template <UINTN Member>
EFI_STATUS EFIAPI UnprovidedIoMember(const EFI_PEI_SERVICES **) {
  ConsolePrint("# member %u of the CpuIo or PciCfg table (PEI service slots %u, %u) was called\n",
               Member, KIV_PEI_WORD_CpuIo, KIV_PEI_WORD_PciCfg);
  AbortBoot("a call of a PEI service this platform does not provide");
}

constexpr KIV_PEI_UNTYPED_SERVICE UNPROVIDED_IO_TABLE[] = {
    UnprovidedIoMember<0>,  UnprovidedIoMember<1>,  UnprovidedIoMember<2>,
    UnprovidedIoMember<3>,  UnprovidedIoMember<4>,  UnprovidedIoMember<5>,
    UnprovidedIoMember<6>,  UnprovidedIoMember<7>,  UnprovidedIoMember<8>,
    UnprovidedIoMember<9>,  UnprovidedIoMember<10>, UnprovidedIoMember<11>,
    UnprovidedIoMember<12>, UnprovidedIoMember<13>, UnprovidedIoMember<14>,
    UnprovidedIoMember<15>, UnprovidedIoMember<16>, UnprovidedIoMember<17>,
    UnprovidedIoMember<18>, UnprovidedIoMember<19>, UnprovidedIoMember<20>,
    UnprovidedIoMember<21>, UnprovidedIoMember<22>, UnprovidedIoMember<23>};

// What a slot holds until this platform provides it: the unprovided service
// of its index, in the slot's shape, or, in the two slots that point to
// tables, the table above.
template <typename SlotType, UINTN Slot>
struct UNPROVIDED_ENTRY {
  static constexpr SlotType Value = UnprovidedSlot<Slot>;
};
template <UINTN Slot>
struct UNPROVIDED_ENTRY<const VOID *, Slot> {
  static constexpr const VOID *Value = UNPROVIDED_IO_TABLE;
};

// Every slot unprovided, then the services this platform provides.
constexpr EFI_PEI_SERVICES ServicesTable() {
  EFI_PEI_SERVICES Table = {};
  Table.Hdr = {PEI_SERVICES_SIGNATURE, PEI_SERVICES_REVISION, KIV_PEI_SERVICES_BYTES, 0, 0};
#define UNPROVIDED(Type, Name) Table.Name = UNPROVIDED_ENTRY<Type, KIV_PEI_WORD_##Name>::Value;
  KIV_PEI_SERVICE_SLOTS(UNPROVIDED)
#undef UNPROVIDED
  Table.InstallPpi = PeiInstallPpi;
  Table.LocatePpi = PeiLocatePpi;
  Table.GetBootMode = PeiGetBootMode;
  Table.GetHobList = PeiGetHobList;
  Table.CreateHob = PeiCreateHob;
  return Table;
}

}  // namespace

constinit const EFI_PEI_SERVICES gPeiServices = ServicesTable();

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
  VOID *Ppi;
  return PeiLocatePpi(nullptr, Guid, 0, nullptr, &Ppi) == EFI_SUCCESS;
}
