#include "te_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace kiv::firmware {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
uint16_t Get16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
void Set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The flash address the crafted images are converted for, and the base that
// makes them run there: their section table lies at 0x170, as lld-link's does.
constexpr uint64_t kAddress = 0xFFF80000;
constexpr uint32_t kRunBase = 0xFFF7FEB8;  // kAddress + 40 - 0x170

constexpr uint32_t kCode = 0x60000020, kRdata = 0x40000040, kReloc = 0x42000040;

struct CraftedSection {
  std::string name;
  uint32_t rva = 0;
  Bytes data;
  uint32_t characteristics = kRdata;
  std::optional<uint32_t> raw_offset = {};    // default: rva
  std::optional<uint32_t> virtual_size = {};  // default: data.size()
};

// Writes PE32 files laid out the way lld-link lays them out, with any field
// open to change so that each fault can be made on its own.
struct PeBuilder {
  uint32_t lfanew = 0x78;
  uint16_t machine = 0x14C;
  uint16_t magic = 0x10B;
  uint16_t characteristics = 0x0102;
  uint16_t subsystem = 11;
  uint32_t image_base = kRunBase;
  uint32_t entry = 0x220;
  std::array<std::pair<uint32_t, uint32_t>, 16> dirs{};
  std::vector<CraftedSection> sections;

  static constexpr uint16_t kOptSize = 96 + 16 * 8;

  uint32_t SectionTable() const { return lfanew + 24 + kOptSize; }

  Bytes Build() const {
    size_t size = SectionTable() + 40 * sections.size();
    for (const auto& s : sections) size = std::max(size, s.raw_offset.value_or(s.rva) + s.data.size());
    Bytes b(size);
    for (const auto& s : sections)
      std::copy(s.data.begin(), s.data.end(), b.begin() + s.raw_offset.value_or(s.rva));
    b[0] = 'M', b[1] = 'Z';
    Set32(b, 0x3C, lfanew);
    b[lfanew] = 'P', b[lfanew + 1] = 'E';
    size_t coff = lfanew + 4, opt = coff + 20;
    Set16(b, coff, machine);
    Set16(b, coff + 2, uint16_t(sections.size()));
    Set16(b, coff + 16, kOptSize);
    Set16(b, coff + 18, characteristics);
    Set16(b, opt, magic);
    Set32(b, opt + 16, entry);
    Set32(b, opt + 20, 0x220);  // BaseOfCode
    Set32(b, opt + 28, image_base);
    Set32(b, opt + 32, 32);  // SectionAlignment
    Set32(b, opt + 36, 32);  // FileAlignment
    Set16(b, opt + 68, subsystem);
    Set32(b, opt + 92, 16);
    for (size_t i = 0; i < dirs.size(); ++i) {
      Set32(b, opt + 96 + 8 * i, dirs[i].first);
      Set32(b, opt + 100 + 8 * i, dirs[i].second);
    }
    for (size_t i = 0; i < sections.size(); ++i) {
      const CraftedSection& s = sections[i];
      size_t h = SectionTable() + 40 * i;
      std::copy_n(s.name.begin(), std::min<size_t>(8, s.name.size()), b.begin() + h);
      Set32(b, h + 8, s.virtual_size.value_or(uint32_t(s.data.size())));
      Set32(b, h + 12, s.rva);
      Set32(b, h + 16, uint32_t(s.data.size()));
      Set32(b, h + 20, s.raw_offset.value_or(s.rva));
      Set32(b, h + 36, s.characteristics);
    }
    return b;
  }
};

Bytes RelocBlock(uint32_t page, std::vector<uint16_t> entries) {
  Bytes b(8);
  Set32(b, 0, page);
  Set32(b, 4, uint32_t(8 + 2 * entries.size()));
  for (uint16_t e : entries) b.push_back(uint8_t(e)), b.push_back(uint8_t(e >> 8));
  return b;
}

// Relocation sites of the linked image, and the value each holds.
constexpr uint32_t kSiteInCode = 0x22A, kSiteInData = 0x248, kSiteNearWrap = 0x24C;
constexpr uint32_t kValueNearWrap = 0xFFFFFFF0;

