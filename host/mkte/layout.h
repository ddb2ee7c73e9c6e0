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
//
// A ROM, ending at 4 GiB:
//   {"size": "0x100000",
//    "volumes": [{"layout": "code.json"}, {"layout": {...}},
//                {"fv": "nv.fv", "base": "0xFFF40000"}]}
//
// Every fault names the JSON file and the path of the bad value
// ("files[2].type: ...").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"
#include "volume_build.h"

namespace kiv::mkte {

// The largest file mkte reads, layouts and the files they name included: a
// flash image of this platform is at most 16 MiB, and this leaves room for
// any larger part without letting a device or a runaway file be read whole.
inline constexpr uint64_t kMaxInputBytes = uint64_t(64) << 20;

// Reads a volume layout file and every file it names.
kiv::Result<firmware::VolumeSpec> LoadVolume(const std::string& path);

struct Rom {
  uint64_t size = 0;
  std::vector<firmware::RomVolume> volumes;  // built
  std::vector<std::vector<firmware::Placement>> placements;  // of each volume built from a layout
};

// Reads a ROM layout, builds each volume it lists from its layout (or takes
// it as built), and returns them placed, ready for firmware::BuildRom.
kiv::Result<Rom> LoadRom(const std::string& path);

}  // namespace kiv::mkte
