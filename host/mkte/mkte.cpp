// mkte: converts a module's PE32 image into the TE image that runs in place
// from flash, refusing any image unfit for that (moving it to the address
// asked for when it carries relocations), optionally wraps it into a PEIM
// firmware file, builds firmware volumes and ROMs from JSON layouts, and
// shows TE images, firmware files, volumes and ROMs.
//
//   mkte --address ADDR -o OUT.te [--ffs OUT.ffs --guid GUID] IN.efi
//   mkte rebase --address ADDR IN.efi -o OUT.te [--ffs OUT.ffs --guid GUID]
//   mkte volume LAYOUT.json -o OUT.fv
//   mkte volume --nv-store STORE.bin --base ADDR --size N [--block-size N] -o OUT.fv
//   mkte rom LAYOUT.json -o ROM.bin
//   mkte link-base --address ADDR IN.efi
//   mkte --info FILE [--base ADDR]
//
// Any fault is one line on stderr naming the input and a nonzero exit; a
// command that fails leaves no output file behind. An output named "-" goes
// to standard output, and the summary then to stderr. mkte reads only
// regular files, of at most layout::kMaxInputBytes.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffs.h"
#include "ffs_layout.h"
#include "file_io.h"
#include "guid.h"
#include "layout.h"
#include "store_format.h"
#include "te_image.h"
#include "text.h"
#include "version.h"
#include "volume.h"
#include "volume_build.h"