// The state every crafted case starts from: .text, .rdata and a discardable
// .reloc last, linked at the base that runs at kAddress, with three HIGHLOW
// sites (one holding a value that wraps when rebased upwards) and padding.
PeBuilder LinkedImage() {
  PeBuilder pe;
  Bytes text(32, 0xCC), rdata(32, 0);
  Set32(text, kSiteInCode - 0x220, kRunBase + 0x240);
  Set32(rdata, kSiteInData - 0x240, kRunBase + 0x240);
  Set32(rdata, kSiteNearWrap - 0x240, kValueNearWrap);
  Bytes reloc = RelocBlock(0, {0x3000 | kSiteInCode, 0x3000 | kSiteInData,
                               0x3000 | kSiteNearWrap, 0x0000});
  uint32_t reloc_size = uint32_t(reloc.size());
  reloc.resize(32);
  pe.sections = {{".text", 0x220, text, kCode},
                 {".rdata", 0x240, rdata, kRdata},
                 {".reloc", 0x260, reloc, kReloc}};
  pe.dirs[5] = {0x260, reloc_size};
  return pe;
}

// The same image linked without relocations (/fixed).
PeBuilder FixedImage() {
  PeBuilder pe = LinkedImage();
  pe.sections.pop_back();
  pe.dirs[5] = {0, 0};
  pe.characteristics |= 0x0001;  // IMAGE_FILE_RELOCS_STRIPPED
  return pe;
}

void ExpectHas(const std::string& text, const std::vector<std::string>& parts) {
  for (const auto& part : parts) EXPECT_NE(text.find(part), std::string::npos)
      << "missing \"" << part << "\" in: " << text;
}

// ---- A real lld-link output ---------------------------------------------

Bytes ReadTinyEfi() { return kiv::test::ReadAll(FIRMWARE_TINY_EFI); }

TEST(ConvertPeToTe, LldLinkOutputRunsWhereItLiesAtAnyAddress) {
  Bytes pe = ReadTinyEfi();
  ASSERT_GT(pe.size(), 0x170u) << FIRMWARE_TINY_EFI;
  uint32_t pe_entry = Get32(pe, Get32(pe, 0x3C) + 24 + 16);
  // The .reloc header is dropped with its section, so the TE header strips
  // the 0x170 bytes before lld-link's section table and that header too.
  constexpr uint32_t kStripped = 0x170 + 40;
  auto facts = InspectPe(pe);
  ASSERT_TRUE(facts) << facts.error;
  const uint64_t link_address = facts->link_te_address;
  EXPECT_EQ(link_address, Get32(pe, Get32(pe, 0x3C) + 24 + 28) + kStripped - 40);

  // At the address that needs no relocation, moved to FIRMWARE_TEST_ADDRESS, and
  // moved far down.
  for (uint64_t address : {link_address, uint64_t(FIRMWARE_TEST_ADDRESS), uint64_t(0x00100000)}) {
    SCOPED_TRACE(address);
    auto converted = ConvertPeToTe(pe, address);
    ASSERT_TRUE(converted) << converted.error;
    const Bytes& te = converted.value->te;

    // The header, read at the offsets of the TE layout.
    EXPECT_EQ(Get16(te, 0), 0x5A56);
    EXPECT_EQ(Get16(te, 2), 0x014C);
    EXPECT_EQ(te[4], 2);   // .text, .rdata; .reloc dropped
    EXPECT_EQ(te[5], 11);  // boot service driver
    EXPECT_EQ(Get16(te, 6), kStripped);
    EXPECT_EQ(Get32(te, 8), pe_entry);
    EXPECT_EQ(Get32(te, 16) | uint64_t(Get32(te, 20)) << 32, address + 40 - kStripped);
    EXPECT_EQ(Get32(te, 24), 0u);
    EXPECT_EQ(Get32(te, 28), 0u);
    // Two section headers, then the PE's bytes from the end of its table of
    // three up to the end of .rdata: nothing of .reloc is left.
    const uint32_t rdata_end = Get32(pe, 0x170 + 40 + 20) + Get32(pe, 0x170 + 40 + 16);
    EXPECT_EQ(te.size(), 40 + 80 + (rdata_end - (0x170 + 120)));

    auto info = ParseTe(te);
    ASSERT_TRUE(info) << info.error;
    EXPECT_EQ(info.value->XipAddress(), address);
    ASSERT_EQ(info.value->sections.size(), 2u);
    EXPECT_EQ(info.value->sections[0].name, ".text");
    EXPECT_EQ(info.value->sections[1].name, ".rdata");

    // The marker holds its own address: where it lies in flash must be
    // exactly that address, so relocation and layout agree with FileOffset.
    const uint8_t magic[] = {'M', 'K', 'T', 'E'};
    auto it = std::search(te.begin(), te.end(), std::begin(magic), std::end(magic));
    ASSERT_NE(it, te.end());
    size_t marker = size_t(it - te.begin());
    EXPECT_EQ(Get32(te, marker + 4), address + marker);
    const ImageSection& rdata = info.value->sections[1];
    EXPECT_TRUE(info.value->FileOffset(rdata.virtual_address) <= marker &&
                marker < info.value->FileOffset(rdata.virtual_address) + rdata.raw_size);

    // At the address it was linked for, no section byte changes.
    if (address == link_address) {
      for (const ImageSection& s : info.value->sections)
        EXPECT_TRUE(std::equal(pe.begin() + s.virtual_address,
                               pe.begin() + s.virtual_address + s.raw_size,
                               te.begin() + info.value->FileOffset(s.virtual_address)))
            << s.name;
    }
  }
}

