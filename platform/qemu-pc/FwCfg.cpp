#include "FwCfg.h"

#include "IoPort.h"

namespace {

void Select(UINT16 Selector) { IoWrite16(FW_CFG_SELECTOR_PORT, Selector); }

UINT8 ReadByte() { return IoRead8(FW_CFG_DATA_PORT); }

UINT32 ReadBigEndian(UINTN Bytes) {
  UINT32 Value = 0;
  // The first byte read ends up highest: 00 00 01 02 gives 0x102.
  while (Bytes-- > 0) {
    Value = (Value << 8) | ReadByte();
  }
  return Value;
}

bool StartsWith(const CHAR8 *Text, const CHAR8 *Prefix) {
  for (; *Prefix != '\0'; Text++, Prefix++) {
    if (*Text != *Prefix) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool FwCfgPresent() {
  Select(FW_CFG_SIGNATURE);
  return ReadByte() == 'Q' && ReadByte() == 'E' && ReadByte() == 'M' && ReadByte() == 'U';
}

UINT64 FwCfgRamSize() {
  Select(FW_CFG_RAM_SIZE);
  UINT64 Size = 0;
  for (UINTN Byte = 0; Byte < sizeof(Size); Byte++) {
    Size |= UINT64(ReadByte()) << (8 * Byte);
  }
  return Size;
}

UINT32 FwCfgListFiles(const CHAR8 *Prefix, FW_CFG_FILE *Files, UINT32 Capacity) {
  Select(FW_CFG_FILE_DIR);
  const UINT32 Count = ReadBigEndian(4);
  UINT32 Found = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    FW_CFG_FILE File;
    File.Size = ReadBigEndian(4);
    File.Selector = static_cast<UINT16>(ReadBigEndian(2));
    // The reserved bytes must be read too, or the name and every later entry would be out of step.
    ReadBigEndian(2);
    for (UINTN At = 0; At < FW_CFG_NAME_SIZE; At++) {
      File.Name[At] = static_cast<CHAR8>(ReadByte());
    }
    File.Name[FW_CFG_NAME_SIZE - 1] = '\0';
    if (StartsWith(File.Name, Prefix)) {
      if (Found < Capacity) {
        Files[Found] = File;
      }
      Found++;
    }
  }
  return Found;
}

UINT32 FwCfgReadFile(const FW_CFG_FILE *File, VOID *Buffer, UINT32 Size) {
  const UINT32 Length = File->Size < Size ? File->Size : Size;
  Select(File->Selector);
  for (UINT32 At = 0; At < Length; At++) {
    static_cast<UINT8 *>(Buffer)[At] = ReadByte();
  }
  return Length;
}
