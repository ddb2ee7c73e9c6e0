// The PEIM firmware file: its bytes as built, and reading it back with every
// fault a damaged file can carry.
#include "ffs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace kiv::firmware {
namespace {

using kiv::test::Bytes;
using kiv::test::ReadAll;

const kiv::Guid kName = kiv::GuidOf("13A120D0-22B2-4779-9329-115D03329127");

// The tiny test module as a TE image at FIRMWARE_TEST_ADDRESS.
const Bytes& TinyTe() {
  static const Bytes te = [] {
    auto converted = ConvertPeToTe(ReadAll(FIRMWARE_TINY_EFI), FIRMWARE_TEST_ADDRESS);
    if (!converted) ADD_FAILURE() << FIRMWARE_TINY_EFI << ": " << converted.error;
    return converted ? converted.value->te : Bytes{};
  }();
  return te;
}

uint8_t Sum(const Bytes& b, size_t from, size_t to) {
  uint8_t sum = 0;
  for (size_t i = from; i < to; ++i) sum = uint8_t(sum + b[i]);
  return sum;
}

uint32_t Get24(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }
void Set24(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 3; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

Bytes BuiltTiny() {
  auto built = BuildPeimFile(kName, TinyTe());
  EXPECT_TRUE(built) << built.error;
  return built ? built.value->bytes : Bytes{};
}

TEST(BuildPeimFile, LaysOutHeaderDepexNameAndTeSectionWithBothChecksums) {
  const Bytes& te = TinyTe();
  ASSERT_FALSE(te.empty());
  auto built = BuildPeimFile(kName, te);
  ASSERT_TRUE(built) << built.error;
  const Bytes& f = built.value->bytes;
  ASSERT_EQ(f.size(), 64 + te.size());

  EXPECT_TRUE(std::equal(kName.begin(), kName.end(), f.begin()));
  EXPECT_EQ(f[18], 0x06);  // PEIM
  EXPECT_EQ(f[19], 0x40);  // file checksum on
  EXPECT_EQ(Get24(f, 20), f.size());
  EXPECT_EQ(f[23], 0xF8);
  // Header: sums to zero with the file checksum and state taken as zero.
  Bytes header(f.begin(), f.begin() + 24);
  header[17] = header[23] = 0;
  EXPECT_EQ(Sum(header, 0, 24), 0);
  // Data: sums to zero with the file checksum.
  EXPECT_EQ(uint8_t(Sum(f, 24, f.size()) + f[17]), 0);

  // Depex section, zero padding to the next 4-byte boundary, the module's
  // name, then the TE section, whose image begins 8-byte aligned.
  EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 32), (Bytes{6, 0, 0, 0x1B, 0x06, 0x08, 0, 0}));
  EXPECT_EQ(Get24(f, 32), 28u);
  EXPECT_EQ(f[35], 0x15);
  EXPECT_EQ(Bytes(f.begin() + 36, f.begin() + 40), (Bytes{'V', 0, 'a', 0}));
  EXPECT_EQ(Get24(f, 60), te.size() + 4);
  EXPECT_EQ(f[63], 0x12);
  EXPECT_EQ(built.value->te_offset, 64u);
  EXPECT_TRUE(std::equal(te.begin(), te.end(), f.begin() + 64));
}

TEST(BuildPeimFile, RefusesATeImageBeyondTheThreeByteSize) {
  EXPECT_TRUE(BuildPeimFile(kName, Bytes(EFI_FFS_MAX_SIZE - 64)));
  auto too_big = BuildPeimFile(kName, Bytes(EFI_FFS_MAX_SIZE - 63));
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error.find("3-byte Size"), std::string::npos) << too_big.error;
}

TEST(PlacementAddress, PutsTheTeHeaderAtItsRunAddress) {
  EXPECT_EQ(PlacementAddress(0xFFF80000, 36), 0xFFF7FFDCu);
  EXPECT_EQ(PlacementAddress(36, 36), 0u);
  EXPECT_EQ(PlacementAddress(35, 36), std::nullopt);
}

TEST(ParseFile, ReadsBackTheBuiltFile) {
  auto info = ParseFile(BuiltTiny());
  ASSERT_TRUE(info) << info.error;
  const FileInfo& i = *info.value;
  EXPECT_EQ(i.name, kName);
  EXPECT_EQ(i.type, EFI_FV_FILETYPE_PEIM);
  EXPECT_TRUE(i.header_checksum.ok() && i.file_checksum.ok());
  ASSERT_EQ(i.sections.size(), 3u);
  EXPECT_EQ(i.sections[0].type, EFI_SECTION_PEI_DEPEX);
  EXPECT_EQ(i.sections[0].offset, 24u);
  EXPECT_EQ(i.sections[0].size, 6u);
  EXPECT_EQ(i.sections[1].type, EFI_SECTION_USER_INTERFACE);
  EXPECT_EQ(i.sections[1].offset, 32u);
  EXPECT_EQ(i.sections[2].type, EFI_SECTION_TE);
  EXPECT_EQ(i.sections[2].offset, 60u);
  EXPECT_EQ(i.depex, "TRUE END");
  EXPECT_EQ(i.te_offset, 64u);
  ASSERT_TRUE(i.te) << i.te_error;
  EXPECT_EQ(i.te->XipAddress(), uint64_t(FIRMWARE_TEST_ADDRESS));
  EXPECT_TRUE(i.Sound()) << i.Faults();
}