// ---- Relocation ---------------------------------------------------------

TEST(ConvertPeToTe, RebasingPatchesExactlyTheHighLowSites) {
  Bytes pe = LinkedImage().Build();
  // The TE header strips the 0x170 bytes before the section table and the
  // dropped .reloc header; at this address the image needs no relocation.
  constexpr uint32_t kStripped = 0x170 + 40;
  constexpr uint64_t kLinkAddress = kRunBase + kStripped - 40;
  // Up, down, and up by just enough to wrap kValueNearWrap past 2^32, which
  // must come out modulo 2^32 as a 32-bit loader would do it.
  for (int64_t delta : {0x1000ll, -0x20000ll, 0x20ll}) {
    SCOPED_TRACE(delta);
    auto converted = ConvertPeToTe(pe, kLinkAddress + delta);
    ASSERT_TRUE(converted) << converted.error;
    const Bytes& te = converted.value->te;
    // The two kept section headers, then the PE from the end of its table:
    // PE offset o (== RVA) lies at TE offset o - kStripped + 40.
    Bytes expected(pe.begin() + 0x170, pe.begin() + 0x170 + 80);
    expected.insert(expected.end(), pe.begin() + 0x170 + 120, pe.begin() + 0x260);
    for (uint32_t site : {kSiteInCode, kSiteInData, kSiteNearWrap})
      Set32(expected, site - kStripped, Get32(pe, site) + uint32_t(delta));
    ASSERT_EQ(te.size(), 40 + expected.size());
    EXPECT_EQ(Bytes(te.begin() + 40, te.end()), expected);
    EXPECT_EQ(Get16(te, 6), kStripped);
  }
}

TEST(ConvertPeToTe, ImageWithoutRelocationsConvertsAtItsLinkedAddress) {
  auto converted = ConvertPeToTe(FixedImage().Build(), kAddress);
  ASSERT_TRUE(converted) << converted.error;
  EXPECT_EQ(converted.value->info.sections.size(), 2u);
  EXPECT_EQ(converted.value->info.image_base, kRunBase);
  ExpectHas(converted.value->summary, {".text", ".rdata", "0xFFF80000"});
}

