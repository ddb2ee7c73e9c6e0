#include "volume_build.h"

#include <algorithm>
#include <bit>

#include "te_image.h"
#include "text.h"
#include "volume.h"

namespace kiv::firmware {
namespace {

using kiv::Hex;

// The header with one block map entry, then the {0, 0} that ends the map.
constexpr uint32_t kHeaderLength =
    sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
static_assert(kHeaderLength % EFI_FFS_FILE_ALIGNMENT == 0);
constexpr uint64_t kPadMinimum = sizeof(EFI_FFS_FILE_HEADER);  // a pad file is at least its header

// Read-only, memory-mapped flash that erases to 0xFF, aligned as the files
// in it are.
constexpr uint32_t kFileSystemAttributes =
    EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_STICKY_WRITE |
    EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY |
    (uint32_t(std::countr_zero(EFI_FFS_FILE_ALIGNMENT)) << EFI_FVB2_ALIGNMENT_SHIFT);
// The store's volume is the one a platform may write.
constexpr uint32_t kNvDataAttributes =
    kFileSystemAttributes | EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS;

std::vector<uint8_t> Header(const VolumeSpec& spec, uint32_t attributes) {
  std::vector<uint8_t> bytes(size_t(spec.size), 0xFF);
  EFI_FIRMWARE_VOLUME_HEADER h{};
  h.FileSystemGuid = EfiGuid(spec.file_system);
  h.FvLength = spec.size;
  h.Signature = EFI_FVH_SIGNATURE;
  h.Attributes = attributes;
  h.HeaderLength = kHeaderLength;
  h.Revision = EFI_FVH_REVISION;
  h.BlockMap[0] = {uint32_t(spec.size / spec.block_size), spec.block_size};
  WriteLayout(std::span(bytes), 0, h);
  WriteLayout(std::span(bytes), sizeof h, EFI_FV_BLOCK_MAP_ENTRY{0, 0});
  h.Checksum = VolumeHeaderChecksum(std::span(bytes).first(kHeaderLength), 0);
  WriteLayout(std::span(bytes), 0, h);
  return bytes;
}

// A volume starts on a block of its own, as flash is erased by the block:
// its base is a whole number of blocks, unless that is meant.
kiv::Done CheckBlockGrid(uint64_t base, uint32_t block_size, bool misaligned) {
  const bool on_grid = base % block_size == 0;
  if (!on_grid && !misaligned)
    return kiv::Fail("volume base " + Hex(base) + " is not a whole number of " + Hex(block_size) +
                     "-byte blocks, and flash is erased by the block (\"misaligned\": true says "
                     "that is meant)");
  if (on_grid && misaligned)
    return kiv::Fail("misaligned: the volume base " + Hex(base) + " is a whole number of " +
                     Hex(block_size) + "-byte blocks");
  return {};
}

kiv::Done CheckGeometry(const VolumeSpec& spec) {
  if (spec.block_size == 0 || spec.size == 0 || spec.size % spec.block_size != 0)
    return kiv::Fail("volume size " + Hex(spec.size) + " is not a nonzero multiple of the block size " +
                     Hex(spec.block_size));
  if (spec.size / spec.block_size > UINT32_MAX)
    return kiv::Fail("volume size " + Hex(spec.size) + " needs more blocks than a block map entry counts");
  if (spec.size < kHeaderLength)
    return kiv::Fail("volume size " + Hex(spec.size) + " is smaller than its " +
                     Hex(kHeaderLength) + "-byte header");
  if (spec.base >= kAddressSpaceEnd || spec.size > kAddressSpaceEnd - spec.base)
    return kiv::Fail("volume at " + Hex(spec.base) + " of " + Hex(spec.size) +
                     " bytes runs past 4 GiB");
  if (spec.base % EFI_FFS_FILE_ALIGNMENT != 0)
    return kiv::Fail("volume base " + Hex(spec.base) +
                     " is not 8-byte aligned, so its files could not be");
  return CheckBlockGrid(spec.base, spec.block_size, spec.misaligned);
}

// A file made ready for placement: its bytes, and for a PEIM what it takes
// for its TE image to run where it lands.
struct Prepared {
  std::vector<uint8_t> bytes;
  std::string what;
  bool peim = false;
  uint32_t te_offset = 0;
  uint64_t runs_at = 0;                // TE header address the image runs at as it is
  std::optional<std::vector<uint8_t>> pe32;
  std::optional<PeFacts> facts;        // of the PE32, if there is one

