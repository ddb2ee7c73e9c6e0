// A firmware volume's on-flash layout: the volume header, its block map and
// the optional extended header. The header sits at the volume's first byte;
// the files (ffs_layout.h), or for a variable store volume the store, follow
// it at an 8-byte boundary.
//
//   +0   zero vector                        16 bytes, all 0
//   +16  file system GUID                   16 bytes (kFfs2FileSystem, kNvDataFileSystem)
//   +32  length of the whole volume         u64
//   +40  signature                          u32, kSignature ("_FVH")
//   +44  attributes                         u32 (kAttr...)
//   +48  header length, block map included  u16
//   +50  checksum                           u16, makes the header's u16 words sum to 0
//   +52  extended header offset             u16, 0 for none
//   +54  reserved                           u8, 0
//   +55  revision                           u8, kRevision
//   +56  block map: {block count u32, block length u32} ..., ended by {0, 0}
//
//   extended header, at its offset from the volume's start:
//   +0   volume name GUID                   16 bytes
//   +16  size of the extended header        u32
//
// All fields are little-endian; the structs below are copied to and from
// bytes with memcpy (ffs_layout.h checks the host is little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ffs_layout.h"
#include "guid.h"

namespace fv {

struct VolumeHeader {
  uint8_t zero_vector[16];
  kiv::Guid file_system;
  uint64_t length;
  uint32_t signature;
  uint32_t attributes;
  uint16_t header_length;
  uint16_t checksum;
  uint16_t ext_header_offset;
  uint8_t reserved;
  uint8_t revision;
};
static_assert(sizeof(VolumeHeader) == 56, "VolumeHeader must not have padding");
static_assert(offsetof(VolumeHeader, signature) == 40);
static_assert(offsetof(VolumeHeader, revision) == 55);

struct BlockMapEntry {
  uint32_t count;
  uint32_t length;
};
static_assert(sizeof(BlockMapEntry) == 8, "BlockMapEntry must not have padding");

struct ExtHeader {
  kiv::Guid volume_name;
  uint32_t size;
};
static_assert(sizeof(ExtHeader) == 20, "ExtHeader must not have padding");

inline constexpr uint32_t kSignature = 0x4856465F;  // "_FVH"
inline constexpr uint8_t kRevision = 2;

// The file systems a volume can hold: firmware files, or the system's
// non-volatile data (here a variable store).
inline const kiv::Guid kFfs2FileSystem = kiv::GuidOf("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
inline const kiv::Guid kNvDataFileSystem = kiv::GuidOf("FFF12B8D-7696-4C8B-A985-2747075B4F50");
// The name of the file pinned to a volume's end, whose last bytes are the
// processor's reset vector when the volume ends at 4 GiB.
inline const kiv::Guid kVolumeTopFile = kiv::GuidOf("1BA0062E-C779-4582-8566-336AE8F78F09");

// Attribute bits.
inline constexpr uint32_t kAttrReadDisabledCap = 0x00000001;
inline constexpr uint32_t kAttrReadEnabledCap = 0x00000002;
inline constexpr uint32_t kAttrReadStatus = 0x00000004;
inline constexpr uint32_t kAttrWriteDisabledCap = 0x00000008;
inline constexpr uint32_t kAttrWriteEnabledCap = 0x00000010;
inline constexpr uint32_t kAttrWriteStatus = 0x00000020;
inline constexpr uint32_t kAttrLockCap = 0x00000040;
inline constexpr uint32_t kAttrLockStatus = 0x00000080;
inline constexpr uint32_t kAttrStickyWrite = 0x00000200;
inline constexpr uint32_t kAttrMemoryMapped = 0x00000400;
inline constexpr uint32_t kAttrErasePolarity = 0x00000800;  // erased bytes read 0xFF
inline constexpr uint32_t kAttrReadLockCap = 0x00001000;
inline constexpr uint32_t kAttrReadLockStatus = 0x00002000;
inline constexpr uint32_t kAttrWriteLockCap = 0x00004000;
inline constexpr uint32_t kAttrWriteLockStatus = 0x00008000;
// Bits 16 to 20: log2 of the alignment the volume needs in memory.
inline constexpr unsigned kAttrAlignmentShift = 16;
inline constexpr uint32_t kAttrAlignmentMask = 0x001F0000;
inline constexpr uint32_t kAttrWeakAlignment = 0x80000000;

}  // namespace fv