// An image linked to move that holds no absolute address has no relocation
// section: it moves with nothing to apply, as far as its alignment allows,
// and nothing but ImageBase changes.
TEST(ConvertPeToTe, ImageWithNothingToRelocateMovesUnchanged) {
  PeBuilder p = FixedImage();
  p.characteristics &= ~0x0001;  // not IMAGE_FILE_RELOCS_STRIPPED
  const Bytes pe = p.Build();
  auto facts = InspectPe(pe);
  ASSERT_TRUE(facts) << facts.error;
  EXPECT_TRUE(facts->relocatable);
  EXPECT_EQ(facts->alignment, 8u);  // that of kRunBase
  auto at_link = ConvertPeToTe(pe, kAddress);
  ASSERT_TRUE(at_link) << at_link.error;
  for (int64_t delta : {0x1000ll, -0x20000ll, 8ll}) {
    SCOPED_TRACE(delta);
    auto moved = ConvertPeToTe(pe, kAddress + delta);
    ASSERT_TRUE(moved) << moved.error;
    EXPECT_EQ(moved->info.image_base, kRunBase + delta);
    Bytes rest = moved->te;
    std::copy(at_link->te.begin() + 16, at_link->te.begin() + 24, rest.begin() + 16);
    EXPECT_EQ(rest, at_link->te) << "a byte changed outside ImageBase";
    ExpectHas(moved->summary, {"none in the image, which holds no absolute address: moved by"});
  }
  auto misaligned = ConvertPeToTe(pe, kAddress + 4);
  ASSERT_FALSE(misaligned);
  EXPECT_NE(misaligned.error.find("not a multiple of 0x8"), std::string::npos) << misaligned.error;
}

// The build links such an image once more at the base mkte names for it, so
// that its TE image runs where it was built for, as every other image does.
TEST(ConvertPeToTe, BuiltImageWithNothingToRelocateRunsAtItsAddress) {
  const Bytes pe = kiv::test::ReadAll(FIRMWARE_PLAIN_EFI);
  auto facts = InspectPe(pe);
  ASSERT_TRUE(facts) << FIRMWARE_PLAIN_EFI << ": " << facts.error;
  EXPECT_TRUE(facts->relocatable);
  EXPECT_EQ(facts->stripped_size, 0x170u) << "no .reloc header to drop";
  EXPECT_EQ(facts->link_te_address, uint64_t(FIRMWARE_TEST_ADDRESS));
  auto base = LinkBaseFor(*facts, FIRMWARE_TEST_ADDRESS);
  ASSERT_TRUE(base) << base.error;
  EXPECT_EQ(*base, facts->image_base);
  auto converted = ConvertPeToTe(pe, FIRMWARE_TEST_ADDRESS);
  ASSERT_TRUE(converted) << converted.error;
  ExpectHas(converted->summary, {"linked at its run address"});
}

// ---- The rebasing test module (testdata/reloc.cpp) -------------------------

// The HIGHLOW sites of a PE's base relocation directory, read the plain way:
// blocks of page RVA, block size and 16-bit entries.
std::vector<uint32_t> HighLowSites(const Bytes& pe) {
  uint32_t opt = Get32(pe, 0x3C) + 24;
  uint32_t dir = Get32(pe, opt + 96 + 5 * 8), size = Get32(pe, opt + 96 + 5 * 8 + 4);
  std::vector<uint32_t> sites;
  for (uint32_t block = dir; block < dir + size; block += Get32(pe, block + 4))
    for (uint32_t e = block + 8; e < block + Get32(pe, block + 4); e += 2)
      if (Get16(pe, e) >> 12 == 3) sites.push_back(Get32(pe, block) + (Get16(pe, e) & 0xFFF));
  return sites;
}

