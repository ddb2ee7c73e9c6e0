// Building firmware volumes and the flash images (ROMs) that hold them.
//
// A file system volume takes its files in order, each at the next 8-byte
// boundary. A PEIM's TE image must run where it lands: a module that can be
// moved (its PE32 carries relocations) is rebased there, starting further
// on, after a pad file, when that spot would cost it its alignment; one that
// cannot be moved must land where it already runs. A file may also be placed
// at a fixed address (a pad file fills the gap before it) or pinned to the
// volume's end as its top file. Free space is erased (0xFF).
//
// A variable store volume holds one store right after its header, the rest
// erased; a platform's flash-area service answers that store's address.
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

// The block a volume is made of unless its layout says otherwise, and the
// grid a ROM's size keeps to.
inline constexpr uint32_t kDefaultBlockSize = 0x1000;

struct FileSpec {
  enum class Kind {
    kFfs,   // a firmware file as built (ffs), with the PE32 its TE came from, if any
    kPeim,  // a PE32 module to wrap as a PEIM file (pe32, peim)
    kRaw,   // plain bytes as a raw file (data, name)
  };
  Kind kind = Kind::kRaw;
  std::string label;  // how messages name the file: "files[2] (tiny.efi)"
  std::vector<uint8_t> ffs;
  std::optional<std::vector<uint8_t>> pe32;
  PeimSpec peim;
  kiv::Guid name{};
  std::vector<uint8_t> data;
  std::optional<uint64_t> at;  // the flash address the file must start at
  bool top = false;            // pinned to the volume's end (named kVolumeTopFile)
};

struct VolumeSpec {
  uint64_t base = 0;  // flash address of the volume's first byte
  uint64_t size = 0;
  uint32_t block_size = kDefaultBlockSize;
  // The base is meant to lie off the block grid: the volume is laid out for
  // a place it will not lie at (to misplace its PEIMs on purpose).
  bool misaligned = false;
  kiv::Guid file_system = kFfs2FileSystem;
  std::vector<FileSpec> files;                  // a file system volume
  std::optional<std::vector<uint8_t>> nv_store;  // a variable store volume
};

// What went where, for the build log and the tests.
struct Placement {
  std::string label;
  uint64_t address = 0;  // of the file (or the store)
  uint32_t size = 0;
  std::string what;      // "pad", "raw", "PEIM", "store"
  std::optional<uint64_t> te_address;  // a PEIM's TE header
  bool rebased = false;
  bool top = false;  // the volume top file
};

struct BuiltVolume {
  std::vector<uint8_t> bytes;
  uint32_t header_length = 0;
  std::vector<Placement> placements;  // in flash order, pad files included
};

// Builds the volume. Fails, with the file's label and the reason, for a
// volume whose base, size or block size do not fit together (a base off the
// block grid unless `misaligned`, and `misaligned` on a base on it), two
// files of one name, a file that does not fit, a fixed placement that
// overlaps the file before it, is not 8-byte aligned or leaves a gap no pad
// file fits, a TE image that cannot run where it lands and has no PE32 to be
// rebased from, and any refusal of the conversion.
Result<BuiltVolume> BuildVolume(const VolumeSpec& spec);

struct RomVolume {
  std::string label;
  uint64_t base = 0;
  std::vector<uint8_t> bytes;
  bool misaligned = false;  // its base is meant to lie off its block grid
  bool misplaced = false;   // it is meant to lie where its PEIMs do not run
};

// Refuses a ROM size above kMaxFlashBytes, all the flash this platform maps,
// and one that is not a whole number of kDefaultBlockSize blocks.
Done CheckRomSize(uint64_t size);

// A flash image of `size` bytes that ends at 4 GiB, each volume at its base,
// the gaps erased. Fails for a size CheckRomSize refuses, for a volume
// outside the image, overlapping another, or whose base lies off its block
// grid, and for a volume whose PEIMs would not run where it lies; the last
// two unless the volume is marked so, and a mark that nothing needs.
Result<std::vector<uint8_t>> BuildRom(uint64_t size, const std::vector<RomVolume>& volumes);

}  // namespace kiv::firmware
