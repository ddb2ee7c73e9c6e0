// Firmware volumes and ROMs through the library: what a build lays out reads
// back file by file, every PEIM's TE image runs where it lands, pad files
// appear exactly where a placement needs them, and each refusal names the
// file and the reason.
#include "volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "depex.h"
#include "guids.h"
#include "te_image.h"
#include "tool_test_support.h"
#include "volume_build.h"

namespace kiv::firmware {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = FileSpec::Kind;

constexpr uint64_t kBase = 0xFFF80000;
constexpr uint64_t kSize = 0x20000;
const kiv::Guid kNameA = kiv::GuidOf("6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B3");
const kiv::Guid kNameB = kiv::GuidOf("6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B4");
const kiv::Guid kNameRaw = kiv::GuidOf("0D3E5B7A-1C2F-4A6B-8D9E-0F1A2B3C4D5E");

using kiv::test::ReadAll;

const Bytes& RelocPe() {
  static const Bytes pe = ReadAll(FIRMWARE_RELOC_EFI);
  return pe;
}
const Bytes& FixedPe() {
  static const Bytes pe = ReadAll(FIRMWARE_FIXED_EFI);
  return pe;
}

FileSpec Peim(const kiv::Guid& name, std::vector<kiv::Guid> ppis = {}) {
  FileSpec f;
  f.kind = Kind::kPeim;
  f.label = "peim " + kiv::FormatGuid(name).substr(0, 8);
  f.pe32 = RelocPe();
  f.peim = {name, "Reloc", DepexAllOf(ppis)};
  return f;
}
FileSpec Raw(const kiv::Guid& name, size_t size, bool top = false) {
  FileSpec f;
  f.kind = Kind::kRaw;
  f.label = top ? "top" : "raw";
  f.name = name;
  f.data = Bytes(size, 0x5A);
  f.top = top;
  return f;
}
VolumeSpec Spec(std::vector<FileSpec> files) {
  VolumeSpec spec;
  spec.base = kBase;
  spec.size = kSize;
  spec.files = std::move(files);
  return spec;
}

// The TE header address at which a PEIM file's image runs, and where it lies.
struct TeCheck {
  uint64_t runs = 0, lies = 0;
};
TeCheck TeOf(const FileEntry& f) {
  EXPECT_TRUE(f.info.te) << f.info.te_error;
  if (!f.info.te) return {};
  const TeInfo& te = *f.info.te;
  return {te.image_base + te.stripped_size - 40, kBase + f.offset + *f.info.te_offset};
}

TEST(BuildVolume, ReadsBackHeaderFilesPadsAndTopFile) {
  auto built = BuildVolume(Spec({Peim(kNameA, {kiv::guids::kVarServicePpi}), Raw(kNameRaw, 13),
                                 Peim(kNameB), Raw(kVolumeTopFile, 0x1000 - 24, true)}));
  ASSERT_TRUE(built) << built.error;
  ASSERT_EQ(built->bytes.size(), kSize);
  auto v = ReadVolume(built->bytes);
  ASSERT_TRUE(v) << v.error;
  EXPECT_EQ(v->Faults(), "");

  const VolumeHeaderInfo& h = v->header;
  EXPECT_EQ(h.file_system, kFfs2FileSystem);
  EXPECT_EQ(h.length, kSize);
  EXPECT_EQ(h.header_length, 0x48);
  EXPECT_EQ(h.revision, 2);
  EXPECT_TRUE(h.attributes & EFI_FVB2_ERASE_POLARITY);
  ASSERT_EQ(h.block_map.size(), 1u);
  EXPECT_EQ(h.block_map[0].NumBlocks, kSize / 0x1000);
  EXPECT_EQ(h.block_map[0].Length, 0x1000u);
  EXPECT_TRUE(h.checksum.ok());
  EXPECT_TRUE(std::all_of(built->bytes.begin(), built->bytes.begin() + 16,
                          [](uint8_t b) { return b == 0; }));

  // What was read is what the build says it placed, in order, each file at
  // an 8-byte boundary; pads only where a PEIM needed to start further on.
  ASSERT_EQ(v->files.size(), built->placements.size());
  for (size_t i = 0; i < v->files.size(); ++i) {
    const FileEntry& f = v->files[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(kBase + f.offset, built->placements[i].address);
    EXPECT_EQ(f.bytes.size(), built->placements[i].size);
    EXPECT_EQ(f.offset % 8, 0u);
    EXPECT_EQ(f.info.type == EFI_FV_FILETYPE_FFS_PAD, built->placements[i].what == "pad");
    if (f.info.type == EFI_FV_FILETYPE_FFS_PAD) {
      EXPECT_TRUE(std::all_of(f.bytes.begin() + 24, f.bytes.end(), [](uint8_t b) { return b == 0xFF; }));
    }
  }
  std::vector<kiv::Guid> named;
  for (const FileEntry& f : v->files)
    if (f.info.type != EFI_FV_FILETYPE_FFS_PAD) named.push_back(f.info.name);
  EXPECT_EQ(named, (std::vector<kiv::Guid>{kNameA, kNameRaw, kNameB, kVolumeTopFile}));

  const FileEntry* top = v->TopFile();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->offset + top->bytes.size(), kSize);
  EXPECT_EQ(top->info.type, EFI_FV_FILETYPE_RAW);
  EXPECT_FALSE(v->dirty_offset);
  EXPECT_EQ(v->files[v->files.size() - 2].info.type, EFI_FV_FILETYPE_FFS_PAD)
      << "the space before the top file must be a pad file, or a walk would stop there";

  // The dependency expressions: all of the PPIs named, or always.
  const FileEntry& a = *std::find_if(v->files.begin(), v->files.end(),
                                     [](const FileEntry& f) { return f.info.name == kNameA; });
  EXPECT_EQ(a.info.depex, "PUSH CCEE425A-63DE-45AB-BA0F-E9D7AFC5DAC8 END");
}

TEST(BuildVolume, EveryPeimRunsWhereItLandsWithItsRelocationsApplied) {
  auto built = BuildVolume(Spec({Peim(kNameA), Raw(kNameRaw, 100), Peim(kNameB)}));
  ASSERT_TRUE(built) << built.error;
  auto v = ReadVolume(built->bytes);
  ASSERT_TRUE(v) << v.error;
  int peims = 0;
  std::vector<uint64_t> addresses;
  for (const FileEntry& f : v->files) {
    if (f.info.type != EFI_FV_FILETYPE_PEIM) continue;
    ++peims;
    TeCheck c = TeOf(f);
    EXPECT_EQ(c.runs, c.lies);
    addresses.push_back(c.lies);
    // The TE bytes are exactly the conversion for that address, which
    // te_image_test holds to the relocation sites.
    auto expected = ConvertPeToTe(RelocPe(), c.lies);
    ASSERT_TRUE(expected) << expected.error;
    EXPECT_TRUE(std::equal(expected->te.begin(), expected->te.end(),
                           f.bytes.begin() + *f.info.te_offset));
    EXPECT_TRUE(f.info.header_checksum.ok() && f.info.file_checksum.ok());
  }
  EXPECT_EQ(peims, 2);
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_NE(addresses[0], addresses[1]);
}

// Whatever is laid out before it, a PEIM starts at the first place where
// its TE image keeps its 32-byte alignment and where any gap takes a pad
// file (24 bytes at least): never more than a pad and an alignment further.
TEST(BuildVolume, PeimAfterEachCursorResidueStartsAtTheFirstPlaceItCanRun) {
  auto facts = InspectPe(RelocPe());
  ASSERT_TRUE(facts) << facts.error;
  for (size_t extra : {0, 8, 16, 24, 32}) {
    SCOPED_TRACE(extra);
    auto built = BuildVolume(Spec({Raw(kNameRaw, extra), Peim(kNameA)}));
    ASSERT_TRUE(built) << built.error;
    auto v = ReadVolume(built->bytes);
    ASSERT_TRUE(v) << v.error;
    const uint64_t cursor = 0x48 + 24 + extra;
    const FileEntry& peim = v->files.back();
    TeCheck c = TeOf(peim);
    EXPECT_EQ(c.runs, c.lies);
    EXPECT_TRUE(facts->RunsAlignedAt(c.lies));
    const uint64_t gap = peim.offset - cursor;
    EXPECT_TRUE(gap == 0 || gap >= 24) << gap;
    EXPECT_LT(gap, 24u + 32u);
    EXPECT_EQ(v->files.size(), gap == 0 ? 2u : 3u);
    for (uint64_t earlier = cursor; earlier < peim.offset; earlier += 8) {
      if (earlier == cursor || earlier - cursor >= 24) {
        EXPECT_FALSE(facts->RunsAlignedAt(kBase + earlier + *peim.info.te_offset)) << earlier;
      }
    }
  }
}

TEST(BuildVolume, FixedTeLandsWhereItRunsAndMovableFfsIsRebased) {
  // A firmware file whose TE image was made to run at 0xFFF88050.
  auto fixed_te = ConvertPeToTe(RelocPe(), 0xFFF88050);
  ASSERT_TRUE(fixed_te) << fixed_te.error;
  auto ffs = BuildPeimFile(kNameB, fixed_te->te);
  ASSERT_TRUE(ffs) << ffs.error;

  // As a built firmware file without its PE32: it must go where it runs.
  FileSpec as_built;
  as_built.kind = Kind::kFfs;
  as_built.label = "as built";
  as_built.ffs = ffs->bytes;
  auto placed = BuildVolume(Spec({Raw(kNameRaw, 64), as_built}));
  ASSERT_TRUE(placed) << placed.error;
  auto v = ReadVolume(placed->bytes);
  ASSERT_TRUE(v) << v.error;
  EXPECT_EQ(kBase + v->files.back().offset + ffs->te_offset, 0xFFF88050u);
  EXPECT_EQ(v->files[1].info.type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_FALSE(placed->placements.back().rebased);

  // Placed elsewhere with its PE32 beside it, it is rebased, its checksums
  // made anew.
  FileSpec movable = as_built;
  movable.pe32 = RelocPe();
  movable.at = kBase + 0x1010;
  auto rebased = BuildVolume(Spec({movable}));
  ASSERT_TRUE(rebased) << rebased.error;
  auto r = ReadVolume(rebased->bytes);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->Faults(), "");
  const FileEntry& f = r->files.back();
  EXPECT_EQ(f.offset, 0x1010u);
  TeCheck c = TeOf(f);
  EXPECT_EQ(c.runs, c.lies);
  EXPECT_TRUE(rebased->placements.back().rebased);

  // Without a PE32 it cannot be put there.
  as_built.at = kBase + 0x1010;
  auto refused = BuildVolume(Spec({as_built}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error.find("as built: its TE image would land at 0xFFF81050 but runs at "
                               "0xFFF88050, and there is no PE32 to rebase it from"),
            std::string::npos)
      << refused.error;
}

struct Refusal {
  const char* name;
  std::function<VolumeSpec()> spec;
  std::vector<std::string> expected;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
class VolumeRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(VolumeRefusal, NamesTheFileAndTheReason) {
  auto built = BuildVolume(GetParam().spec());
  ASSERT_FALSE(built) << "built";
  for (const std::string& part : GetParam().expected)
    EXPECT_NE(built.error.find(part), std::string::npos) << part << "\nin: " << built.error;
}

FileSpec At(FileSpec f, uint64_t address) {
  f.at = address;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeRefusal,
    testing::Values(
        Refusal{"FileTooBig", [] { return Spec({Raw(kNameRaw, kSize)}); }, {"raw: does not fit"}},
        Refusal{"FileAfterTopFileRoom",
                [] { return Spec({Raw(kNameRaw, kSize - 0x1000), Raw(kVolumeTopFile, 0x1000 - 24, true)}); },
                {"raw: does not fit", "(the top file)"}},
        Refusal{"Overlap",
                [] { return Spec({Raw(kNameRaw, 0x100), At(Raw(kNameB, 8), kBase + 0x80)}); },
                {"raw: placement at 0xFFF80080 overlaps what comes before it, up to 0xFFF8015F"}},
        Refusal{"Misaligned", [] { return Spec({At(Raw(kNameRaw, 8), kBase + 0x1004)}); },
                {"raw: placement at 0xFFF81004 is misaligned"}},
        Refusal{"GapTooSmallForAPad", [] { return Spec({At(Raw(kNameRaw, 8), kBase + 0x50)}); },
                {"raw: placement at 0xFFF80050 leaves 8 bytes", "too few for a 24-byte pad file"}},
        Refusal{"OutsideTheVolume", [] { return Spec({At(Raw(kNameRaw, 8), kBase + kSize)}); },
                {"raw: placement at 0xFFFA0000 lies outside the volume"}},
        Refusal{"PeimAtAnAddressThatLosesItsAlignment",
                [] { return Spec({At(Peim(kNameA), kBase + 0x1000)}); },
                {"peim 6E1B0C7A: TE address 0xFFF81038", "not a multiple of 0x20"}},
        Refusal{"TopFileOffTheGrid", [] { return Spec({Raw(kVolumeTopFile, 13, true)}); },
                {"top: misaligned"}},
        Refusal{"TwoTopFiles",
                [] { return Spec({Raw(kVolumeTopFile, 8, true), Raw(kVolumeTopFile, 8, true)}); },
                {"is already the top file"}},
        Refusal{"FixedPe32Moved",
                [] {
                  FileSpec f = Peim(kNameA);
                  f.pe32 = FixedPe();
                  return Spec({f});
                },
                {"peim 6E1B0C7A: its TE image runs only with its header at 0xFFF80004",
                 "its PE32 carries no relocations"}},
        Refusal{"VolumePastFourGiB",
                [] {
                  VolumeSpec s = Spec({});
                  s.base = 0xFFFF0000;
                  return s;
                },
                {"runs past 4 GiB"}},
        Refusal{"SizeNotWholeBlocks",
                [] {
                  VolumeSpec s = Spec({});
                  s.size = 0x1800;
                  return s;
                },
                {"not a nonzero multiple of the block size 0x1000"}}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(BuildVolume, NvDataVolumeHoldsTheStoreRightAfterItsHeader) {
  VolumeSpec spec;
  spec.base = 0xFFF40000;
  spec.size = 0x10000;
  spec.file_system = kNvDataFileSystem;
  Bytes store(0x1000, 0x11);
  spec.nv_store = store;
  auto built = BuildVolume(spec);
  ASSERT_TRUE(built) << built.error;
  auto v = ReadVolume(built->bytes);
  ASSERT_TRUE(v) << v.error;
  EXPECT_TRUE(v->header.HoldsNvData());
  EXPECT_TRUE(v->header.checksum.ok());
  EXPECT_EQ(v->header.body_offset, 0x48u);
  EXPECT_EQ(built->placements.at(0).address, 0xFFF40048u);
  EXPECT_TRUE(std::equal(store.begin(), store.end(), built->bytes.begin() + 0x48));
  EXPECT_TRUE(std::all_of(built->bytes.begin() + 0x48 + store.size(), built->bytes.end(),
                          [](uint8_t b) { return b == 0xFF; }));
  spec.nv_store = Bytes(0x10000 - 0x48 + 1);
  EXPECT_FALSE(BuildVolume(spec));
}

TEST(BuildRom, PlacesVolumesAtTheirBasesAndFindsThemAgain) {
  auto code = BuildVolume(Spec({Peim(kNameA)}));
  VolumeSpec nv;
  nv.base = 0xFFF00000;
  nv.size = 0x10000;
  nv.file_system = kNvDataFileSystem;
  nv.nv_store = Bytes(0x100, 0);
  auto store = BuildVolume(nv);
  ASSERT_TRUE(code && store);
  std::vector<RomVolume> volumes = {{"code", kBase, code->bytes}, {"nv", nv.base, store->bytes}};
  auto rom = BuildRom(0x100000, volumes);
  ASSERT_TRUE(rom) << rom.error;
  ASSERT_EQ(rom->size(), 0x100000u);
  EXPECT_TRUE(std::all_of(rom->begin() + 0x10000, rom->begin() + (kBase - 0xFFF00000),
                          [](uint8_t b) { return b == 0xFF; }));
  auto found = FindVolumes(*rom);
  ASSERT_TRUE(found) << found.error;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].offset, 0u);
  EXPECT_TRUE((*found)[0].volume.header.HoldsNvData());
  EXPECT_EQ((*found)[1].offset, kBase - 0xFFF00000);
  EXPECT_EQ((*found)[1].volume.Faults(), "");

  auto overlapping = volumes;
  overlapping[1].base = kBase + kSize - 0x1000;
  overlapping[1].bytes.resize(0x1000);
  auto refused = BuildRom(0x100000, overlapping);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error.find("nv: volume at 0xFFF9F000 overlaps code"), std::string::npos)
      << refused.error;
  refused = BuildRom(0x80000, volumes);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error.find("nv: volume at 0xFFF00000 (0x10000 bytes) lies outside the ROM"),
            std::string::npos)
      << refused.error;
}

// ---- Reading damaged volumes ------------------------------------------------

struct Damage {
  const char* name;
  std::function<void(Bytes&)> apply;
  const char* refusal;  // ReadVolume fails with this, or
  const char* fault;    // reads, and reports this among its faults
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }
class DamagedVolume : public testing::TestWithParam<Damage> {};

// A volume with a pad file first and the PEIM after it.
Bytes GoodVolume() {
  auto built = BuildVolume(Spec({Raw(kNameRaw, 16), Peim(kNameA)}));
  EXPECT_TRUE(built) << built.error;
  return built ? built->bytes : Bytes{};
}

TEST_P(DamagedVolume, IsRefusedOrReportedNamingTheFault) {
  Bytes b = GoodVolume();
  ASSERT_FALSE(b.empty());
  GetParam().apply(b);
  auto v = ReadVolume(b);
  if (*GetParam().refusal) {
    ASSERT_FALSE(v) << "read";
    EXPECT_NE(v.error.find(GetParam().refusal), std::string::npos) << v.error;
    return;
  }
  ASSERT_TRUE(v) << v.error;
  EXPECT_NE(v->Faults().find(GetParam().fault), std::string::npos) << v->Faults();
}

// The raw file's header is at 0x48, its size 0x28; the pad that lets the
// PEIM keep its alignment follows at 0x70.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedVolume,
    testing::Values(
        Damage{"HeaderByte", [](Bytes& b) { b[0x2C] ^= 1; }, "", "volume header checksum 0x"},
        Damage{"NoSignature", [](Bytes& b) { b[0x28] = 'X'; }, "no \"_FVH\" signature", ""},
        Damage{"LengthPastImage", [](Bytes& b) { b.resize(0x10000); }, "runs past the end", ""},
        Damage{"FileRunsPastVolume", [](Bytes& b) { b[0x48 + 22] = 0x10; },
               "file at offset 0x48: Size 0x100028 runs past the volume's end at 0x20000", ""},
        Damage{"FileBelowHeader", [](Bytes& b) { b[0x48 + 20] = 0x10, b[0x48 + 21] = 0; },
               "file at offset 0x48: Size 0x10 is smaller", ""},
        Damage{"FileHeaderChecksum", [](Bytes& b) { b[0x48 + 16] ^= 1; }, "",
               "file at offset 0x48 (0D3E5B7A-1C2F-4A6B-8D9E-0F1A2B3C4D5E): header checksum"},
        Damage{"FileDataChecksum", [](Bytes& b) { b[0x48 + 30] ^= 1; }, "",
               "file at offset 0x48 (0D3E5B7A-1C2F-4A6B-8D9E-0F1A2B3C4D5E): file checksum"},
        Damage{"FreeSpaceWritten", [](Bytes& b) { b[b.size() - 1] = 0; }, "",
               "at offset 0x1FFFF in the free space"},
        Damage{"BlockMapShort", [](Bytes& b) { b[0x38] = 1; }, "",
               "the block map covers 0x1000 bytes"}),
    [](const testing::TestParamInfo<Damage>& info) { return info.param.name; });