TEST(RebaseLinkedImage, EachRelocationSiteMovesByTheDeltaAndNothingElseChanges) {
  Bytes pe = kiv::test::ReadAll(FIRMWARE_RELOC_EFI);
  auto facts = InspectPe(pe);
  ASSERT_TRUE(facts) << FIRMWARE_RELOC_EFI << ": " << facts.error;
  EXPECT_TRUE(facts->relocatable);
  EXPECT_EQ(facts->alignment, 32u);
  EXPECT_EQ(facts->link_te_address, uint64_t(FIRMWARE_RELOC_BASE) + facts->stripped_size - 40);
  auto at_link = ConvertPeToTe(pe, facts->link_te_address);
  ASSERT_TRUE(at_link) << at_link.error;
  const Bytes& base = at_link->te;
  std::vector<uint32_t> sites = HighLowSites(pe);
  ASSERT_GE(sites.size(), 6u);
  ASSERT_GE(sites.back(), 0x1000u) << "the relocations should fill more than one block";

  // The highest address (32-byte aligned ImageBase) at which the image still
  // ends by 4 GiB, and two ordinary ones.
  const uint64_t top = ((uint64_t(1) << 32) - base.size() + 40 - facts->stripped_size) / 32 * 32 +
                       facts->stripped_size - 40;
  for (uint64_t address : {uint64_t(0xFFF80010), uint64_t(0x00200010), top}) {
    SCOPED_TRACE(address);
    auto rebased = ConvertPeToTe(pe, address);
    ASSERT_TRUE(rebased) << rebased.error;
    const Bytes& te = rebased->te;
    ASSERT_EQ(te.size(), base.size());
    uint64_t image_base = Get32(te, 16) | uint64_t(Get32(te, 20)) << 32;
    EXPECT_EQ(image_base + Get16(te, 6) - 40, address);
    EXPECT_EQ(rebased->info.XipAddress(), address);
    EXPECT_EQ(Get32(te, 24), 0u);  // no relocation directory left
    EXPECT_EQ(Get32(te, 28), 0u);

    const uint32_t delta = uint32_t(address - facts->link_te_address);
    Bytes rest = te;
    for (uint32_t site : sites) {
      size_t at = site - facts->stripped_size + 40;
      EXPECT_EQ(uint32_t(Get32(te, at) - Get32(base, at)), delta) << "site RVA " << site;
      Set32(rest, at, Get32(base, at));
    }
    std::copy(base.begin() + 16, base.begin() + 24, rest.begin() + 16);  // ImageBase
    EXPECT_EQ(rest, base) << "a byte changed outside the relocation sites";
  }
  auto past = ConvertPeToTe(pe, top + 32);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error.find("past the end of the 32-bit address space"), std::string::npos)
      << past.error;
}

// Linked with relocations, the image carries a .reloc header that the TE
// leaves out: it must come out 40 bytes smaller than the same code linked
// /fixed, whose table keeps room for that header.
TEST(RebaseLinkedImage, TeIsFortyBytesSmallerThanTheFixedLink) {
  auto fixed = ConvertPeToTe(kiv::test::ReadAll(FIRMWARE_FIXED_EFI), FIRMWARE_FIXED_ADDRESS);
  ASSERT_TRUE(fixed) << fixed.error;
  auto rebased = ConvertPeToTe(kiv::test::ReadAll(FIRMWARE_RELOC_EFI), 0xFFF80010);
  ASSERT_TRUE(rebased) << rebased.error;
  EXPECT_EQ(rebased->te.size() + 40, fixed->te.size());
}

TEST(RebaseLinkedImage, RefusesAnAddressThatLosesTheSectionAlignment) {
  Bytes pe = kiv::test::ReadAll(FIRMWARE_RELOC_EFI);
  for (uint64_t off : {0, 8, 16, 24, 32}) {
    uint64_t address = 0xFFF80010 + off;
    auto converted = ConvertPeToTe(pe, address);
    EXPECT_EQ(bool(converted), off % 32 == 0) << address;
    if (!converted) {
      EXPECT_NE(converted.error.find("not a multiple of 0x20 (the image's section alignment)"),
                std::string::npos)
          << converted.error;
    }
  }
}

// ---- Refusals -----------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::function<Bytes()> make;
  std::vector<std::string> expected;  // parts of the message: the fault and where
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, IsRefusedWithAMessageNamingTheFault) {
  auto converted = ConvertPeToTe(GetParam().make(), kAddress);
  ASSERT_FALSE(converted);
  ExpectHas(converted.error, GetParam().expected);
}

// Builds LinkedImage() after `change`.
std::function<Bytes()> With(std::function<void(PeBuilder&)> change) {
  return [change] {
    PeBuilder pe = LinkedImage();
    change(pe);
    return pe.Build();
  };
}
// Builds LinkedImage() and then changes its bytes.
std::function<Bytes()> WithBytes(std::function<void(Bytes&)> change) {
  return [change] {
    Bytes b = LinkedImage().Build();
    change(b);
    return b;
  };
}

PeBuilder ManySections(size_t n) {
  PeBuilder pe = FixedImage();
  pe.sections.clear();
  uint32_t rva = pe.SectionTable() + uint32_t(40 * n);
  pe.entry = rva;
  for (size_t i = 0; i < n; ++i, rva += 32) pe.sections.push_back({".s", rva, Bytes(32), kCode});
  return pe;
}