  // Whether the TE image runs with its header at `te_address`, as it is or
  // rebased.
  bool CanRunAt(uint64_t te_address) const {
    if (te_address == runs_at) return true;
    return facts && facts->relocatable && facts->RunsAlignedAt(te_address) &&
           te_address + facts->te_size <= kAddressSpaceEnd;
  }
};

kiv::Result<Prepared> PreparePeim(const FileSpec& f) {
  auto facts = InspectPe(*f.pe32);
  if (!facts) return kiv::Fail("PE32: " + facts.error);
  auto te = ConvertPeToTe(*f.pe32, facts->link_te_address);
  if (!te) return kiv::Fail("PE32: " + te.error);
  auto built = BuildPeimFile(f.peim, te->te);
  if (!built) return kiv::Fail(built.error);
  Prepared p;
  p.bytes = std::move(built->bytes);
  p.what = "PEIM";
  p.peim = true;
  p.te_offset = built->te_offset;
  p.runs_at = facts->link_te_address;
  p.pe32 = f.pe32;
  p.facts = *facts;
  return p;
}

kiv::Result<Prepared> PrepareFfs(const FileSpec& f) {
  auto info = ParseFile(f.ffs);
  if (!info) return kiv::Fail(info.error);
  if (!info->header_checksum.ok() || !info->file_checksum.ok() || !info->depex_error.empty()) {
    std::string faults = info->Faults();
    return kiv::Fail(faults.substr(0, faults.find('\n')));
  }
  Prepared p;
  p.bytes = f.ffs;
  p.what = FileTypeName(info->type);
  if (!info->te) {
    if (info->type == EFI_FV_FILETYPE_PEIM) return kiv::Fail(info->te_error);
    return p;
  }
  p.peim = true;
  p.te_offset = *info->te_offset;
  p.runs_at = info->te->XipAddress();
  if (f.pe32) {
    auto facts = InspectPe(*f.pe32);
    if (!facts) return kiv::Fail("PE32: " + facts.error);
    // The PE32 must be the one the TE image was made from: converted for
    // the address the TE image runs at, it must give the same bytes.
    auto again = ConvertPeToTe(*f.pe32, p.runs_at);
    if (!again)
      return kiv::Fail("its PE32 does not convert for " + Hex(p.runs_at) +
                       ", where its TE image runs: " + again.error);
    uint32_t te_size = 0;
    for (const SectionInfo& s : info->sections)
      if (s.DataOffset() == p.te_offset) te_size = s.DataSize();
    if (again->te.size() != te_size ||
        !std::equal(again->te.begin(), again->te.end(), p.bytes.begin() + p.te_offset))
      return kiv::Fail("its PE32 does not convert to the TE image inside the file");
    p.pe32 = f.pe32;
    p.facts = *facts;
  }
  return p;
}

kiv::Result<Prepared> Prepare(const FileSpec& f) {
  switch (f.kind) {
    case FileSpec::Kind::kPeim: {
      if (!f.pe32) return kiv::Fail("a PEIM needs its PE32");
      FileSpec named = f;
      if (f.top) named.peim.name = kVolumeTopFile;
      return PreparePeim(named);
    }
    case FileSpec::Kind::kFfs: {
      auto p = PrepareFfs(f);
      if (p && f.top && !std::equal(kVolumeTopFile.begin(), kVolumeTopFile.end(), p->bytes.begin()))
        return kiv::Fail("a top file must be named " + kiv::FormatGuid(kVolumeTopFile));
      return p;
    }
    case FileSpec::Kind::kRaw: {
      auto raw = BuildRawFile(f.top ? kVolumeTopFile : f.name, f.data);
      if (!raw) return kiv::Fail(raw.error);
      Prepared p;
      p.bytes = std::move(*raw);
      p.what = "RAW";
      return p;
    }
  }
  return kiv::Fail("unknown kind of file");
}

// Why a PEIM cannot run with its TE header at `te_address`.
std::string WhyNotAt(const Prepared& p, uint64_t te_address) {
  std::string out = "its TE image would land at " + Hex(te_address) + " but runs at " +
                    Hex(p.runs_at);
  if (!p.facts) return out + ", and there is no PE32 to rebase it from";
  if (!p.facts->relocatable) return out + ", and its PE32 carries no relocations to move it";
  auto refusal = ConvertPeToTe(*p.pe32, te_address);
  return refusal ? out : refusal.error;
}

struct Layout {
  const VolumeSpec& spec;
  BuiltVolume& out;
  uint64_t cursor = kHeaderLength;  // offset where the next file may start