TEST(ReadVolume, EveryShortenedOrDamagedImageIsReadWithinItsBytes) {
  Bytes good = GoodVolume();
  for (size_t n : {size_t(0), size_t(55), size_t(0x47), size_t(0x100), good.size() - 1})
    EXPECT_FALSE(ReadVolume(std::span(good).first(n))) << n;
  // Bytes of the headers changed at random: either refused or read, and
  // every file read lies within the volume.
  std::mt19937 rng(77);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = good;
    for (int k = 0; k < 3; ++k) b[rng() % 0x200] = uint8_t(rng());
    auto v = ReadVolume(b);
    if (!v) continue;
    for (const FileEntry& f : v->files) {
      EXPECT_LE(f.offset + f.bytes.size(), v->header.length);
      for (const SectionInfo& s : f.info.sections) EXPECT_LE(s.offset + s.size, f.bytes.size());
    }
  }
}

// ---- Dependency expressions -------------------------------------------------

TEST(Depex, AllOfEvaluatesTrueExactlyWhenEveryPpiIsInstalled) {
  const kiv::Guid a = kNameA, b = kNameB;
  struct Case {
    std::vector<kiv::Guid> needed, installed;
    bool runs;
  };
  for (const Case& c : {Case{{}, {}, true}, Case{{a}, {}, false}, Case{{a}, {a}, true},
                        Case{{a, b}, {a}, false}, Case{{a, b}, {b, a}, true},
                        Case{{a, b, a}, {a, b}, true}}) {
    auto program = DecodeDepex(DepexAllOf(c.needed));
    ASSERT_TRUE(program) << program.error;
    auto runs = EvaluateDepex(*program, [&](const kiv::Guid& g) {
      return std::find(c.installed.begin(), c.installed.end(), g) != c.installed.end();
    });
    ASSERT_TRUE(runs) << runs.error;
    EXPECT_EQ(*runs, c.runs) << DescribeDepex(*program);
  }
  EXPECT_EQ(DescribeDepex(*DecodeDepex(DepexAllOf({{a, b}}))),
            "PUSH " + kiv::FormatGuid(a) + " PUSH " + kiv::FormatGuid(b) + " AND END");
}