INSTANTIATE_TEST_SUITE_P(
    ConvertPeToTe, Refusal,
    testing::Values(
        RefusalCase{"NotMz", WithBytes([](Bytes& b) { b[0] = 'X'; }), {"MZ", "offset 0"}},
        RefusalCase{"LfanewOutOfRange", WithBytes([](Bytes& b) { Set32(b, 0x3C, 0x10000); }),
                    {"e_lfanew", "0x3C", "0x10000"}},
        RefusalCase{"NoPeSignature", WithBytes([](Bytes& b) { b[0x79] = 'X'; }),
                    {"PE\\0\\0", "0x78"}},
        RefusalCase{"Pe32Plus", With([](PeBuilder& p) { p.magic = 0x20B; }),
                    {"Magic 0x20B", "0x90", "PE32+"}},
        RefusalCase{"WrongMachine", With([](PeBuilder& p) { p.machine = 0x8664; }),
                    {"Machine 0x8664", "0x7C"}},
        RefusalCase{"TruncatedOptionalHeader", WithBytes([](Bytes& b) { b.resize(0x100); }),
                    {"truncated", "optional header", "0x90"}},
        RefusalCase{"TruncatedSectionTable", WithBytes([](Bytes& b) { b.resize(0x1A0); }),
                    {"truncated", "section table", "0x170"}},
        RefusalCase{"TruncatedSectionData", WithBytes([](Bytes& b) { b.resize(0x250); }),
                    {"section .rdata", "0x198", "past the end"}},
        RefusalCase{"ImportDirectory", With([](PeBuilder& p) { p.dirs[1] = {0x240, 0x14}; }),
                    {"import directory", "DataDirectory[1]", "0x240"}},
        RefusalCase{"WritableData", With([](PeBuilder& p) {
                      p.sections[1].name = ".data";
                      p.sections[1].characteristics = 0xC0000040;
                    }),
                    {"section .data", "0x198", "IMAGE_SCN_MEM_WRITE"}},
        RefusalCase{"UninitialisedData", With([](PeBuilder& p) {
                      p.sections[1].name = ".bss";
                      p.sections[1].characteristics = 0x40000080;
                    }),
                    {"section .bss", "0x198", "IMAGE_SCN_CNT_UNINITIALIZED_DATA"}},
        RefusalCase{"StrippedAndLinkedElsewhere",
                    [] {
                      PeBuilder p = FixedImage();
                      p.image_base += 0x1000;
                      return p.Build();
                    },
                    {"would need relocation to run at 0xFFF7FEB8", "IMAGE_FILE_RELOCS_STRIPPED"}},
        RefusalCase{"UnsupportedRelocationType", With([](PeBuilder& p) {
                      Set16(p.sections[2].data, 8, 0xA000 | kSiteInCode);  // DIR64
                    }),
                    {"relocation type 10", "RVA 0x268", "0x22A"}},
        RefusalCase{"RelocationSiteOutsideSections", With([](PeBuilder& p) {
                      Set16(p.sections[2].data, 10, 0x3100);
                    }),
                    {"outside", "RVA 0x26A", "site RVA 0x100"}},
        RefusalCase{"RelocationBlockOverrunsDirectory", With([](PeBuilder& p) {
                      Set32(p.sections[2].data, 4, 0x40);
                    }),
                    {"block at RVA 0x260", "SizeOfBlock 0x40"}},
        RefusalCase{"RelocSectionNotDiscardable", With([](PeBuilder& p) {
                      p.sections[2].characteristics = kRdata;
                    }),
                    {"section .reloc", "0x1C0", "not discardable"}},
        RefusalCase{"RelocSectionNotLast", With([](PeBuilder& p) {
                      p.sections.push_back({".rdata2", 0x280, Bytes(32), kRdata});
                    }),
                    {"section .reloc", "0x1C0", "not the last"}},
        RefusalCase{"SectionCountDoesNotFit", [] { return ManySections(300).Build(); },
                    {"NumberOfSections 300"}},
        RefusalCase{"SubsystemDoesNotFit", With([](PeBuilder& p) { p.subsystem = 300; }),
                    {"Subsystem 300"}},
        RefusalCase{"StrippedSizeDoesNotFit", With([](PeBuilder& p) { p.lfanew = 0xFF10; }),
                    {"StrippedSize", "0x10008"}},
        RefusalCase{"FileOffsetIsNotRva", With([](PeBuilder& p) {
                      p.sections[1].raw_offset = 0x280;
                    }),
                    {"section .rdata", "0x198", "PointerToRawData 0x280", "VirtualAddress 0x240"}},
        RefusalCase{"SectionNeedsZeroFill", With([](PeBuilder& p) {
                      p.sections[1].virtual_size = 0x40;
                    }),
                    {"section .rdata", "VirtualSize 0x40", "SizeOfRawData 0x20"}},
        RefusalCase{"EntryPointOutsideSections", With([](PeBuilder& p) { p.entry = 0x10; }),
                    {"AddressOfEntryPoint 0x10"}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(ConvertPeToTe, ExactlyTheLargestSectionCountFits) {
  auto converted = ConvertPeToTe(ManySections(255).Build(), kAddress);
  ASSERT_TRUE(converted) << converted.error;
  EXPECT_EQ(converted.value->info.sections.size(), 255u);
  EXPECT_FALSE(ConvertPeToTe(ManySections(256).Build(), kAddress));
}

// ---- Damaged input ------------------------------------------------------

TEST(ParseTe, RefusesDamagedHeaderAndSectionTable) {
  auto good = ConvertPeToTe(LinkedImage().Build(), kAddress);
  ASSERT_TRUE(good);
  struct Damage {
    std::function<void(Bytes&)> apply;
    std::vector<std::string> expected;
  };
  // Section headers start at TE offset 40; .rdata's is the second.
  std::vector<Damage> cases = {
      {[](Bytes& b) { b[0] = 'X'; }, {"Signature", "offset 0"}},
      {[](Bytes& b) { Set16(b, 2, 0x8664); }, {"Machine 0x8664", "offset 2"}},
      {[](Bytes& b) { b[4] = 200; }, {"truncated", "200 sections"}},
      {[](Bytes& b) { Set32(b, 80 + 16, 0x1000); }, {"section .rdata", "0x50", "outside"}},
      {[](Bytes& b) { Set32(b, 80 + 20, 0x260); }, {"section .rdata", "PointerToRawData 0x260"}},
      {[](Bytes& b) { Set16(b, 6, 0x10); }, {"section .text", "outside"}},
      {[](Bytes& b) { Set32(b, 8, 0x1000); }, {"AddressOfEntryPoint 0x1000"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes te = good.value->te;
    cases[i].apply(te);
    auto info = ParseTe(te);
    ASSERT_FALSE(info);
    ExpectHas(info.error, cases[i].expected);
  }
}

TEST(TruncatedInput, EveryShortenedImageIsRefused) {
  Bytes pe = LinkedImage().Build();
  auto converted = ConvertPeToTe(pe, kAddress);
  ASSERT_TRUE(converted);
  const Bytes& te = converted.value->te;
  for (size_t n = 0; n < pe.size(); ++n)
    EXPECT_FALSE(ConvertPeToTe(std::span(pe).first(n), kAddress)) << n << " bytes";
  for (size_t n = 0; n < te.size(); ++n)
    EXPECT_FALSE(ParseTe(std::span(te).first(n))) << n << " bytes";
}

// The simulator loads whatever ParseTe accepts: random damage must never
// crash either function, and an accepted TE's sections must really lie
// within it.
TEST(DamagedInput, RandomByteChangesNeverEscapeTheBuffer) {
  Bytes pe = LinkedImage().Build();
  auto converted = ConvertPeToTe(pe, kAddress);
  ASSERT_TRUE(converted);
  std::mt19937 rng(1234);
  for (int round = 0; round < 4000; ++round) {
    Bytes p = pe, t = converted.value->te;
    for (int k = 0; k < 4; ++k) {
      p[rng() % p.size()] = uint8_t(rng());
      t[rng() % t.size()] = uint8_t(rng());
    }
    (void)ConvertPeToTe(p, kAddress);  // any verdict; it must only not crash
    auto info = ParseTe(t);
    if (!info) continue;
    for (const ImageSection& s : info.value->sections) {
      if (s.raw_size == 0) continue;
      uint64_t at = info.value->FileOffset(s.virtual_address);
      EXPECT_GE(at, 40u + 40u * info.value->sections.size());
      EXPECT_LE(at + s.raw_size, t.size());
    }
  }
}

}  // namespace
}  // namespace kiv::firmware