struct Damage {
  const char* name;
  std::function<void(Bytes&)> apply;
  // Either ParseFile refuses the file with this text, or reads it and
  // reports this fault; empty: the file is still sound.
  const char* refusal;
  const char* fault;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, IsRefusedOrReportedNamingTheFault) {
  Bytes f = BuiltTiny();
  ASSERT_FALSE(f.empty());
  GetParam().apply(f);
  auto info = ParseFile(f);
  if (*GetParam().refusal) {
    ASSERT_FALSE(info) << "accepted";
    EXPECT_NE(info.error.find(GetParam().refusal), std::string::npos) << info.error;
    return;
  }
  ASSERT_TRUE(info) << info.error;
  if (*GetParam().fault)
    EXPECT_NE(info.value->Faults().find(GetParam().fault), std::string::npos)
        << info.value->Faults();
  else
    EXPECT_TRUE(info.value->Sound()) << info.value->Faults();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile,
    ::testing::Values(
        Damage{"HeaderByte", [](Bytes& f) { f[18] = 0x07; }, "", "header checksum 0x"},
        Damage{"TeByte", [](Bytes& f) { f[100] ^= 1; }, "", "file checksum 0x"},
        Damage{"DepexByte", [](Bytes& f) { f[28] = EFI_DEP_END; }, "", "file checksum"},
        // The state changes as a volume retires the file: no checksum covers it.
        Damage{"StateMarkedForUpdate", [](Bytes& f) { f[23] = 0xF0; }, "", ""},
        Damage{"ChecksumAttributeOffWithout0xAA",
               [](Bytes& f) {
                 f[19] = 0;
                 f[16] = FileHeaderChecksum(f);
               },
               "", "should be 0xAA"},
        Damage{"ChecksumAttributeOffWith0xAA",
               [](Bytes& f) {
                 f[19] = 0;
                 Reseal(f);
               },
               "", ""},
        Damage{"TeSignature",
               [](Bytes& f) {
                 f[64] = 'X';
                 Reseal(f);
               },
               "", "TE section at offset 0x3C: Signature"},
        Damage{"NoTeSection",
               [](Bytes& f) {
                 f[63] = 0x19;  // RAW
                 Reseal(f);
               },
               "", "no TE section"},
        Damage{"ShorterThanAHeader", [](Bytes& f) { f.resize(23); }, "too short", ""},
        Damage{"CutShort", [](Bytes& f) { f.pop_back(); }, "does not match", ""},
        Damage{"SizeBelowHeader", [](Bytes& f) { Set24(f, 20, 23); }, "does not match", ""},
        Damage{"LargeFile", [](Bytes& f) { f[19] |= FFS_ATTRIB_LARGE_FILE; }, "large file", ""},
        Damage{"SectionPastTheEnd", [](Bytes& f) { Set24(f, 60, Get24(f, 60) + 1); },
               "section at offset 0x3C: Size", ""},
        Damage{"SectionBelowItsHeader", [](Bytes& f) { Set24(f, 24, 3); },
               "section at offset 0x18: Size 0x3", ""},
        Damage{"ExtendedSection", [](Bytes& f) { Set24(f, 24, 0xFFFFFF); }, "extended-size", ""},
        Damage{"SectionHeaderCutOff",
               [](Bytes& f) {
                 f.resize(f.size() + 2);  // a 2-byte tail cannot hold a section header
                 Set24(f, 20, uint32_t(f.size()));
               },
               "section header at offset", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseFile, ShowsDepexGuidOperandsAndReportsAnUnreadableDepex) {
  Bytes f = BuiltTiny();
  // A PUSH of a GUID, then END, in place of TRUE END.
  Bytes depex = {EFI_DEP_PUSH};
  depex.insert(depex.end(), kName.begin(), kName.end());
  depex.push_back(EFI_DEP_END);
  Bytes file(f.begin(), f.begin() + 24);
  file.insert(file.end(), {0, 0, 0, EFI_SECTION_PEI_DEPEX});
  Set24(file, 24, uint32_t(4 + depex.size()));
  file.insert(file.end(), depex.begin(), depex.end());
  Set24(file, 20, uint32_t(file.size()));
  auto info = ParseFile(file);
  ASSERT_TRUE(info) << info.error;
  EXPECT_EQ(info.value->depex, "PUSH 13A120D0-22B2-4779-9329-115D03329127 END");

  struct Case {
    size_t at;
    uint8_t value;
    const char* fault;
  };
  for (const Case& c : {Case{28, 0x42, "PEI_DEPEX section at offset 0x18: unknown opcode 0x42 "
                                       "at offset 0x1C"},
                        Case{28 + 17, EFI_DEP_TRUE, "no END before the end of the section"}}) {
    Bytes damaged = file;
    damaged[c.at] = c.value;
    info = ParseFile(damaged);
    ASSERT_TRUE(info) << info.error;
    EXPECT_EQ(info.value->depex, "");
    EXPECT_NE(info.value->Faults().find(c.fault), std::string::npos) << info.value->Faults();
  }
}

}  // namespace
}  // namespace kiv::firmware
