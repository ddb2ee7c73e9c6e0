// Reading firmware volumes and the flash images that hold them: the header
// (EFI_FIRMWARE_VOLUME_HEADER, its block map and extended header) with its
// checksum verdict, then each file in order with its sections (ParseFile),
// up to the erased space at the end. The same walk serves `mkte info` and
// anything that boots from a volume.
//
// As everywhere in this library, reads are bounds-checked against the span
// they are given, whatever its bytes; a volume whose structure cannot be
// walked is an error naming the offset, while checksum mismatches are
// verdicts in the result, so that the rest can still be shown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ffs.h"
#include "formats.h"
#include "result.h"

namespace kiv::firmware {

// The checksum that makes a volume header's 16-bit words sum to zero;
// `stored` is the checksum the header's bytes hold now.
uint16_t VolumeHeaderChecksum(std::span<const uint8_t> header, uint16_t stored);

struct VolumeHeaderInfo {
  kiv::Guid file_system{};
  uint64_t length = 0;
  uint32_t attributes = 0;
  uint16_t header_length = 0;
  Checksum16 checksum;
  uint16_t ext_header_offset = 0;
  uint8_t revision = 0;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> block_map;  // without the terminating entry
  std::optional<kiv::Guid> volume_name;  // from the extended header, if any
  uint32_t body_offset = 0;              // where the files (or the store) begin

  bool HoldsFiles() const { return file_system == kFfs2FileSystem; }
  bool HoldsNvData() const { return file_system == kNvDataFileSystem; }
  uint64_t BlockMapLength() const;
};

// Reads and checks a volume header at the start of `bytes`. Fails when the
// signature is missing, when the header length, block map or extended
// header do not fit the header or the volume, or when the volume is longer
// than `bytes`.
Result<VolumeHeaderInfo> ReadVolumeHeader(std::span<const uint8_t> bytes);
// Whether the bytes hold a volume header's "_FVH" signature at its place.
bool HasVolumeSignature(std::span<const uint8_t> bytes);

struct FileEntry {
  uint32_t offset = 0;              // of the file header in the volume
  std::span<const uint8_t> bytes;   // the whole file
  FileInfo info;
};

struct Volume {
  VolumeHeaderInfo header;
  std::span<const uint8_t> bytes;  // the whole volume, header included
  std::vector<FileEntry> files;    // empty unless the volume holds files
  uint32_t free_offset = 0;        // where the erased space after the files begins
  std::optional<uint32_t> dirty_offset;  // a byte in that space that is not erased

  // The file pinned to the volume's end, if the last file is one.
  const FileEntry* TopFile() const;
  // What is wrong, one fault a line: header checksum, block map, each
  // file's checksums and sections, bytes after the files that are not erased.
  std::string Faults() const;
};

// Reads the volume at the start of `bytes` (its length is the header's), and
// for a file system volume walks its files: each at an 8-byte boundary,
// until a header of erased bytes or the end. A file whose size is below its
// header or runs past the volume, or whose sections cannot be walked, makes
// the read fail.
Result<Volume> ReadVolume(std::span<const uint8_t> bytes);

// The PEIMs of the volume, lying at `base`, whose TE images do not run
// there, one fault a line: "file at offset 0x78 (GUID): its TE image lies at
// 0xFFF000C0 but runs at 0xFFF400C0: the volume was laid out for
// 0xFFF40000". Empty when every one runs where it lies.
std::string MisplacedPeims(const Volume& volume, uint64_t base);

struct LocatedVolume {
  uint64_t offset = 0;  // of the volume in the image
  Volume volume;
};

// The volumes laid one after another in a flash image, found by their
// signature at 8-byte offsets and skipped over by their length. Fails if a
// volume found cannot be read.
Result<std::vector<LocatedVolume>> FindVolumes(std::span<const uint8_t> image);
// The offset in `image` of the first volume header laid inside the bytes of
// `volume` (one of FindVolumes's), on the same grid; none when there is none.
std::optional<uint64_t> VolumeHeaderInside(std::span<const uint8_t> image,
                                           const LocatedVolume& volume);

// The file system's name: "FFS2", "NV data" or the GUID.
std::string FileSystemName(const kiv::Guid& guid);

// The header's fields with the checksum verdict, one a line, for `mkte info`.
std::string FormatVolumeHeader(const VolumeHeaderInfo& header, const std::string& indent = "  ");

}  // namespace kiv::firmware
