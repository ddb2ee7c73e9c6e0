#include "FlashMap.h"

#include "Compare.h"
#include "DebugConsole.h"

namespace {

constexpr EFI_GUID FFS2_FILE_SYSTEM = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
constexpr EFI_GUID NV_DATA_FILE_SYSTEM = EFI_SYSTEM_NV_DATA_FV_GUID;
// A volume header, like a file, begins on an 8-byte boundary.
constexpr UINT32 HEADER_ALIGNMENT = 8;

UINT64 End(const FIRMWARE_VOLUME *Volume) { return UINT64(Volume->Base) + Volume->Length; }

// The volume found so far whose range holds Address, or null.
const FIRMWARE_VOLUME *Holding(const FLASH_MAP *Map, UINT32 Address) {
  for (UINT32 Index = 0; Index < Map->Count; Index++) {
    const FIRMWARE_VOLUME *Volume = &Map->Volumes[Index];
    if (Address >= Volume->Base && Address < End(Volume)) {
      return Volume;
    }
  }
  return nullptr;
}

bool Add(FLASH_MAP *Map, const FIRMWARE_VOLUME *Volume) {
  if (Map->Count == FLASH_VOLUMES_MAX) {
    ConsolePrint("# volume at 0x%08x: more than the %u volumes this platform keeps track of\n",
                 Volume->Base, FLASH_VOLUMES_MAX);
    return false;
  }
  Map->Volumes[Map->Count] = *Volume;
  Map->HoldsFiles[Map->Count] = FALSE;
  Map->Count++;
  return true;
}

// Takes the volume as files to dispatch, or as the store, or refuses it.
bool Classify(FLASH_MAP *Map, UINT32 Index) {
  const FIRMWARE_VOLUME *Volume = &Map->Volumes[Index];
  if (GuidEqual(&Volume->FileSystem, &FFS2_FILE_SYSTEM)) {
    Map->HoldsFiles[Index] = TRUE;
    return CheckFiles(Volume);
  }
  if (!GuidEqual(&Volume->FileSystem, &NV_DATA_FILE_SYSTEM)) {
    ConsolePrint("# volume at 0x%08x: file system %g is neither firmware files (FFS2) nor NV data\n",
                 Volume->Base, &Volume->FileSystem);
    return false;
  }
  if (Map->NvData != nullptr) {
    ConsolePrint("# volume at 0x%08x: a second NV-data volume (the first is at 0x%08x): the "
                 "flash-area service answers one store\n",
                 Volume->Base, Map->NvData->Base);
    return false;
  }
  Map->NvData = Volume;
  return true;
}

UINT32 CountPeims(const FIRMWARE_VOLUME *Volume) {
  UINT32 Count = 0;
  for (auto *File = NextFile(Volume, nullptr); File != nullptr; File = NextFile(Volume, File)) {
    Count += File->Type == EFI_FV_FILETYPE_PEIM;
  }
  return Count;
}

void PrintMap(const FLASH_MAP *Map) {
  ConsolePrint("# qemu-pc: flash from 0x%08x to 4 GiB: %u volumes\n", FLASH_SEARCH_BOTTOM,
               Map->Count);
  for (UINT32 Index = 0; Index < Map->Count; Index++) {
    const FIRMWARE_VOLUME *Volume = &Map->Volumes[Index];
    ConsolePrint("# qemu-pc: volume at 0x%08x, 0x%x bytes: ", Volume->Base, Volume->Length);
    if (Index + 1 == Map->Count) {
      ConsolePrint("the platform's own, its top file the reset code\n");
    } else if (Map->HoldsFiles[Index]) {
      const UINT32 Peims = CountPeims(Volume);
      ConsolePrint("firmware files, %u PEIM%s\n", Peims, Peims == 1 ? "" : "s");
    } else {
      ConsolePrint("NV data, the variable store area from 0x%08x, 0x%x bytes\n",
                   Volume->Base + Volume->FilesOffset, Volume->Length - Volume->FilesOffset);
    }
  }
  if (Map->NvData == nullptr) {
    ConsolePrint("# qemu-pc: no NV-data volume: the flash-area service answers no area\n");
  }
}

}  // namespace

bool FindVolumes(UINT32 PlatformVolumeBase, FLASH_MAP *Map) {
  Map->Count = 0;
  Map->NvData = nullptr;
  FIRMWARE_VOLUME Volume;
  for (UINT32 At = FLASH_SEARCH_BOTTOM; At < PlatformVolumeBase; At += HEADER_ALIGNMENT) {
    if (!HasVolumeSignature(At)) {
      continue;
    }
    // Inside a volume the signature may be data; a sound header there is a
    // volume laid over the other.
    if (const FIRMWARE_VOLUME *Outer = Holding(Map, At)) {
      if (OpenVolume(At, false, &Volume)) {
        ConsolePrint("# volume at 0x%08x: it begins inside the volume at 0x%08x, which runs to "
                     "0x%08x: the two overlap\n",
                     At, Outer->Base, static_cast<UINT32>(End(Outer) - 1));
        return false;
      }
      continue;
    }
    if (!OpenVolume(At, true, &Volume)) {
      return false;
    }
    if (End(&Volume) > PlatformVolumeBase) {
      ConsolePrint("# volume at 0x%08x: its 0x%x bytes run into the platform's own volume at "
                   "0x%08x: the two overlap\n",
                   At, Volume.Length, PlatformVolumeBase);
      return false;
    }
    if (!Add(Map, &Volume)) {
      return false;
    }
  }
  if (Map->Count == 0) {
    ConsolePrint("# qemu-pc: no volume from 0x%08x up to the platform's own at 0x%08x: nothing "
                 "to dispatch\n",
                 FLASH_SEARCH_BOTTOM, PlatformVolumeBase);
    return false;
  }
  if (!OpenVolume(PlatformVolumeBase, true, &Volume) || !Add(Map, &Volume)) {
    return false;
  }
  for (UINT32 Index = 0; Index < Map->Count; Index++) {
    if (!Classify(Map, Index)) {
      return false;
    }
  }
  PrintMap(Map);
  return true;
}
