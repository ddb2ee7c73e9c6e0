// GUID HOB search and creation.
#include <KivIIGlueLib.h>

extern "C" {

// Out of line, so that tests reach the search by its symbol with a list of
// their own.
__attribute__((noinline)) const EFI_HOB_GUID_TYPE *EFIAPI FindGuidHob(const EFI_GUID *Guid,
                                                                      const VOID *HobStart) {
  const UINT8 *Hob = static_cast<const UINT8 *>(HobStart);
  for (;;) {
    const EFI_HOB_GENERIC_HEADER *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return NULL;
    }
    // A length below the generic header would loop or run on: the list is
    // malformed, and nothing past this HOB can be trusted.
    if (Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return NULL;
    }
    const EFI_HOB_GUID_TYPE *GuidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && GuidEqual(&GuidHob->Name, Guid)) {
      return GuidHob;
    }
    Hob += Header->HobLength;
  }
}

VOID *EFIAPI FindFirstGuidHobData(const EFI_GUID *Guid) {
  VOID *HobList = NULL;
  if (EFI_ERROR(SvcGetHobList(&HobList))) {
    return NULL;
  }
  const EFI_HOB_GUID_TYPE *Hob = FindGuidHob(Guid, HobList);
  if (Hob == NULL) {
    return NULL;
  }
  return const_cast<EFI_HOB_GUID_TYPE *>(Hob + 1);
}

__attribute__((noinline)) VOID *EFIAPI CreateGuidHob(const EFI_GUID *Guid, UINTN DataLength) {
  VOID *Hob = NULL;
  UINT16 Length = static_cast<UINT16>(DataLength + sizeof(EFI_HOB_GUID_TYPE));
  EFI_STATUS Status = SvcCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, Length, &Hob);
  if (EFI_ERROR(Status) || Hob == NULL) {
    return NULL;
  }
  EFI_HOB_GUID_TYPE *GuidHob = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
  // Through the copy loop: eight moves in line take more bytes than the call.
  CopyMemory(&GuidHob->Name, Guid, sizeof(EFI_GUID));
  return GuidHob + 1;
}

}  // extern "C"
