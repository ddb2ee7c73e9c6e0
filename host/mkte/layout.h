// JSON layouts of volumes and ROMs for `mkte volume` and `mkte rom`. Paths
// in a layout are relative to the folder of the JSON file; numbers are JSON
// numbers or strings of decimal or 0x hex digits.
//
// A volume:
//   {"base": "0xFFF80000", "size": "0x40000", "block_size": "0x1000",
//    "files": [
//      {"type": "ffs",  "file": "VariablePei.ffs", "pe32": "VariablePei.efi"},
//      (the PE32 beside the file by default; "pe32": null keeps the file
//      where its TE image runs as built)
//      {"type": "peim", "pe32": "Other.efi", "name": "GUID", "ui": "Other",
//       "depex": "TRUE" or ["PPI GUID", ...]},
//      {"type": "raw",  "file": "reset.bin", "top": true}],
//    "at": "0x..." on any file places it at that flash address}
// or a variable store volume:
//   {"base": "0xFFF40000", "size": "0x10000", "nv_store": "flash.bin"}
// "misaligned": true lets a volume's base lie off its block grid, for a
// volume laid out to be placed elsewhere on purpose.
//
// A ROM, ending at 4 GiB, at most 16 MiB in whole 4 KiB blocks:
//   {"size": "0x100000",
//    "volumes": [{"layout": "code.json"}, {"layout": {...}},
//                {"fv": "nv.fv", "base": "0xFFF40000"}]}
// "misplaced": true on a built volume places it where its PEIMs do not run,
// for a boot that is to refuse them ("misaligned": true, off its block grid).
//
// Every fault names the JSON file and the path of the bad value
// ("files[2].type: ...").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_io.h"
#include "result.h"
#include "volume_build.h"

namespace kiv::mkte {

// The largest file mkte reads, layouts and the files they name included: a
// flash image of this platform is at most kMaxFlashBytes, and this leaves
// room for a larger PE32 or layout without letting a device or a runaway
// file be read whole.
inline constexpr uint64_t kMaxInputBytes = uint64_t(64) << 20;

// Reads a volume layout file and every file it names, counting each among
// `inputs`.
kiv::Result<firmware::VolumeSpec> LoadVolume(const std::string& path, kiv::InputFiles& inputs);

struct Rom {
  uint64_t size = 0;
  std::vector<firmware::RomVolume> volumes;  // built
  std::vector<std::vector<firmware::Placement>> placements;  // of each volume built from a layout
};

// Reads a ROM layout, builds each volume it lists from its layout (or takes
// it as built), and returns them placed, ready for firmware::BuildRom; each
// file read is counted among `inputs`.
kiv::Result<Rom> LoadRom(const std::string& path, kiv::InputFiles& inputs);

}  // namespace kiv::mkte
