// qemu_rom: makes the firmware files and the ROM image of the QEMU PC boot
// platform.
//
//   qemu_rom ffs -o FILE --te TE --guid GUID --name NAME --depex "EXPRESSION"
//   qemu_rom rom -o ROM --store STORE --peim FFS... --platform BIN [layout] [faults]
//
// The ROM ends at 4 GiB and holds three volumes: the NV-data volume, whose
// body begins with the variable store; the boot volume, with each PEIM file
// placed where its TE image runs in place; and the platform volume, whose
// volume top file holds the platform's code and ends at 4 GiB. The faults
// make ROMs for the tests of a damaged volume and a misplaced image.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "firmware_file.h"

namespace qemurom {
namespace {

// One past the last 32-bit address, kept in 64 bits so that subtracting a base gives the number of
// bytes from there to 4 GiB.
constexpr uint64_t kAddressSpaceEnd = 0x100000000ull;
// FFF12B8D-7696-4C8B-A985-2747075B4F50
constexpr Guid kNvDataFileSystem = {0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                                    0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};
// 1BA0062E-C779-4582-8566-336AE8F78F09
constexpr Guid kVolumeTopFile = {0x2E, 0x06, 0xA0, 0x1B, 0x79, 0xC7, 0x82, 0x45,
                                 0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open leaves the stream in a failed state, which the write does not clear, so this
  // check reports it too.
  if (!out) throw std::runtime_error(path + ": cannot be written");
}

// Turns a parse failure into an exception that main prints, with `what` naming the option at
// fault.
Guid GuidOption(const std::string& what, const std::string& text) {
  auto guid = ParseGuid(text);
  if (!guid) throw std::runtime_error(what + ": '" + text + "' is not a GUID");
  return *guid;
}

Guid FileName(const Bytes& file) {
  Guid name;
  std::copy(file.begin(), file.begin() + 16, name.begin());
  return name;
}

// The command line parser writes straight into these fields, and MakeRom then only reads them. The
// zero bases and sizes are never used as defaults, since their options are required; only rom_size
// has a real one, 1 MiB.
struct RomOptions {
  std::string out, store, platform;
  std::vector<std::string> peims;
  uint32_t rom_size = 0x100000;
  uint32_t nv_base = 0, nv_size = 0, boot_base = 0, boot_size = 0;
  uint32_t platform_volume = 0, platform_base = 0;
  // Both hold the name GUID of a PEIM file as text, not a path; empty means no such fault.
  std::string misplace, damage_file;
  bool damage_volume_header = false;
};

void Place(Bytes& rom, uint32_t rom_base, uint32_t base, const Bytes& volume, const char* what) {
  // The first test keeps the offset below from wrapping under zero, the second keeps the volume's
  // end at or below 4 GiB: a base of 0xFFF80000 leaves room for 0x80000 bytes.
  if (base < rom_base || volume.size() > kAddressSpaceEnd - base) {
    throw std::runtime_error(std::string(what) + " does not lie inside the ROM");
  }
  const uint32_t at = base - rom_base;
  for (size_t i = 0; i < volume.size(); ++i) {
    // The ROM starts out as all 0xFF, so any other value here was written by a volume placed
    // earlier.
    if (rom[at + i] != 0xFF) throw std::runtime_error(std::string(what) + " overlaps another");
  }
  std::copy(volume.begin(), volume.end(), rom.begin() + at);
  std::printf("  %-16s 0x%08X  0x%06zX bytes\n", what, base, volume.size());
}

// Volumes are built and placed one after another in a buffer in memory. The output file is written
// only as the last step, so an exception before that leaves an existing ROM file untouched.
void MakeRom(const RomOptions& o) {
  // The ROM is mapped so that its last byte is the last below 4 GiB: the default 0x100000 bytes
  // start at 0xFFF00000.
  const uint32_t rom_base = uint32_t(kAddressSpaceEnd - o.rom_size);
  Bytes rom(o.rom_size, 0xFF);
  std::printf("%s: %u bytes at 0x%08X\n", o.out.c_str(), o.rom_size, rom_base);

  const Bytes store = ReadFile(o.store);
  Place(rom, rom_base, o.nv_base, MakeDataVolume(o.nv_size, kNvDataFileSystem, store),
        "NV-data volume");
  std::printf("    variable store %s at 0x%08X, %zu bytes\n", o.store.c_str(),
              o.nv_base + kVolumeHeaderBytes, store.size());

  auto fault_file = [](const std::string& text) -> std::optional<Guid> {
    if (text.empty()) return std::nullopt;
    return GuidOption("a fault's file", text);
  };
  const std::optional<Guid> misplace = fault_file(o.misplace);
  const std::optional<Guid> damage = fault_file(o.damage_file);

  std::vector<PlacedFile> peims;
  for (const std::string& path : o.peims) {
    PlacedFile file{ReadFile(path), std::nullopt};
    const Guid name = FileName(file.bytes);
    try {
      // The address comes from the file's own TE header and must be found before either fault is
      // applied, so that a damaged file still goes where it belongs.
      file.address = RequiredFileAddress(file.bytes);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(path + ": " + e.what());
    }
    // An unset fault equals no name. Eight bytes keep the address aligned as MakeFfsVolume
    // demands, but the gap in front must then be at least 24 bytes, so the file needs 16 or more
    // free bytes before its proper address.
    if (name == misplace) *file.address += 8;
    // The last byte lies in the data that the file checksum covers, and the checksum is not
    // redone, so the two no longer agree. The header and its own checksum stay valid.
    if (name == damage) file.bytes.back() ^= 0x01;
    peims.push_back(std::move(file));
  }
  Bytes boot = MakeFfsVolume(o.boot_base, o.boot_size, peims);
  // Done after MakeFfsVolume has stored the checksum and without FixVolumeChecksum, so the header
  // words no longer add up to 0.
  if (o.damage_volume_header) boot[0x2C] ^= 0x01;  // an attribute bit the checksum covers
  Place(rom, rom_base, o.boot_base, boot, "boot volume");
  // Every address is set by now, as RequiredFileAddress returns one or throws. A misplaced file is
  // listed at its shifted address.
  for (size_t i = 0; i < peims.size(); ++i) {
    std::printf("    %s at 0x%08X  %s\n", FormatGuid(FileName(peims[i].bytes)).c_str(),
                *peims[i].address, o.peims[i].c_str());
  }

  // The volume top file fills the platform volume: its data ends at 4 GiB,
  // the platform's image at its link address inside it.
  const Bytes platform = ReadFile(o.platform);
  // MakeDataVolume takes only multiples of 4 KiB, so the platform volume's base must be 4 KiB
  // aligned as well.
  const uint64_t top_size = kAddressSpaceEnd - o.platform_volume;
  // The file's data begins after both headers, 0x48 + 24 = 0x60 bytes into the volume: for a
  // volume at 0xFFFF0000 that is 0xFFFF0060. An image linked lower would overlap the headers.
  const uint32_t data_base = o.platform_volume + kVolumeHeaderBytes + uint32_t(kFileHeaderBytes);
  if (o.platform_base < data_base || platform.size() > kAddressSpaceEnd - o.platform_base) {
    throw std::runtime_error("the platform image does not fit in its volume's top file");
  }
  // The data runs to 4 GiB whatever the image's length, and the bytes before and after the image
  // stay 0xFF.
  Bytes data(size_t(kAddressSpaceEnd - data_base), 0xFF);
  std::copy(platform.begin(), platform.end(), data.begin() + (o.platform_base - data_base));
  Bytes top = MakeFile(kVolumeTopFile, kFileTypeRaw, data, true);
  // The file's address is the first one free after the volume header, so no pad file comes before
  // it and it fills the volume to the last byte.
  Place(rom, rom_base, o.platform_volume,
        MakeFfsVolume(o.platform_volume, uint32_t(top_size),
                      {{top, o.platform_volume + kVolumeHeaderBytes}}),
        "platform volume");
  std::printf("    volume top file with %s at 0x%08X, %zu bytes\n", o.platform.c_str(),
              o.platform_base, platform.size());
  WriteFile(o.out, rom);
}

}  // namespace
}  // namespace qemurom