  void Pad(uint64_t from, uint64_t to) {
    if (to == from) return;
    std::vector<uint8_t> pad = BuildPadFile(uint32_t(to - from));
    std::copy(pad.begin(), pad.end(), out.bytes.begin() + from);
    out.placements.push_back({"pad", spec.base + from, uint32_t(to - from), "pad", {}, false, false});
  }

  // Puts the file at offset `at`, rebasing a PEIM's TE image for it.
  kiv::Done Place(const FileSpec& f, Prepared& p, uint64_t at) {
    Placement placed{f.label, spec.base + at, uint32_t(p.bytes.size()), p.what, {}, false, f.top};
    if (p.peim) {
      uint64_t te_address = spec.base + at + p.te_offset;
      placed.te_address = te_address;
      if (te_address != p.runs_at) {
        auto te = ConvertPeToTe(*p.pe32, te_address);
        if (!te) return kiv::Fail(te.error);
        std::copy(te->te.begin(), te->te.end(), p.bytes.begin() + p.te_offset);
        Reseal(p.bytes);
        placed.rebased = true;
      }
    }
    Pad(cursor, at);
    std::copy(p.bytes.begin(), p.bytes.end(), out.bytes.begin() + at);
    out.placements.push_back(placed);
    cursor = (at + p.bytes.size() + EFI_FFS_FILE_ALIGNMENT - 1) & ~uint64_t(EFI_FFS_FILE_ALIGNMENT - 1);
    return {};
  }

  bool GapFits(uint64_t at) const { return at == cursor || at - cursor >= kPadMinimum; }

  // The first offset from the cursor where the file can start and fits
  // before `limit`.
  kiv::Result<uint64_t> Find(const Prepared& p, uint64_t limit) const {
    const uint64_t size = p.bytes.size();
    for (uint64_t at = cursor; at + size <= limit; at += EFI_FFS_FILE_ALIGNMENT)
      if (GapFits(at) && (!p.peim || p.CanRunAt(spec.base + at + p.te_offset))) return at;
    if (cursor + size > limit)
      return kiv::Fail("does not fit: " + Hex(size) + " bytes from " + Hex(spec.base + cursor) +
                       " run past " + Hex(spec.base + limit - 1) +
                       (limit == spec.size ? " (the volume's end)" : " (the top file)"));
    const std::string room = "the room from " + Hex(spec.base + cursor) + " to " +
                             Hex(spec.base + limit - 1);
    if (p.facts && p.facts->relocatable)
      return kiv::Fail("no place in " + room + " keeps its TE image's alignment (" +
                       Hex(p.facts->alignment) + ")");
    return kiv::Fail("its TE image runs only with its header at " + Hex(p.runs_at) +
                     ", which leaves no place for the file in " + room +
                     (p.facts ? ", and its PE32 carries no relocations to move it"
                              : ", and there is no PE32 to rebase it from"));
  }

