#include "FirmwareVolume.h"

#include "Compare.h"
#include "DebugConsole.h"

namespace {

constexpr UINT64 ADDRESS_SPACE_END = 0x100000000ull;

// Alignment must be a power of two, for the mask to clear just the low bits: 0x49 aligned to 8
// gives 0x50, and 0x50 stays as it is.
constexpr UINT32 AlignUp(UINT32 Value, UINT32 Alignment) {
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

const UINT8 *At(UINT32 Address) { return reinterpret_cast<const UINT8 *>(Address); }

UINT8 Sum8(const UINT8 *Bytes, UINT32 Length) {
  UINT8 Sum = 0;
  for (UINT32 Index = 0; Index < Length; Index++) {
    Sum = static_cast<UINT8>(Sum + Bytes[Index]);
  }
  return Sum;
}

bool AllErased(const UINT8 *Bytes, UINT32 Length, UINT8 Erased) {
  for (UINT32 Index = 0; Index < Length; Index++) {
    if (Bytes[Index] != Erased) {
      return false;
    }
  }
  return true;
}

// The highest state bit set, once the erase polarity is taken out.
UINT8 FileState(const FIRMWARE_VOLUME *Volume, const EFI_FFS_FILE_HEADER *File) {
  // Where erased bytes are 0xFF, a state bit is set by clearing it, so the byte is inverted first.
  // A stored 0xF8 becomes 0x07, whose highest bit is 0x04, EFI_FILE_DATA_VALID. With no bit set
  // the answer is 0, which matches no state.
  UINT8 State = Volume->Erased != 0 ? static_cast<UINT8>(~File->State) : File->State;
  UINT8 Highest = 0x80;
  while (Highest != 0 && (State & Highest) == 0) {
    Highest >>= 1;
  }
  return Highest;
}

// Raw and pad files need not hold sections, so reading their bytes as section headers could refuse
// a good file.
bool HasSections(const EFI_FFS_FILE_HEADER *File) {
  return File->Type != EFI_FV_FILETYPE_RAW && File->Type != EFI_FV_FILETYPE_FFS_PAD;
}

bool CheckSections(const FIRMWARE_VOLUME *Volume, const EFI_FFS_FILE_HEADER *File) {
  const UINT32 Size = KivSize24(File->Size);
  UINT32 Offset = sizeof(EFI_FFS_FILE_HEADER);
  while (Offset < Size) {
    auto *Section = reinterpret_cast<const EFI_COMMON_SECTION_HEADER *>(At(
        reinterpret_cast<UINT32>(File) + Offset));
    const UINT32 Length = Offset + sizeof(*Section) <= Size ? KivSize24(Section->Size) : 0;
    // No file of these volumes needs a section of an extended size.
    if (Length == EFI_SECTION_SIZE_EXTENDED) {
      ConsolePrint("# volume at 0x%08x: file %g: the section at offset 0x%x has an extended size\n",
                   Volume->Base, &File->Name, Offset);
      return false;
    }
    if (Length < sizeof(*Section) || Length > Size - Offset) {
      ConsolePrint("# volume at 0x%08x: file %g: the section at offset 0x%x does not fit in the file\n",
                   Volume->Base, &File->Name, Offset);
      return false;
    }
    Offset = AlignUp(Offset + Length, EFI_SECTION_ALIGNMENT);
  }
  return true;
}

}  // namespace

bool HasVolumeSignature(UINT32 Base) {
  return reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(At(Base))->Signature ==
         EFI_FVH_SIGNATURE;
}

bool OpenVolume(UINT32 Base, bool Report, FIRMWARE_VOLUME *Volume) {
  // Only the first fault is named, and only when asked to.
  const auto Fault = [Report](const char *Format, auto... Arguments) {
    if (Report) {
      ConsolePrint(Format, Arguments...);
    }
    return false;
  };
  auto *Header = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(At(Base));
  if (Header->Signature != EFI_FVH_SIGNATURE) {
    return Fault("# volume at 0x%08x: no volume signature\n", Base);
  }
  if (Header->Revision != EFI_FVH_REVISION) {
    return Fault("# volume at 0x%08x: revision %u, not %u\n", Base, Header->Revision,
                 EFI_FVH_REVISION);
  }
  const UINT32 HeaderLength = Header->HeaderLength;
  if (HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || HeaderLength % 2 != 0 ||
      Header->FvLength < HeaderLength || Header->FvLength > ADDRESS_SPACE_END - Base) {
    return Fault("# volume at 0x%08x: header length 0x%x and volume length 0x%x do not fit\n",
                 Base, HeaderLength, static_cast<UINT32>(Header->FvLength));
  }
  UINT16 Sum = 0;
  for (UINT32 Offset = 0; Offset < HeaderLength; Offset += 2) {
    Sum = static_cast<UINT16>(Sum + (At(Base + Offset)[0] | (At(Base + Offset)[1] << 8)));
  }
  if (Sum != 0) {
    return Fault(
        "# volume at 0x%08x: the header's checksum does not hold (its words sum to 0x%04x)\n",
        Base, Sum);
  }
  // The block map, ended by a zero entry inside the header, must cover the volume.
  UINT64 Covered = 0;
  const EFI_FV_BLOCK_MAP_ENTRY *Block = Header->BlockMap;
  for (;; Block++) {
    if (reinterpret_cast<UINT32>(Block + 1) > Base + HeaderLength) {
      return Fault("# volume at 0x%08x: the block map runs past the header\n", Base);
    }
    if (Block->NumBlocks == 0 && Block->Length == 0) {
      break;
    }
    Covered += UINT64(Block->NumBlocks) * Block->Length;
  }
  if (Covered != Header->FvLength) {
    return Fault("# volume at 0x%08x: the block map covers 0x%x bytes of 0x%x\n", Base,
                 static_cast<UINT32>(Covered), static_cast<UINT32>(Header->FvLength));
  }
  UINT32 FilesOffset = HeaderLength;
  if (Header->ExtHeaderOffset != 0) {
    auto *Extension = reinterpret_cast<const EFI_FIRMWARE_VOLUME_EXT_HEADER *>(
        At(Base + Header->ExtHeaderOffset));
    if (Header->ExtHeaderOffset < HeaderLength ||
        Header->FvLength - Header->ExtHeaderOffset < sizeof(*Extension) ||
        Header->FvLength - Header->ExtHeaderOffset < Extension->ExtHeaderSize) {
      return Fault("# volume at 0x%08x: the extended header does not fit\n", Base);
    }
    FilesOffset = Header->ExtHeaderOffset + Extension->ExtHeaderSize;
  }
  Volume->Base = Base;
  Volume->Length = static_cast<UINT32>(Header->FvLength);
  Volume->HeaderLength = HeaderLength;
  Volume->FilesOffset = AlignUp(FilesOffset, EFI_FFS_FILE_ALIGNMENT);
  if (Volume->FilesOffset > Volume->Length) {
    Volume->FilesOffset = Volume->Length;
  }
  Volume->Erased = (Header->Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  Volume->FileSystem = Header->FileSystemGuid;
  return true;
}

bool CheckFiles(const FIRMWARE_VOLUME *Volume) {
  UINT32 Offset = Volume->FilesOffset;
  while (Offset < Volume->Length) {
    const UINT32 Address = Volume->Base + Offset;
    if (Volume->Length - Offset < sizeof(EFI_FFS_FILE_HEADER) ||
        AllErased(At(Address), sizeof(EFI_FFS_FILE_HEADER), Volume->Erased)) {
      if (!AllErased(At(Address), Volume->Length - Offset, Volume->Erased)) {
        ConsolePrint("# volume at 0x%08x: the free space from 0x%08x on is not erased\n",
                     Volume->Base, Address);
        return false;
      }
      return true;
    }
    auto *File = reinterpret_cast<const EFI_FFS_FILE_HEADER *>(At(Address));
    const UINT8 HeaderSum = static_cast<UINT8>(Sum8(At(Address), sizeof(*File)) - File->State -
                                               File->FileChecksum);
    if (HeaderSum != 0) {
      ConsolePrint("# volume at 0x%08x: file %g at 0x%08x: the header checksum does not hold\n",
                   Volume->Base, &File->Name, Address);
      return false;
    }
    const UINT8 State = FileState(Volume, File);
    if (State != EFI_FILE_DATA_VALID && State != EFI_FILE_DELETED) {
      ConsolePrint(
          "# volume at 0x%08x: file %g at 0x%08x: state 0x%02x is neither complete nor deleted\n",
          Volume->Base, &File->Name, Address, File->State);
      return false;
    }
    const UINT32 Size = KivSize24(File->Size);
    if ((File->Attributes & FFS_ATTRIB_LARGE_FILE) != 0 || Size < sizeof(*File) ||
        Size > Volume->Length - Offset) {
      ConsolePrint("# volume at 0x%08x: file %g at 0x%08x: size 0x%x does not fit in the volume\n",
                   Volume->Base, &File->Name, Address, Size);
      return false;
    }
    if (State == EFI_FILE_DATA_VALID) {
      const UINT8 *Data = At(Address + sizeof(*File));
      const UINT32 DataSize = Size - sizeof(*File);
      const bool Checked = (File->Attributes & FFS_ATTRIB_CHECKSUM) != 0;
      if (Checked ? static_cast<UINT8>(Sum8(Data, DataSize) + File->FileChecksum) != 0
                  : File->FileChecksum != FFS_FIXED_CHECKSUM) {
        ConsolePrint("# volume at 0x%08x: file %g at 0x%08x: the data checksum does not hold\n",
                     Volume->Base, &File->Name, Address);
        return false;
      }
      if (HasSections(File) && !CheckSections(Volume, File)) {
        return false;
      }
    }
    Offset = AlignUp(Offset + Size, EFI_FFS_FILE_ALIGNMENT);
  }
  return true;
}

const EFI_FFS_FILE_HEADER *NextFile(const FIRMWARE_VOLUME *Volume,
                                    const EFI_FFS_FILE_HEADER *File) {
  UINT32 Offset = Volume->FilesOffset;
  if (File != nullptr) {
    Offset = AlignUp(reinterpret_cast<UINT32>(File) - Volume->Base + KivSize24(File->Size),
                     EFI_FFS_FILE_ALIGNMENT);
  }
  while (Offset < Volume->Length && Volume->Length - Offset >= sizeof(EFI_FFS_FILE_HEADER)) {
    const UINT32 Address = Volume->Base + Offset;
    if (AllErased(At(Address), sizeof(EFI_FFS_FILE_HEADER), Volume->Erased)) {
      return nullptr;
    }
    auto *Next = reinterpret_cast<const EFI_FFS_FILE_HEADER *>(At(Address));
    if (FileState(Volume, Next) == EFI_FILE_DATA_VALID) {
      return Next;
    }
    if (KivSize24(Next->Size) < sizeof(EFI_FFS_FILE_HEADER)) {
      return nullptr;
    }
    Offset = AlignUp(Offset + KivSize24(Next->Size), EFI_FFS_FILE_ALIGNMENT);
  }
  return nullptr;
}

const VOID *FindSection(const EFI_FFS_FILE_HEADER *File, UINT8 Type, UINT32 *DataSize) {
  const UINT32 Size = KivSize24(File->Size);
  UINT32 Offset = sizeof(EFI_FFS_FILE_HEADER);
  while (Offset + sizeof(EFI_COMMON_SECTION_HEADER) <= Size) {
    auto *Section = reinterpret_cast<const EFI_COMMON_SECTION_HEADER *>(
        At(reinterpret_cast<UINT32>(File) + Offset));
    const UINT32 Length = KivSize24(Section->Size);
    if (Length < sizeof(*Section) || Length > Size - Offset) {
      return nullptr;
    }
    if (Section->Type == Type) {
      *DataSize = Length - sizeof(*Section);
      return Section + 1;
    }
    Offset = AlignUp(Offset + Length, EFI_SECTION_ALIGNMENT);
  }
  return nullptr;
}