int main(int argc, char** argv) {
  using namespace qemurom;
  CLI::App app{"Makes the firmware files and the ROM of the QEMU PC boot platform."};
  // Exactly one subcommand must be given, so below, when ffs was not parsed, rom was.
  app.require_subcommand(1);

  std::string ffs_out, te, guid, name, depex;
  CLI::App* ffs = app.add_subcommand("ffs", "a PEIM file from a TE image");
  ffs->add_option("-o", ffs_out, "output file")->required();
  ffs->add_option("--te", te, "the TE image")->required();
  ffs->add_option("--guid", guid, "the file's name GUID")->required();
  ffs->add_option("--name", name, "the user interface name")->required();
  ffs->add_option("--depex", depex, "dependency expression, e.g. \"PUSH <GUID> END\"")->required();

  RomOptions o;
  CLI::App* rom = app.add_subcommand("rom", "the ROM image");
  rom->add_option("-o", o.out, "output ROM")->required();
  rom->add_option("--store", o.store, "variable store for the NV-data volume")->required();
  // The order matters: MakeFfsVolume refuses a file whose address lies before the end of the
  // previous one.
  rom->add_option("--peim", o.peims, "PEIM file for the boot volume, in volume order")->required();
  rom->add_option("--platform", o.platform, "the platform's flat image")->required();
  rom->add_option("--rom-size", o.rom_size, "ROM bytes, ending at 4 GiB");
  rom->add_option("--nv-base", o.nv_base)->required();
  rom->add_option("--nv-size", o.nv_size)->required();
  rom->add_option("--boot-base", o.boot_base)->required();
  rom->add_option("--boot-size", o.boot_size)->required();
  rom->add_option("--platform-volume", o.platform_volume, "base of the platform volume")
      ->required();
  rom->add_option("--platform-base", o.platform_base, "link address of the platform image")
      ->required();
  rom->add_option("--misplace", o.misplace, "place this PEIM file 8 bytes past its address");
  rom->add_option("--damage-file", o.damage_file, "flip a bit in this PEIM file's data");
  rom->add_flag("--damage-volume-header", o.damage_volume_header,
                "flip a bit in the boot volume's header");
  // On a bad command line or a request for help this macro returns from main with the parser's own
  // exit code, so nothing below runs with required options missing.
  CLI11_PARSE(app, argc, argv);

  try {
    // The two subcommands are steps of one build: files made by ffs are passed to rom as --peim,
    // which works out again the start address printed here and places them there.
    if (ffs->parsed()) {
      const Bytes file = MakePeimFile(GuidOption("--guid", guid), name, AssembleDepex(depex),
                                      ReadFile(te));
      WriteFile(ffs_out, file);
      std::printf("%s: PEIM file %s, %zu bytes, to start at 0x%08X\n", ffs_out.c_str(),
                  guid.c_str(), file.size(), RequiredFileAddress(file));
    } else {
      MakeRom(o);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qemu_rom: %s\n", e.what());
    return 1;
  }
  return 0;
}