  // The fixed offset a file asked for, checked against what is laid out.
  kiv::Result<uint64_t> Fixed(const Prepared& p, uint64_t address, uint64_t limit) const {
    if (address < spec.base || address - spec.base >= spec.size)
      return kiv::Fail("placement at " + Hex(address) + " lies outside the volume (" +
                       Hex(spec.base) + " to " + Hex(spec.base + spec.size - 1) + ")");
    uint64_t at = address - spec.base;
    if (at % EFI_FFS_FILE_ALIGNMENT != 0)
      return kiv::Fail("placement at " + Hex(address) +
                       " is misaligned: files start at 8-byte boundaries");
    if (at < cursor)
      return kiv::Fail("placement at " + Hex(address) + " overlaps what comes before it, up to " +
                       Hex(spec.base + cursor - 1));
    if (!GapFits(at))
      return kiv::Fail("placement at " + Hex(address) + " leaves " + std::to_string(at - cursor) +
                       " bytes after what comes before it, too few for a 24-byte pad file");
    if (at + p.bytes.size() > limit)
      return kiv::Fail("does not fit: " + Hex(p.bytes.size()) + " bytes at " + Hex(address) +
                       " run past " + Hex(spec.base + limit));
    if (p.peim && !p.CanRunAt(address + p.te_offset))
      return kiv::Fail(WhyNotAt(p, address + p.te_offset));
    return at;
  }
};

kiv::Result<BuiltVolume> BuildNvVolume(const VolumeSpec& spec) {
  BuiltVolume out;
  out.header_length = kHeaderLength;
  out.bytes = Header(spec, kNvDataAttributes);
  const std::vector<uint8_t>& store = *spec.nv_store;
  if (store.size() > spec.size - kHeaderLength)
    return kiv::Fail("the " + Hex(store.size()) + "-byte store does not fit the volume's " +
                     Hex(spec.size - kHeaderLength) + " bytes after its header");
  std::copy(store.begin(), store.end(), out.bytes.begin() + kHeaderLength);
  out.placements.push_back(
      {"store", spec.base + kHeaderLength, uint32_t(store.size()), "store", {}, false, false});
  return out;
}

}  // namespace

kiv::Result<BuiltVolume> BuildVolume(const VolumeSpec& spec) {
  if (auto ok = CheckGeometry(spec); !ok) return kiv::Fail(ok.error);
  if (spec.nv_store) {
    if (!spec.files.empty()) return kiv::Fail("a variable store volume holds no files");
    return BuildNvVolume(spec);
  }
  BuiltVolume out;
  out.header_length = kHeaderLength;
  out.bytes = Header(spec, kFileSystemAttributes);
  Layout layout{spec, out};

  // A volume's files are found by name: each name once.
  std::vector<std::pair<kiv::Guid, const FileSpec*>> names;
  auto name_taken = [&names](const FileSpec& f, const Prepared& p) -> kiv::Done {
    const kiv::Guid name = GuidBytes(ReadLayout<EFI_FFS_FILE_HEADER>(p.bytes).Name);
    for (const auto& [other, by] : names)
      if (other == name)
        return kiv::Fail(f.label + ": its name " + kiv::FormatGuid(name) + " is " + by->label +
                         "'s too: each file of a volume has a name of its own");
    names.emplace_back(name, &f);
    return {};
  };

  // The top file first, so that every other file knows where room ends.
  const FileSpec* top = nullptr;
  for (const FileSpec& f : spec.files) {
    if (!f.top) continue;
    if (top) return kiv::Fail(f.label + ": " + top->label + " is already the top file");
    top = &f;
  }
  std::optional<Prepared> top_file;
  uint64_t limit = spec.size;
  if (top) {
    auto p = Prepare(*top);
    if (!p) return kiv::Fail(top->label + ": " + p.error);
    if (p->bytes.size() > spec.size - kHeaderLength)
      return kiv::Fail(top->label + ": does not fit: " + Hex(p->bytes.size()) +
                       " bytes, the volume has " + Hex(spec.size - kHeaderLength) +
                       " after its header");
    if (auto unique = name_taken(*top, *p); !unique) return kiv::Fail(unique.error);
    limit = spec.size - p->bytes.size();
    if (limit % EFI_FFS_FILE_ALIGNMENT != 0)
      return kiv::Fail(top->label + ": misaligned: a " + std::to_string(p->bytes.size()) +
                       "-byte top file ending at the volume's end would start off an 8-byte "
                       "boundary (pad its data to a multiple of 8 with the 24-byte header)");
    top_file = std::move(*p);
  }

  for (const FileSpec& f : spec.files) {
    if (f.top) continue;
    auto p = Prepare(f);
    if (!p) return kiv::Fail(f.label + ": " + p.error);
    if (auto unique = name_taken(f, *p); !unique) return kiv::Fail(unique.error);
    auto at = f.at ? layout.Fixed(*p, *f.at, limit) : layout.Find(*p, limit);
    if (!at) return kiv::Fail(f.label + ": " + at.error);
    if (auto placed = layout.Place(f, *p, *at); !placed) return kiv::Fail(f.label + ": " + placed.error);
  }
  if (top_file) {
    if (top->at && *top->at != spec.base + limit)
      return kiv::Fail(top->label + ": a top file ends at the volume's end, so it starts at " +
                       Hex(spec.base + limit) + ", not " + Hex(*top->at));
    if (!layout.GapFits(limit))
      return kiv::Fail(top->label + ": the files before it end " +
                       std::to_string(limit - layout.cursor) +
                       " bytes before it, too few for a 24-byte pad file");
    if (top_file->peim && !top_file->CanRunAt(spec.base + limit + top_file->te_offset))
      return kiv::Fail(top->label + ": " +
                       WhyNotAt(*top_file, spec.base + limit + top_file->te_offset));
    if (auto placed = layout.Place(*top, *top_file, limit); !placed)
      return kiv::Fail(top->label + ": " + placed.error);
  }
  return out;
}

namespace {

// A volume of a ROM on its block grid, its PEIMs where they run, unless it
// is marked otherwise.
kiv::Done CheckPlaced(const RomVolume& v) {
  auto volume = ReadVolume(v.bytes);
  if (!volume) return kiv::Fail("not a volume: " + volume.error);
  const std::vector<EFI_FV_BLOCK_MAP_ENTRY>& map = volume->header.block_map;
  const uint32_t block = map.empty() || map[0].Length == 0 ? kDefaultBlockSize : map[0].Length;
  if (auto grid = CheckBlockGrid(v.base, block, v.misaligned); !grid) return grid;
  const std::string misplaced = MisplacedPeims(*volume, v.base);
  if (!misplaced.empty() && !v.misplaced)
    return kiv::Fail("at " + Hex(v.base) + " its PEIMs do not run where they lie: " +
                     misplaced.substr(0, misplaced.find('\n')) +
                     " (\"misplaced\": true says that is meant)");
  if (misplaced.empty() && v.misplaced)
    return kiv::Fail("misplaced: at " + Hex(v.base) + " every PEIM of the volume runs where it lies");
  return {};
}

}  // namespace

kiv::Done CheckRomSize(uint64_t size) {
  if (size > kMaxFlashBytes)
    return kiv::Fail(Hex(size) + " bytes, above the " + Hex(kMaxFlashBytes) +
                     Format(" (%llu MiB) of flash this platform maps below 4 GiB",
                            static_cast<unsigned long long>(kMaxFlashBytes >> 20)));
  if (size == 0 || size % kDefaultBlockSize != 0)
    return kiv::Fail(Hex(size) + " is not a whole number of " + Hex(kDefaultBlockSize) +
                     "-byte blocks");
  return {};
}

kiv::Result<std::vector<uint8_t>> BuildRom(uint64_t size, const std::vector<RomVolume>& volumes) {
  if (auto fits = CheckRomSize(size); !fits) return kiv::Fail("ROM size " + fits.error);
  const uint64_t rom_base = kAddressSpaceEnd - size;
  std::vector<const RomVolume*> order;
  for (const RomVolume& v : volumes) {
    if (v.base < rom_base || v.base >= kAddressSpaceEnd || v.bytes.size() > kAddressSpaceEnd - v.base)
      return kiv::Fail(v.label + ": volume at " + Hex(v.base) + " (" + Hex(v.bytes.size()) +
                       " bytes) lies outside the ROM, " + Hex(rom_base) + " to 0xFFFFFFFF");
    order.push_back(&v);
  }
  std::sort(order.begin(), order.end(),
            [](const RomVolume* a, const RomVolume* b) { return a->base < b->base; });
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i - 1]->base + order[i - 1]->bytes.size() > order[i]->base)
      return kiv::Fail(order[i]->label + ": volume at " + Hex(order[i]->base) + " overlaps " +
                       order[i - 1]->label + ", which runs to " +
                       Hex(order[i - 1]->base + order[i - 1]->bytes.size() - 1));
  for (const RomVolume& v : volumes)
    if (auto placed = CheckPlaced(v); !placed) return kiv::Fail(v.label + ": " + placed.error);
  std::vector<uint8_t> rom(size_t(size), 0xFF);
  for (const RomVolume* v : order)
    std::copy(v->bytes.begin(), v->bytes.end(), rom.begin() + (v->base - rom_base));
  return rom;
}

}  // namespace kiv::firmware