TEST(Depex, RefusesProgramsThatCannotBeDecodedOrEvaluated) {
  auto never = [](const kiv::Guid&) { return false; };
  struct Case {
    Bytes program;
    const char* fault;
  };
  for (const Case& c : {Case{{0x0A}, "unknown opcode 0x0A at offset 0x0"},
                        Case{{EFI_DEP_PUSH, 1, 2}, "PUSH at offset 0x0: its GUID operand runs past"},
                        Case{{EFI_DEP_TRUE}, "no END"},
                        Case{{EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END}, "AND (instruction 1) needs two values"},
                        Case{{EFI_DEP_TRUE, EFI_DEP_TRUE, EFI_DEP_END}, "END leaves 2 values"},
                        Case{{EFI_DEP_NOT, EFI_DEP_END}, "NOT (instruction 0) on an empty stack"},
                        Case{{EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}, "SOR orders modules"}}) {
    auto decoded = DecodeDepex(c.program);
    std::string error = decoded ? EvaluateDepex(*decoded, never).error : decoded.error;
    EXPECT_NE(error.find(c.fault), std::string::npos) << error;
  }
  // NOT and OR, for a module that runs unless a PPI is there or another is.
  Bytes program = {EFI_DEP_PUSH};
  program.insert(program.end(), kNameA.begin(), kNameA.end());
  program.insert(program.end(), {EFI_DEP_NOT, EFI_DEP_FALSE, EFI_DEP_OR, EFI_DEP_END});
  auto decoded = DecodeDepex(program);
  ASSERT_TRUE(decoded) << decoded.error;
  EXPECT_TRUE(*EvaluateDepex(*decoded, never));
  EXPECT_FALSE(*EvaluateDepex(*decoded, [](const kiv::Guid&) { return true; }));
}

}  // namespace
}  // namespace kiv::firmware
