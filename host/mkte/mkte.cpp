// mkte: converts a module's PE32 image into the TE image that runs in place
// from flash, refusing any image unfit for that (moving it to the address
// asked for when it carries relocations), wraps a TE image into a PEIM
// firmware file, builds firmware volumes and ROMs from JSON layouts, and
// shows TE images, firmware files, volumes and ROMs. One command a job:
//
//   mkte convert --address ADDR IN.efi -o OUT.te
//   mkte ffs --guid GUID IN.te -o OUT.ffs
//   mkte volume LAYOUT.json -o OUT.fv
//   mkte volume --nv-store STORE.bin --base ADDR --size N [--block-size N] -o OUT.fv
//   mkte rom LAYOUT.json -o ROM.bin
//   mkte link-base --address ADDR IN.efi
//   mkte info FILE [--base ADDR]
//
// Any fault, a command line it cannot take among them, is one line on
// stderr naming the input, and exit status 1; a command that fails leaves no
// output file behind, and none writes over a file it reads. An output named
// "-" goes to standard output, and the summary then to stderr. mkte reads
// only regular files, of at most kMaxInputBytes.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffs.h"
#include "file_io.h"
#include "guid.h"
#include "layout.h"
#include "store_format.h"
#include "te_image.h"
#include "text.h"
#include "version.h"
#include "volume.h"
#include "volume_build.h"

