// QEMU's firmware configuration device: the guest writes a 16-bit selector
// to port 0x510, then reads the selected item's bytes, one at a time, from
// port 0x511. Item 0x0000 is the signature "QEMU"; item 0x0003 the RAM's
// size in bytes, a little-endian u64 (the machine's -m); item 0x0019 is the
// file directory: a big-endian u32 count, then per file a big-endian u32
// size, a big-endian u16 selector, two reserved bytes and a 56-byte
// NUL-padded name.
#pragma once

#include <KivPeiTypes.h>

inline constexpr UINT16 FW_CFG_SELECTOR_PORT = 0x510;
inline constexpr UINT16 FW_CFG_DATA_PORT = 0x511;
inline constexpr UINT16 FW_CFG_SIGNATURE = 0x0000;
inline constexpr UINT16 FW_CFG_RAM_SIZE = 0x0003;
inline constexpr UINT16 FW_CFG_FILE_DIR = 0x0019;
inline constexpr UINTN FW_CFG_NAME_SIZE = 56;

typedef struct {
  UINT32 Size;
  UINT16 Selector;
  CHAR8 Name[FW_CFG_NAME_SIZE];  // always NUL-terminated here
} FW_CFG_FILE;

bool FwCfgPresent();

// The RAM's size in bytes.
UINT64 FwCfgRamSize();

// Lists, in directory order, up to Capacity files whose names begin with
// Prefix; returns how many there are (possibly more than Capacity).
UINT32 FwCfgListFiles(const CHAR8 *Prefix, FW_CFG_FILE *Files, UINT32 Capacity);

// Reads up to Size bytes of a file; returns how many it read.
UINT32 FwCfgReadFile(const FW_CFG_FILE *File, VOID *Buffer, UINT32 Size);
