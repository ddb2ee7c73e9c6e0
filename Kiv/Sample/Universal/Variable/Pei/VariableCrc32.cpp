// CRC-32 of IEEE 802.3, which protects every store and a record's data.
// This is the module's hot loop: every lookup checks the HOB store's
// checksum, so it is built for speed apart from the rest of the module.
#include <Variable.h>

// The reflected polynomial's table, one lookup per byte.
typedef struct {
  UINT32 Entry[256];
} CRC32_TABLE;

static constexpr CRC32_TABLE BuildCrc32Table() {
  CRC32_TABLE Table{};
  for (UINT32 Index = 0; Index < 256; Index++) {
    UINT32 Crc = Index;
    for (UINT32 Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc & 1) != 0 ? 0xEDB88320u ^ (Crc >> 1) : Crc >> 1;
    }
    Table.Entry[Index] = Crc;
  }
  return Table;
}

static constexpr CRC32_TABLE mCrc32Table = BuildCrc32Table();
static_assert(mCrc32Table.Entry[1] == 0x77073096 && mCrc32Table.Entry[255] == 0x2D02EF8D,
              "the standard CRC-32 table");

extern "C" __attribute__((noinline)) UINT32 __attribute__((regparm(2)))
Crc32Of(const UINT8 *Data, UINTN DataSize) {
  const UINT8 *Byte = Data;
  const UINT8 *End = Data + DataSize;
  UINT32 Crc = 0xFFFFFFFF;
  // The odd bytes first, one at a time, so that whole rounds end exactly at
  // End: then the loops need few registers, and the CRC, which runs at the
  // deepest point of every lookup, saves little on the stack.
#pragma clang loop unroll(disable)
  for (UINTN Odd = DataSize & 3; Odd != 0; Odd--) {
    Crc = mCrc32Table.Entry[static_cast<UINT8>(Crc ^ *Byte++)] ^ (Crc >> 8);
  }
  // Four bytes a round, still one table lookup per byte: the round shares
  // one load and one loop test among its bytes.
  for (; Byte != End; Byte += sizeof(UINT32)) {
    Crc ^= ReadU32(Byte);
    Crc = mCrc32Table.Entry[static_cast<UINT8>(Crc)] ^ (Crc >> 8);
    Crc = mCrc32Table.Entry[static_cast<UINT8>(Crc)] ^ (Crc >> 8);
    Crc = mCrc32Table.Entry[static_cast<UINT8>(Crc)] ^ (Crc >> 8);
    Crc = mCrc32Table.Entry[static_cast<UINT8>(Crc)] ^ (Crc >> 8);
  }
  return ~Crc;
}