namespace kiv::mkte {
namespace {


constexpr int kExitFault = 1;

int Complain(const std::string& where, const std::string& fault) {
  std::fprintf(stderr, "mkte: %s%s%s\n", where.c_str(), where.empty() ? "" : ": ", fault.c_str());
  return kExitFault;
}

// Each line of a list of faults, as its own complaint.
void ComplainEach(const std::string& where, const std::string& faults) {
  for (size_t at = 0; at < faults.size();) {
    size_t end = faults.find('\n', at);
    Complain(where, faults.substr(at, end - at));
    at = end + 1;
  }
}

// An address or size as the user types it (decimal or 0x hex), with the
// option named in the fault.
Result<uint64_t> ParseOption(const char* option, const std::string& text, uint64_t max) {
  auto n = ParseNumber(text, max);
  if (!n) return Fail(std::string(option) + " " + n.error);
  return *n;
}

// Each command's words, as its faults remind the user of them.
std::string Usage(const std::string& command) {
  static const std::pair<const char*, const char*> kUsages[] = {
      {"convert", "mkte convert --address ADDR IN.efi -o OUT.te"},
      {"ffs", "mkte ffs --guid GUID IN.te -o OUT.ffs"},
      {"volume",
       "mkte volume LAYOUT.json -o OUT.fv, or mkte volume --nv-store STORE.bin --base ADDR "
       "--size N [--block-size N] -o OUT.fv"},
      {"rom", "mkte rom LAYOUT.json -o ROM.bin"},
      {"link-base", "mkte link-base --address ADDR IN.efi"},
      {"info", "mkte info FILE [--base ADDR]"},
  };
  for (const auto& [name, usage] : kUsages)
    if (command == name) return usage;
  return "mkte --help";
}

Result<std::vector<uint8_t>> ReadInput(const std::string& path, InputFiles& inputs) {
  return inputs.Read(path, kMaxInputBytes);
}

// Where a command's summary goes: stdout, unless its output is written
// there.
FILE* SummaryStream(const std::string& output) {
  return IsStandardOutput(output) ? stderr : stdout;
}

// Writes a command's output whole, or leaves nothing; the fault names it.
// An output that is one of the command's inputs is refused.
bool Written(const std::string& path, std::span<const uint8_t> bytes, const InputFiles& inputs) {
  if (Done apart = inputs.CheckOutput(path); !apart) {
    Complain(path, apart.error);
    return false;
  }
  if (Done written = WriteFileAtomically(path, bytes); !written) {
    Complain(path, written.error);
    return false;
  }
  return true;
}

// ---- convert and ffs ------------------------------------------------------

int RunConvert(uint64_t address, const std::string& in_path, const std::string& out_path) {
  InputFiles inputs;
  auto pe = ReadInput(in_path, inputs);
  if (!pe) return Complain(in_path, pe.error);
  auto converted = firmware::ConvertPeToTe(*pe, address);
  if (!converted) return Complain(in_path, converted.error);
  if (!Written(out_path, converted->te, inputs)) return kExitFault;
  std::fprintf(SummaryStream(out_path), "mkte: %s -> %s\n%s", in_path.c_str(), out_path.c_str(),
               converted->summary.c_str());
  return 0;
}

// Refuses a firmware file no volume can hold, its TE header at `te_offset`
// and running at `te_address`, saying why: a volume starts its files at
// 8-byte boundaries, so the TE address must lie as far past such a boundary
// as the header lies into the file.
Done CheckPlaceable(uint64_t te_address, uint32_t te_offset) {
  auto place = firmware::PlacementAddress(te_address, te_offset);
  if (!place)
    return Fail(
        Format("its TE header lies at offset %s of the firmware file, which would have to "
               "start below address 0 for the image to run at %s",
               Hex(te_offset).c_str(), Hex(te_address).c_str()));
  const uint64_t align = EFI_FFS_FILE_ALIGNMENT;
  if (*place % align == 0) return {};
  const uint64_t below = te_address - *place % align;
  std::string choices = Hex(below);
  if (below + align < kAddressSpaceEnd) choices += " or " + Hex(below + align);
  return Fail(Format(
      "the firmware file would start at %s, which no firmware volume can hold (volumes start "
      "their files at %llu-byte boundaries): its TE header lies at offset %s, so convert the "
      "image for a TE address that is %llu modulo %llu, such as %s",
      Hex(*place).c_str(), static_cast<unsigned long long>(align), Hex(te_offset).c_str(),
      static_cast<unsigned long long>(te_offset % align), static_cast<unsigned long long>(align),
      choices.c_str()));
}

int RunFfs(const Guid& name, const std::string& in_path, const std::string& out_path) {
  InputFiles inputs;
  auto te = ReadInput(in_path, inputs);
  if (!te) return Complain(in_path, te.error);
  auto info = firmware::ParseTe(*te);
  if (!info) return Complain(in_path, "not a TE image: " + info.error);
  const uint64_t te_address = info.value->XipAddress();
  auto file = firmware::BuildPeimFile(name, *te);
  if (!file) return Complain(in_path, file.error);
  if (Done placeable = CheckPlaceable(te_address, file->te_offset); !placeable)
    return Complain(in_path, placeable.error);
  if (!Written(out_path, file->bytes, inputs)) return kExitFault;
  std::fprintf(SummaryStream(out_path),
               "mkte: %s -> %s\n"
               "  FFS size:    %zu bytes, TE header at offset %s\n"
               "  place at:    %s (the FFS file's flash address, so that the TE image runs at "
               "%s)\n",
               in_path.c_str(), out_path.c_str(), file->bytes.size(), Hex(file->te_offset).c_str(),
               Hex(*firmware::PlacementAddress(te_address, file->te_offset)).c_str(),
               Hex(te_address).c_str());
  return 0;
}

// ---- info ---------------------------------------------------------------

// Where a file of a volume lies in flash, when the volume's base is known.
std::string AddressText(std::optional<uint64_t> base, uint64_t offset) {
  return base ? " (" + Hex(*base + offset) + ")" : "";
}

// A PEIM's TE image: where its header lands and where the image runs.
std::string TePlacement(const firmware::FileInfo& f, uint64_t file_offset,
                        std::optional<uint64_t> base) {
  if (!f.te)
    return f.te_error.empty() ? "" : Format("    %-20s %s\n", "TE image", f.te_error.c_str());
  const uint64_t offset = file_offset + *f.te_offset;
  const uint64_t runs = f.te->XipAddress();
  std::string out = Format("    %-20s offset %s in the volume%s\n", "TE header at",
                           Hex(offset).c_str(), AddressText(base, offset).c_str());
  std::string verdict;
  if (base)
    verdict = *base + offset == runs ? "runs where it lies" : "does NOT run where it lies";
  else
    verdict = runs >= offset ? "runs where it lies if the volume starts at " + Hex(runs - offset)
                             : "cannot run where it lies at any volume base";
  out += Format("    %-20s %s (entry %s): %s\n", "Image runs at", Hex(runs).c_str(),
                Hex(f.te->RvaBase(runs) + f.te->entry_point_rva).c_str(), verdict.c_str());
  return out;
}

// What is wrong with the store of a variable store volume: a store (its
// signature says so) that the module would not take, its body being the
// flash area a flash-area service answers. Empty when nothing is.
std::string StoreFaults(const firmware::Volume& v) {
  auto body = v.bytes.subspan(v.header.body_offset);
  const auto header = kiv::store::ReadStoreHeader(body);
  if (!header || header->Signature != VAR_STORE_SIGNATURE) return "";
  const kiv::store::FlashCheck flash = kiv::store::CheckFlashStore(body, body.size());
  if (flash.acceptable()) return "";
  return "variable store at offset " + Hex(v.header.body_offset) +
         ": not acceptable as the flash store: " + flash.Reason() + "\n";
}

// The store at the start of a variable store volume's body: its header.
std::string StoreText(const firmware::Volume& v, std::optional<uint64_t> base) {
  auto body = v.bytes.subspan(v.header.body_offset);
  const auto header = kiv::store::ReadStoreHeader(body);
  if (!header) return "  Variable store       none: the body is shorter than a store header\n";
  std::string sig(reinterpret_cast<const char*>(body.data()), 4);
  for (char& c : sig)
    if (c < 0x20 || c > 0x7E) c = '.';
  return Format("  %-20s at offset %s%s: Signature \"%s\" (%s), Size %s, State %s\n",
                "Variable store", Hex(v.header.body_offset).c_str(),
                AddressText(base, v.header.body_offset).c_str(), sig.c_str(),
                Hex(header->Signature, 8).c_str(), Hex(header->Size).c_str(),
                Hex(header->State, 2).c_str());
}

std::string VolumeText(const firmware::Volume& v, std::optional<uint64_t> base) {
  std::string out = firmware::FormatVolumeHeader(v.header);
  if (v.header.HoldsNvData()) return out + StoreText(v, base);
  for (size_t i = 0; i < v.files.size(); ++i) {
    const firmware::FileEntry& f = v.files[i];
    out += Format("  file %zu at offset %s%s%s\n", i, Hex(f.offset).c_str(),
                  AddressText(base, f.offset).c_str(),
                  &f == v.TopFile() ? ", the volume top file" : "");
    out += firmware::FormatFileSummary(f.info, "    ");
    out += TePlacement(f.info, f.offset, base);
  }
  out += Format("  free space           from offset %s, %s bytes%s\n", Hex(v.free_offset).c_str(),
                Hex(v.header.length - v.free_offset).c_str(),
                v.dirty_offset ? ", NOT all erased" : ", erased");
  return out;
}

int ShowFfs(const std::string& path, size_t size, const firmware::FileInfo& info) {
  std::printf("%s: FFS file, %zu bytes\n%s", path.c_str(), size,
              firmware::FormatFileInfo(info).c_str());
  ComplainEach(path, info.Faults());
  return info.Faults().empty() ? 0 : kExitFault;
}

int ShowVolumes(const std::string& path, size_t size,
                const std::vector<firmware::LocatedVolume>& found, std::optional<uint64_t> base,
                const std::string& base_source, bool rom) {
  if (rom)
    std::printf("%s: flash image, %zu bytes%s, %zu volume%s\n", path.c_str(), size,
                base ? (" at " + Hex(*base) + " (" + base_source + ")").c_str() : "", found.size(),
                found.size() == 1 ? "" : "s");
  std::string faults;
  for (const firmware::LocatedVolume& l : found) {
    std::optional<uint64_t> at;
    if (base) at = *base + l.offset;
    if (rom)
      std::printf("volume at offset %s%s:\n", Hex(l.offset).c_str(),
                  AddressText(base, l.offset).c_str());
    else
      std::printf("%s: firmware volume, %zu bytes%s\n", path.c_str(), size,
                  at ? (" at " + Hex(*at) + " (" + base_source + ")").c_str()
                     : " (its flash base unknown: give --base)");
    std::printf("%s", VolumeText(l.volume, at).c_str());
    std::string f = l.volume.Faults() + StoreFaults(l.volume);
    if (at) f += firmware::MisplacedPeims(l.volume, *at);
    if (rom)
      faults += PrefixLines("volume at offset " + Hex(l.offset) + ": ", f);
    else
      faults += f;
  }
  ComplainEach(path, faults);
  return faults.empty() ? 0 : kExitFault;
}

// A TE image starts with its "VZ" signature and a volume with its header; a
// firmware file's size field is the file's size; anything else is searched
// for volumes, as a flash image.
int RunInfo(const std::string& path, std::optional<uint64_t> base) {
  InputFiles inputs;
  auto bytes = ReadInput(path, inputs);
  if (!bytes) return Complain(path, bytes.error);
  const std::vector<uint8_t>& b = *bytes;
  std::string te_error = "no \"VZ\" signature at offset 0";
  if (b.size() >= 2 && (b[0] | b[1] << 8) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    auto info = firmware::ParseTe(b);
    if (info) {
      std::printf("%s: TE image, %zu bytes\n%s", path.c_str(), b.size(),
                  firmware::FormatTeInfo(*info.value).c_str());
      return 0;
    }
    te_error = info.error;
  }
  std::string base_source = "given by --base";
  if (firmware::HasVolumeSignature(b)) {
    auto volume = firmware::ReadVolume(b);
    if (!volume) return Complain(path, "firmware volume: " + volume.error);
    if (volume->header.length == b.size()) {
      // A volume whose last file is the top file ends at 4 GiB.
      if (!base && volume->TopFile()) {
        base = kAddressSpaceEnd - b.size();
        base_source = "its top file ends it at 4 GiB";
      }
      std::vector<firmware::LocatedVolume> one;
      one.push_back(firmware::LocatedVolume{0, std::move(*volume)});
      return ShowVolumes(path, b.size(), one, base, base_source, false);
    }
  }
  auto file = firmware::ParseFile(b);
  if (file) return ShowFfs(path, b.size(), *file);
  auto found = firmware::FindVolumes(b);
  if (!found) return Complain(path, "flash image: " + found.error);
  if (!found->empty()) {
    if (!base) {
      base = kAddressSpaceEnd - b.size();
      base_source = "a flash image ends at 4 GiB";
    }
    return ShowVolumes(path, b.size(), *found, base, base_source, true);
  }
  auto volume = firmware::ReadVolumeHeader(b);
  return Complain(path, "neither a TE image (" + te_error + "), a firmware volume (" +
                            (volume ? "its length " + Hex(volume->length) +
                                          " is not the file's " + Hex(b.size()) + " bytes"
                                    : volume.error) +
                            "), nor an FFS file (" + file.error + "), and no volume inside");
}

// ---- Volumes and ROMs ---------------------------------------------------

std::string PlacementsText(const std::vector<firmware::Placement>& placements) {
  std::string out = "  address     size        file\n";
  for (const firmware::Placement& p : placements) {
    out += Format("  %s  %s  ", Hex(p.address, 8).c_str(), Hex(p.size, 8).c_str());
    out += p.what == "pad" ? p.what : Format("%-5s %s", p.what.c_str(), p.label.c_str());
    if (p.top) out += ": the volume top file";
    if (p.te_address)
      out += ": TE header at " + Hex(*p.te_address) +
             (p.rebased ? ", rebased there" : ", runs there as built");
    out += "\n";
  }
  return out;
}

// Where the store lies, and the area a flash-area service answers for it:
// the volume's whole body, from the store's first byte.
std::string StoreAddressText(const firmware::VolumeSpec& spec, const firmware::BuiltVolume& built) {
  const firmware::Placement& store = built.placements.front();
  return Format(
      "  variable store at %s (the volume's base %s + its %s-byte header), %u bytes;\n"
      "  a flash-area service answers the volume's body for it: Base %s, Length %s\n",
      Hex(store.address).c_str(), Hex(spec.base).c_str(), Hex(built.header_length).c_str(),
      store.size, Hex(store.address).c_str(), Hex(spec.size - built.header_length).c_str());
}

int WriteVolume(const std::string& source, const firmware::VolumeSpec& spec,
                const std::string& out_path, const InputFiles& inputs) {
  auto built = firmware::BuildVolume(spec);
  if (!built) return Complain(source, built.error);
  if (!Written(out_path, built->bytes, inputs)) return kExitFault;
  FILE* summary = SummaryStream(out_path);
  std::fprintf(summary, "mkte: %s -> %s: %s bytes at %s, %s\n", source.c_str(), out_path.c_str(),
               Hex(spec.size).c_str(), Hex(spec.base).c_str(),
               firmware::FileSystemName(spec.file_system).c_str());
  if (spec.nv_store)
    std::fprintf(summary, "%s", StoreAddressText(spec, *built).c_str());
  else
    std::fprintf(summary, "%s", PlacementsText(built->placements).c_str());
  return 0;
}

// ---- volume, rom and link-base ---------------------------------------------

struct VolumeOptions {
  std::string layout, store, base, size, block_size;
  CLI::Option* layout_given = nullptr;
  CLI::Option* block_size_given = nullptr;
};

int RunVolume(const VolumeOptions& o, const std::string& out_path) {
  InputFiles inputs;
  if (o.layout_given->count()) {
    auto spec = LoadVolume(o.layout, inputs);
    if (!spec) return Complain("", spec.error);
    return WriteVolume(o.layout, *spec, out_path, inputs);
  }
  if (o.store.empty() || o.base.empty() || o.size.empty())
    return Complain("volume", "give a LAYOUT.json, or --nv-store with --base and --size (usage: " +
                                  Usage("volume") + ")");
  firmware::VolumeSpec spec;
  spec.file_system = firmware::kNvDataFileSystem;
  auto base = ParseOption("--base", o.base, 0xFFFFFFFF);
  if (!base) return Complain("", base.error);
  auto size = ParseOption("--size", o.size, kAddressSpaceEnd);
  if (!size) return Complain("", size.error);
  spec.base = *base;
  spec.size = *size;
  if (o.block_size_given->count()) {
    auto block = ParseOption("--block-size", o.block_size, 0xFFFFFFFF);
    if (!block) return Complain("", block.error);
    spec.block_size = uint32_t(*block);
  }
  auto store = ReadInput(o.store, inputs);
  if (!store) return Complain(o.store, store.error);
  spec.nv_store = std::move(*store);
  return WriteVolume(o.store, spec, out_path, inputs);
}

int RunRom(const std::string& layout_path, const std::string& out_path) {
  InputFiles inputs;
  auto rom = LoadRom(layout_path, inputs);
  if (!rom) return Complain("", rom.error);
  auto image = firmware::BuildRom(rom->size, rom->volumes);
  if (!image) return Complain(layout_path, image.error);
  if (!Written(out_path, *image, inputs)) return kExitFault;
  FILE* summary = SummaryStream(out_path);
  std::fprintf(summary, "mkte: %s -> %s: %s bytes at %s\n", layout_path.c_str(), out_path.c_str(),
               Hex(rom->size).c_str(), Hex(kAddressSpaceEnd - rom->size).c_str());
  for (size_t i = 0; i < rom->volumes.size(); ++i) {
    const firmware::RomVolume& v = rom->volumes[i];
    std::fprintf(summary, "  %s at %s, %s bytes\n", v.label.c_str(), Hex(v.base).c_str(),
                 Hex(v.bytes.size()).c_str());
    if (!rom->placements[i].empty())
      std::fputs(PrefixLines("  ", PlacementsText(rom->placements[i])).c_str(), summary);
  }
  return 0;
}

// The base to link an image at so that its TE image runs at ADDR as linked:
// the build links once at the base it expects, asks this, and links again
// when the image's own layout says otherwise.
int RunLinkBase(uint64_t te_address, const std::string& in_path) {
  InputFiles inputs;
  auto pe = ReadInput(in_path, inputs);
  if (!pe) return Complain(in_path, pe.error);
  auto facts = firmware::InspectPe(*pe);
  if (!facts) return Complain(in_path, facts.error);
  auto base = firmware::LinkBaseFor(*facts, te_address);
  if (!base) return Complain(in_path, base.error);
  std::printf("%s\n", Hex(*base, 8).c_str());
  return 0;
}

// ---- The command line -----------------------------------------------------

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The words of `mkte COMMAND`, with CLI11: one subcommand a job, each
// option checked before anything is read.
int Main(int argc, char** argv) {
  CLI::App app{
      "Converts a PE32 image into a TE image that runs in place from flash, wraps it as "
      "a PEIM firmware file, builds firmware volumes and ROMs, and shows any of them.",
      "mkte"};
  app.set_version_flag("--version", VersionText("mkte"), "Show the version and exit");
  app.require_subcommand(1);
  std::string address, input, output, guid, base;
  auto add_output = [&output](CLI::App* command, const char* what) {
    command
        ->add_option("-o,--output", output, std::string(what) + " to write (- for standard output)")
        ->required()
        ->type_name("FILE");
  };
  auto add_input = [&input](CLI::App* command, const char* name, const char* what,
                            const char* type) {
    command->add_option(name, input, what)->required()->type_name(type);
  };
  auto add_address = [&address](CLI::App* command) {
    command->add_option("--address", address, "flash address of the TE header (decimal or 0x hex)")
        ->required()
        ->type_name("ADDR");
  };

  CLI::App* convert = app.add_subcommand(
      "convert",
      "convert a PE32 image into a TE image that runs in place at ADDR, applying its "
      "relocations for that address");
  add_address(convert);
  add_input(convert, "input", "the PE32 image", "IN.efi");
  add_output(convert, "the TE image");

  CLI::App* ffs = app.add_subcommand(
      "ffs",
      "wrap a TE image as the module's PEIM firmware file, and print the flash address "
      "the file goes to");
  ffs->add_option("--guid", guid, "name GUID of the file")->required()->type_name("GUID");
  add_input(ffs, "input", "the TE image", "IN.te");
  add_output(ffs, "the firmware file");

  VolumeOptions v;
  CLI::App* volume =
      app.add_subcommand("volume",
                         "build a firmware volume from a JSON layout, or an NV-data volume from a "
                         "variable store image");
  v.layout_given =
      volume->add_option("layout", v.layout, "the volume layout")->type_name("LAYOUT.json");
  auto* store = volume->add_option("--nv-store", v.store, "the variable store image for the body")
                    ->type_name("STORE.bin");
  auto* volume_base =
      volume->add_option("--base", v.base, "flash address of the volume")->type_name("ADDR");
  auto* size = volume->add_option("--size", v.size, "bytes of the volume")->type_name("N");
  v.block_size_given =
      volume->add_option("--block-size", v.block_size, "bytes of a block (default 0x1000)")
          ->type_name("N");
  v.layout_given->excludes(store)
      ->excludes(volume_base)
      ->excludes(size)
      ->excludes(v.block_size_given);
  add_output(volume, "the volume");

  CLI::App* rom = app.add_subcommand(
      "rom", "build a flash image that ends at 4 GiB from a JSON layout of volumes");
  add_input(rom, "layout", "the ROM layout", "LAYOUT.json");
  add_output(rom, "the flash image");

  CLI::App* link_base = app.add_subcommand(
      "link-base",
      "print the ImageBase at which IN.efi, linked again the same way, has its TE "
      "header at ADDR");
  add_address(link_base);
  add_input(link_base, "input", "the PE32 image", "IN.efi");

  CLI::App* info = app.add_subcommand(
      "info",
      "show a TE image, firmware file, firmware volume or flash image, with the verdict "
      "of every checksum");
  add_input(info, "file", "the file to show", "FILE");
  CLI::Option* info_base =
      info->add_option("--base", base, "flash address of the volume")->type_name("ADDR");

  const std::initializer_list<CLI::App*> commands = {convert, ffs, volume, rom, link_base, info};
  const std::string choices =
      " (convert, ffs, volume, rom, link-base or info; mkte --help says what each does)";
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* c : commands) known = known || c->get_name() == argv[1];
    if (!known) return Complain("", std::string("unknown command '") + argv[1] + "'" + choices);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    for (const CLI::App* c : commands)
      if (c->parsed())
        return Complain(c->get_name(), OneLine(e.what()) + " (usage: " + Usage(c->get_name()) + ")");
    return Complain("", OneLine(e.what()) + choices);
  }

  if (*convert || *link_base) {
    auto te_address = ParseOption("--address", address, 0xFFFFFFFF);
    if (!te_address) return Complain("", te_address.error);
    return *convert ? RunConvert(*te_address, input, output) : RunLinkBase(*te_address, input);
  }
  if (*ffs) {
    auto name = ParseGuid(guid);
    if (!name)
      return Complain("", "--guid '" + guid +
                              "': not a GUID (give XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX in hex)");
    return RunFfs(*name, input, output);
  }
  if (*volume) return RunVolume(v, output);
  if (*rom) return RunRom(input, output);
  std::optional<uint64_t> at;
  if (info_base->count()) {
    auto b = ParseOption("--base", base, 0xFFFFFFFF);
    if (!b) return Complain("", b.error);
    at = *b;
  }
  return RunInfo(input, at);
}

}  // namespace
}  // namespace kiv::mkte

int main(int argc, char** argv) { return kiv::mkte::Main(argc, argv); }