namespace {

using kiv::Hex;

constexpr int kExitFault = 1;
constexpr int kExitUsage = 2;
using te::k4GiB;

int Complain(const std::string& where, const std::string& fault) {
  std::fprintf(stderr, "mkte: %s%s%s\n", where.c_str(), where.empty() ? "" : ": ",
               fault.c_str());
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
kiv::Result<uint64_t> ParseOption(const char* option, const std::string& text, uint64_t max) {
  auto n = kiv::ParseNumber(text, max);
  if (!n) return kiv::Fail(std::string(option) + " " + n.error);
  return *n;
}

kiv::Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  return kiv::ReadRegularFile(path, layout::kMaxInputBytes);
}

// Where a command's summary goes: stdout, unless an output is written there.
FILE* SummaryStream(std::initializer_list<std::string> outputs) {
  for (const std::string& o : outputs)
    if (kiv::IsStandardOutput(o)) return stderr;
  return stdout;
}

// The firmware file to write next to the TE image, if asked for.
struct FfsRequest {
  std::string path;
  kiv::Guid name{};
};

// Where the firmware file goes in flash, for the build log.
std::string PlacementText(uint64_t te_address, uint64_t place, const ffsfile::Built& built) {
  return kiv::Format("  FFS size:    %zu bytes, TE header at offset %s\n"
                     "  place at:    %s (the FFS file's flash address, so that the TE image "
                     "runs at %s)\n",
                     built.bytes.size(), Hex(built.te_offset).c_str(), Hex(place).c_str(),
                     Hex(te_address).c_str());
}

// Refuses a firmware file no volume can hold, its TE header at `te_offset`
// and running at `te_address`, saying why: a volume starts its files at
// 8-byte boundaries, so the TE address must lie as far past such a boundary
// as the header lies into the file.
kiv::Done CheckPlaceable(uint64_t te_address, uint32_t te_offset) {
  auto place = ffsfile::PlacementAddress(te_address, te_offset);
  if (!place)
    return kiv::Fail(
        kiv::Format("its TE header lies at offset %s of the firmware file, which would have to "
                    "start below address 0 for the image to run at %s",
                    Hex(te_offset).c_str(), Hex(te_address).c_str()));
  const uint64_t align = ffsfile::kFileAlignment;
  if (*place % align == 0) return {};
  const uint64_t below = te_address - *place % align;
  std::string choices = Hex(below);
  if (below + align < k4GiB) choices += " or " + Hex(below + align);
  return kiv::Fail(
      kiv::Format("the firmware file would start at %s, which no firmware volume can hold "
                  "(volumes start their files at %llu-byte boundaries): its TE header lies at "
                  "offset %s, so choose a TE address that is %llu modulo %llu, such as %s",
                  Hex(*place).c_str(), static_cast<unsigned long long>(align),
                  Hex(te_offset).c_str(), static_cast<unsigned long long>(te_offset % align),
                  static_cast<unsigned long long>(align), choices.c_str()));
}

int RunConvert(uint64_t address, const std::string& in_path, const std::string& out_path,
               const std::optional<FfsRequest>& ffs_request) {
  auto pe = ReadFile(in_path);
  if (!pe) return Complain(in_path, pe.error);
  auto converted = te::ConvertPeToTe(*pe, address);
  if (!converted) return Complain(in_path, converted.error);
  std::optional<ffsfile::Built> built;
  if (ffs_request) {
    auto file = ffsfile::BuildPeimFile(ffs_request->name, converted->te);
    if (!file) return Complain(in_path, file.error);
    if (kiv::Done placeable = CheckPlaceable(address, file->te_offset); !placeable)
      return Complain(in_path, placeable.error);
    built = std::move(*file);
  }
  // Both files are written beside their places first, so that a failure
  // leaves neither; standard output is written last.
  auto te_file = kiv::StageFile(out_path, converted->te);
  if (!te_file) return Complain(out_path, te_file.error);
  if (built) {
    auto ffs_file = kiv::StageFile(ffs_request->path, built->bytes);
    if (!ffs_file) {
      kiv::DiscardFile(*te_file);
      return Complain(ffs_request->path, ffs_file.error);
    }
    const bool te_first = !kiv::IsStandardOutput(out_path);
    kiv::StagedFile& first = te_first ? *te_file : *ffs_file;
    kiv::StagedFile& second = te_first ? *ffs_file : *te_file;
    if (auto done = kiv::CommitFile(first); !done) {
      kiv::DiscardFile(second);
      return Complain(first.path, done.error);
    }
    if (auto done = kiv::CommitFile(second); !done) {
      if (!kiv::IsStandardOutput(first.path)) std::remove(first.path.c_str());
      return Complain(second.path, done.error);
    }
  } else if (auto done = kiv::CommitFile(*te_file); !done) {
    return Complain(out_path, done.error);
  }
  FILE* summary = SummaryStream({out_path, built ? ffs_request->path : std::string()});
  std::fprintf(summary, "mkte: %s -> %s%s\n%s", in_path.c_str(), out_path.c_str(),
               built ? (", " + ffs_request->path).c_str() : "", converted->summary.c_str());
  if (built)
    std::fprintf(summary, "%s",
                 PlacementText(address, *ffsfile::PlacementAddress(address, built->te_offset),
                               *built)
                     .c_str());
  return 0;
}

// ---- --info -------------------------------------------------------------

// Where a file of a volume lies in flash, when the volume's base is known.
std::string AddressText(std::optional<uint64_t> base, uint64_t offset) {
  return base ? " (" + Hex(*base + offset) + ")" : "";
}

// A PEIM's TE image: where its header lands and where the image runs.
std::string TePlacement(const ffsfile::FileInfo& f, uint64_t file_offset,
                        std::optional<uint64_t> base) {
  if (!f.te) return f.te_error.empty() ? "" : kiv::Format("    %-20s %s\n", "TE image", f.te_error.c_str());
  const uint64_t offset = file_offset + *f.te_offset;
  const uint64_t runs = f.te->XipAddress();
  std::string out = kiv::Format("    %-20s offset %s in the volume%s\n", "TE header at",
                                Hex(offset).c_str(), AddressText(base, offset).c_str());
  std::string verdict;
  if (base)
    verdict = *base + offset == runs ? "runs where it lies" : "does NOT run where it lies";
  else
    verdict = runs >= offset ? "runs where it lies if the volume starts at " + Hex(runs - offset)
                             : "cannot run where it lies at any volume base";
  out += kiv::Format("    %-20s %s (entry %s): %s\n", "Image runs at", Hex(runs).c_str(),
                     Hex(f.te->RvaBase(runs) + f.te->entry_point_rva).c_str(), verdict.c_str());
  return out;
}

// The store at the start of a variable store volume's body: its header.
std::string StoreText(const fv::Volume& v, std::optional<uint64_t> base) {
  auto body = v.bytes.subspan(v.header.body_offset);
  const auto header = kiv::store::ReadStoreHeader(body);
  if (!header) return "  Variable store       none: the body is shorter than a store header\n";
  std::string sig(reinterpret_cast<const char*>(body.data()), 4);
  for (char& c : sig)
    if (c < 0x20 || c > 0x7E) c = '.';
  return kiv::Format("  %-20s at offset %s%s: Signature \"%s\" (%s), Size %s, State %s\n",
                     "Variable store", Hex(v.header.body_offset).c_str(),
                     AddressText(base, v.header.body_offset).c_str(), sig.c_str(),
                     Hex(header->Signature, 8).c_str(), Hex(header->Size).c_str(),
                     Hex(header->State, 2).c_str());
}

std::string VolumeText(const fv::Volume& v, std::optional<uint64_t> base) {
  std::string out = fv::FormatHeader(v.header);
  if (v.header.HoldsNvData()) return out + StoreText(v, base);
  for (size_t i = 0; i < v.files.size(); ++i) {
    const fv::FileEntry& f = v.files[i];
    out += kiv::Format("  file %zu at offset %s%s%s\n", i, Hex(f.offset).c_str(),
                       AddressText(base, f.offset).c_str(),
                       &f == v.TopFile() ? ", the volume top file" : "");
    out += ffsfile::FormatFileSummary(f.info, "    ");
    out += TePlacement(f.info, f.offset, base);
  }
  out += kiv::Format("  free space           from offset %s, %s bytes%s\n", Hex(v.free_offset).c_str(),
                     Hex(v.header.length - v.free_offset).c_str(),
                     v.dirty_offset ? ", NOT all erased" : ", erased");
  return out;
}

int ShowFfs(const std::string& path, size_t size, const ffsfile::FileInfo& info) {
  std::printf("%s: FFS file, %zu bytes\n%s", path.c_str(), size,
              ffsfile::FormatFileInfo(info).c_str());
  ComplainEach(path, info.Faults());
  return info.Faults().empty() ? 0 : kExitFault;
}

int ShowVolumes(const std::string& path, size_t size, const std::vector<fv::Located>& found,
                std::optional<uint64_t> base, const std::string& base_source, bool rom) {
  if (rom)
    std::printf("%s: flash image, %zu bytes%s, %zu volume%s\n", path.c_str(), size,
                base ? (" at " + Hex(*base) + " (" + base_source + ")").c_str() : "", found.size(),
                found.size() == 1 ? "" : "s");
  std::string faults;
  for (const fv::Located& l : found) {
    std::optional<uint64_t> at;
    if (base) at = *base + l.offset;
    if (rom)
      std::printf("volume at offset %s%s:\n", Hex(l.offset).c_str(), AddressText(base, l.offset).c_str());
    else
      std::printf("%s: firmware volume, %zu bytes%s\n", path.c_str(), size,
                  at ? (" at " + Hex(*at) + " (" + base_source + ")").c_str()
                     : " (its flash base unknown: give --base)");
    std::printf("%s", VolumeText(l.volume, at).c_str());
    std::string f = l.volume.Faults();
    if (rom)
      faults += kiv::PrefixLines("volume at offset " + Hex(l.offset) + ": ", f);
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
  auto bytes = ReadFile(path);
  if (!bytes) return Complain(path, bytes.error);
  const std::vector<uint8_t>& b = *bytes;
  std::string te_error = "no \"VZ\" signature at offset 0";
  if (b.size() >= 2 && (b[0] | b[1] << 8) == te::kTeSignature) {
    auto info = te::ParseTe(b);
    if (info) {
      std::printf("%s: TE image, %zu bytes\n%s", path.c_str(), b.size(),
                  te::FormatTeInfo(*info.value).c_str());
      return 0;
    }
    te_error = info.error;
  }
  std::string base_source = "given by --base";
  if (fv::HasSignature(b)) {
    auto volume = fv::ReadVolume(b);
    if (!volume) return Complain(path, "firmware volume: " + volume.error);
    if (volume->header.length == b.size()) {
      // A volume whose last file is the top file ends at 4 GiB.
      if (!base && volume->TopFile()) {
        base = k4GiB - b.size();
        base_source = "its top file ends it at 4 GiB";
      }
      std::vector<fv::Located> one;
      one.push_back(fv::Located{0, std::move(*volume)});
      return ShowVolumes(path, b.size(), one, base, base_source, false);
    }
  }
  auto file = ffsfile::ParseFile(b);
  if (file) return ShowFfs(path, b.size(), *file);
  auto found = fv::FindVolumes(b);
  if (!found) return Complain(path, "flash image: " + found.error);
  if (!found->empty()) {
    if (!base) {
      base = k4GiB - b.size();
      base_source = "a flash image ends at 4 GiB";
    }
    return ShowVolumes(path, b.size(), *found, base, base_source, true);
  }
  return Complain(path, "neither a TE image (" + te_error + "), a firmware volume, nor an FFS file (" +
                            file.error + "), and no volume inside");
}

// ---- Volumes and ROMs ---------------------------------------------------

std::string PlacementsText(const std::vector<fv::Placement>& placements) {
  std::string out = "  address     size        file\n";
  for (const fv::Placement& p : placements) {
    out += kiv::Format("  %s  %s  ", Hex(p.address, 8).c_str(), Hex(p.size, 8).c_str());
    out += p.what == "pad" ? p.what : kiv::Format("%-5s %s", p.what.c_str(), p.label.c_str());
    if (p.top) out += ": the volume top file";
    if (p.te_address)
      out += ": TE header at " + Hex(*p.te_address) + (p.rebased ? ", rebased there" : ", runs there as built");
    out += "\n";
  }
  return out;
}

std::string StoreAddressText(const fv::VolumeSpec& spec, const fv::BuiltVolume& built) {
  const fv::Placement& store = built.placements.front();
  return kiv::Format("  variable store at %s (the volume's base %s + its %s-byte header), %u bytes:\n"
                     "  the address a flash-area service answers for it\n",
                     Hex(store.address).c_str(), Hex(spec.base).c_str(),
                     Hex(built.header_length).c_str(), store.size);
}

int WriteVolume(const std::string& source, const fv::VolumeSpec& spec, const std::string& out_path) {
  auto built = fv::BuildVolume(spec);
  if (!built) return Complain(source, built.error);
  if (kiv::Done written = kiv::WriteFileAtomically(out_path, built->bytes); !written)
    return Complain(out_path, written.error);
  FILE* summary = SummaryStream({out_path});
  std::fprintf(summary, "mkte: %s -> %s: %s bytes at %s, %s\n", source.c_str(), out_path.c_str(),
               Hex(spec.size).c_str(), Hex(spec.base).c_str(),
               fv::FileSystemName(spec.file_system).c_str());
  if (spec.nv_store)
    std::fprintf(summary, "%s", StoreAddressText(spec, *built).c_str());
  else
    std::fprintf(summary, "%s", PlacementsText(built->placements).c_str());
  return 0;
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Parses a command's words; after --help, or words it refuses (one line on
// stderr, after `who` or the command's name), the exit status to end with.
std::optional<int> Parse(CLI::App& app, int argc, char** argv, const std::string& who = "") {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s\n", (who.empty() ? app.get_name() : who).c_str(),
                 OneLine(e.what()).c_str());
    return kExitUsage;
  }
  return std::nullopt;
}

int RunVolume(int argc, char** argv) {
  CLI::App app{"Builds a firmware volume from a JSON layout, or a variable store volume from a "
               "store image.", "mkte volume"};
  std::string layout_path, out_path, store_path, base_text, size_text, block_text;
  auto* layout_opt = app.add_option("layout", layout_path, "Volume layout (JSON)");
  app.add_option("-o", out_path, "Output volume")->required();
  auto* store_opt = app.add_option("--nv-store", store_path, "Variable store image for the body");
  auto* base_opt = app.add_option("--base", base_text, "Flash address of the volume");
  auto* size_opt = app.add_option("--size", size_text, "Size of the volume in bytes");
  auto* block_opt = app.add_option("--block-size", block_text, "Block size (default 0x1000)");
  layout_opt->excludes(store_opt)->excludes(base_opt)->excludes(size_opt)->excludes(block_opt);
  if (auto stop = Parse(app, argc, argv)) return *stop;
  if (layout_opt->count()) {
    auto spec = layout::LoadVolume(layout_path);
    if (!spec) return Complain("", spec.error);
    return WriteVolume(layout_path, *spec, out_path);
  }
  if (!store_opt->count() || !base_opt->count() || !size_opt->count()) {
    std::fprintf(stderr, "mkte volume: give a LAYOUT.json, or --nv-store with --base and --size\n");
    return kExitUsage;
  }
  fv::VolumeSpec spec;
  spec.file_system = fv::kNvDataFileSystem;
  auto base = ParseOption("--base", base_text, 0xFFFFFFFF);
  auto size = ParseOption("--size", size_text, k4GiB);
  if (!base) return Complain("", base.error);
  if (!size) return Complain("", size.error);
  spec.base = *base;
  spec.size = *size;
  if (block_opt->count()) {
    auto block = ParseOption("--block-size", block_text, 0xFFFFFFFF);
    if (!block) return Complain("", block.error);
    spec.block_size = uint32_t(*block);
  }
  auto store = ReadFile(store_path);
  if (!store) return Complain(store_path, store.error);
  spec.nv_store = std::move(*store);
  return WriteVolume(store_path, spec, out_path);
}

int RunRom(int argc, char** argv) {
  CLI::App app{"Builds a flash image that ends at 4 GiB from a JSON layout of volumes.", "mkte rom"};
  std::string layout_path, out_path;
  app.add_option("layout", layout_path, "ROM layout (JSON)")->required();
  app.add_option("-o", out_path, "Output image")->required();
  if (auto stop = Parse(app, argc, argv)) return *stop;
  auto rom = layout::LoadRom(layout_path);
  if (!rom) return Complain("", rom.error);
  auto image = fv::BuildRom(rom->size, rom->volumes);
  if (!image) return Complain(layout_path, image.error);
  if (kiv::Done written = kiv::WriteFileAtomically(out_path, *image); !written)
    return Complain(out_path, written.error);
  FILE* summary = SummaryStream({out_path});
  std::fprintf(summary, "mkte: %s -> %s: %s bytes at %s\n", layout_path.c_str(),
               out_path.c_str(), Hex(rom->size).c_str(), Hex(k4GiB - rom->size).c_str());
  for (size_t i = 0; i < rom->volumes.size(); ++i) {
    const fv::RomVolume& v = rom->volumes[i];
    std::fprintf(summary, "  %s at %s, %s bytes\n", v.label.c_str(), Hex(v.base).c_str(),
                 Hex(v.bytes.size()).c_str());
    if (!rom->placements[i].empty())
      std::fputs(kiv::PrefixLines("  ", PlacementsText(rom->placements[i])).c_str(), summary);
  }
  return 0;
}

// The base to link an image at so that its TE image runs at ADDR as linked:
// the build links once at the base it expects, asks this, and links again
// when the image's own layout says otherwise.
int RunLinkBase(int argc, char** argv) {
  CLI::App app{
      "Prints the ImageBase at which IN.efi, linked again the same way, has its TE "
      "header at ADDR.",
      "mkte link-base"};
  std::string address, in_path;
  app.add_option("--address", address, "Flash address of the TE header")->required();
  app.add_option("input", in_path, "Input PE32 image")->required();
  if (auto stop = Parse(app, argc, argv)) return *stop;
  auto te_address = ParseOption("--address", address, 0xFFFFFFFF);
  if (!te_address) return Complain("", te_address.error);
  auto pe = ReadFile(in_path);
  if (!pe) return Complain(in_path, pe.error);
  auto facts = te::InspectPe(*pe);
  if (!facts) return Complain(in_path, facts.error);
  auto base = te::LinkBaseFor(*facts, *te_address);
  if (!base) return Complain(in_path, base.error);
  std::printf("%s\n", Hex(*base, 8).c_str());
  return 0;
}

// The conversion, in its two spellings: `mkte rebase ...` and the original
// form without a command word.
int RunConversion(int argc, char** argv, bool rebase_command) {
  CLI::App app{rebase_command
                   ? "Converts a PE32 image into a TE image that runs in place at ADDR, applying "
                     "its relocations there."
                   : "Converts a PE32 image into a TE image that runs in place, optionally "
                     "wrapped into a PEIM firmware file, or shows a TE image, firmware file, "
                     "volume or flash image. Commands: rebase, volume, rom (see mkte COMMAND "
                     "--help).",
               rebase_command ? "mkte rebase" : "mkte"};
  std::string address, out_path, in_path, info_path, ffs_path, guid_text, base_text;
  auto* address_opt =
      app.add_option("--address", address, "Flash address of the TE header (decimal or 0x hex)");
  auto* out_opt = app.add_option("-o", out_path, "Output TE file");
  auto* in_opt = app.add_option("input", in_path, "Input PE32 image");
  auto* ffs_opt = app.add_option("--ffs", ffs_path, "Also write the TE image as a PEIM FFS file");
  auto* guid_opt = app.add_option("--guid", guid_text, "Name GUID of the FFS file");
  CLI::Option* info_opt = nullptr;
  CLI::Option* base_opt = nullptr;
  if (!rebase_command) {
    info_opt = app.add_option("--info", info_path,
                              "Show a TE image, FFS file, firmware volume or flash image");
    base_opt = app.add_option("--base", base_text, "With --info: the flash address of the volume");
    info_opt->excludes(address_opt)->excludes(out_opt)->excludes(in_opt)->excludes(ffs_opt)->excludes(
        guid_opt);
    base_opt->needs(info_opt);
    app.set_version_flag("--version", kiv::VersionText("mkte"), "Show the version and exit");
  }
  if (auto stop = Parse(app, argc, argv, "mkte")) return *stop;

  if (info_opt && info_opt->count() != 0) {
    std::optional<uint64_t> base;
    if (base_opt->count()) {
      auto b = ParseOption("--base", base_text, 0xFFFFFFFF);
      if (!b) {
        Complain("", b.error);
        return kExitUsage;
      }
      base = *b;
    }
    return RunInfo(info_path, base);
  }
  const char* usage =
      "mkte: usage: mkte --address ADDR -o OUT.te [--ffs OUT.ffs --guid GUID] IN.efi | "
      "mkte rebase --address ADDR IN.efi -o OUT.te | mkte volume ... | mkte rom ... | "
      "mkte --info FILE\n";
  std::string missing;
  if (address_opt->count() == 0)
    missing = "--address ADDR is missing: give the flash address of the TE header";
  else if (out_opt->count() == 0)
    missing = "-o OUT.te is missing: give the TE file to write";
  else if (in_opt->count() == 0)
    missing = "the input PE32 image is missing";
  else if (ffs_opt->count() != guid_opt->count())
    missing = "--ffs and --guid go together";
  if (!missing.empty()) {
    std::fprintf(stderr, "mkte: %s\n%s", missing.c_str(), usage);
    return kExitUsage;
  }
  auto parsed_address = ParseOption("--address", address, 0xFFFFFFFF);
  if (!parsed_address) return Complain("", parsed_address.error);
  std::optional<FfsRequest> ffs_request;
  if (ffs_opt->count() != 0) {
    auto guid = kiv::ParseGuid(guid_text);
    if (!guid) {
      Complain("", "--guid '" + guid_text +
                       "': not a GUID (give XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX in hex)");
      return kExitUsage;
    }
    if (ffs_path == out_path) {
      std::fprintf(stderr, "mkte: --ffs and -o both name %s\n", out_path.c_str());
      return kExitUsage;
    }
    ffs_request = FfsRequest{ffs_path, *guid};
  }
  return RunConvert(*parsed_address, in_path, out_path, ffs_request);
}

}  // namespace

int main(int argc, char** argv) {
  // A command word first picks the command; the rest goes to it.
  if (argc >= 2) {
    std::string_view command = argv[1];
    if (command == "rebase") return RunConversion(argc - 1, argv + 1, true);
    if (command == "volume") return RunVolume(argc - 1, argv + 1);
    if (command == "rom") return RunRom(argc - 1, argv + 1);
    if (command == "link-base") return RunLinkBase(argc - 1, argv + 1);
  }
  return RunConversion(argc, argv, false);
}
