#include "HobList.h"

#include "Compare.h"
#include "MemoryMap.h"
#include "Platform.h"

namespace {

void WriteEndHob(EFI_HOB_GENERIC_HEADER *End) {
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
}

const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *Hob) {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(Hob) +
                                                          Hob->HobLength);
}

}  // namespace

void InitHobList(EFI_BOOT_MODE BootMode) {
  auto *Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(PLATFORM_HOB_MEMORY_BOTTOM);
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Phit + 1);
  Phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Phit->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  Phit->Header.Reserved = 0;
  Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit->BootMode = BootMode;
  Phit->EfiMemoryTop = PLATFORM_HOB_MEMORY_TOP;
  Phit->EfiMemoryBottom = PLATFORM_HOB_MEMORY_BOTTOM;
  Phit->EfiFreeMemoryTop = PLATFORM_HOB_MEMORY_TOP;
  Phit->EfiFreeMemoryBottom = reinterpret_cast<UINT32>(End + 1);
  Phit->EfiEndOfHobList = reinterpret_cast<UINT32>(End);
  WriteEndHob(End);
  // Running this a second time starts an empty list over the old one, so pointers to earlier HOBs
  // no longer lead to list entries.
  Platform()->HobList = Phit;
}

EFI_STATUS CreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
  if (Hob == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER) ||
      Length > 0xFFFF - (EFI_HOB_ALIGNMENT - 1)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT16 Rounded =
      static_cast<UINT16>((Length + EFI_HOB_ALIGNMENT - 1) & ~(EFI_HOB_ALIGNMENT - 1));
  EFI_HOB_HANDOFF_INFO_TABLE *Phit = Platform()->HobList;
  const UINT32 At = static_cast<UINT32>(Phit->EfiEndOfHobList);
  // Room for the HOB and the end HOB that moves behind it.
  const UINT64 NewFreeBottom = UINT64(At) + Rounded + sizeof(EFI_HOB_GENERIC_HEADER);
  if (NewFreeBottom > Phit->EfiFreeMemoryTop) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Created = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(At);
  Created->HobType = Type;
  Created->HobLength = Rounded;
  Created->Reserved = 0;
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(At + Rounded);
  WriteEndHob(End);
  Phit->EfiEndOfHobList = reinterpret_cast<UINT32>(End);
  Phit->EfiFreeMemoryBottom = NewFreeBottom;
  *Hob = Created;
  return EFI_SUCCESS;
}

const EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Name) {
  const EFI_HOB_HANDOFF_INFO_TABLE *Phit = Platform()->HobList;
  const UINT32 End = static_cast<UINT32>(Phit->EfiEndOfHobList);
  // Bounded by the end HOB's address, so that a HOB damaged by a PEIM
  // cannot lead the walk out of the list.
  for (auto *Hob = &Phit->Header; reinterpret_cast<UINT32>(Hob) < End; Hob = NextHob(Hob)) {
    // A length of 0 would keep the walk on the same HOB forever.
    if (Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ||
        Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    // The length must cover the GUID before Name is read, and callers rely on this when they
    // subtract the header's size.
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Hob->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      auto *GuidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
      if (GuidEqual(&GuidHob->Name, Name)) {
        return GuidHob;
      }
    }
  }
  return nullptr;
}
