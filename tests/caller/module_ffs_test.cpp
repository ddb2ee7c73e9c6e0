// The module's firmware file as the build leaves it: checked from its bytes,
// against what `mkte info` says about it, and run from where it says the
// file must be placed.
#include <algorithm>
#include <cstdio>

#include "ffs.h"
#include "module_fixture.h"
#include "tool_test_support.h"

namespace kiv::test {
namespace {

using test::Bytes;
using test::ReadAll;
using test::ToolRun;

uint32_t Get24(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }

uint8_t Sum(const Bytes& b, size_t from, size_t to) {
  uint8_t sum = 0;
  for (size_t i = from; i < to; ++i) sum = uint8_t(sum + b[i]);
  return sum;
}

ToolRun MkteInfo(const char* path) {
  return test::RunMerged(std::string(MKTE_EXE) + " info " + path);
}

// "  <label> 0x<hex>" somewhere in text: the number, or none.
std::optional<uint32_t> NumberAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  unsigned value = 0;
  if (std::sscanf(text.c_str() + at + label.size(), " 0x%X", &value) != 1) return std::nullopt;
  return value;
}

// The offset and size on the section line "  NAME  0x... 0x..." of `mkte info`.
std::optional<std::pair<uint32_t, uint32_t>> SectionLine(const std::string& text,
                                                         const std::string& name) {
  size_t at = text.find("\n  " + name + " ");
  if (at == std::string::npos) return std::nullopt;
  unsigned offset = 0, size = 0;
  if (std::sscanf(text.c_str() + at + 3 + name.size(), " 0x%X 0x%X", &offset, &size) != 2)
    return std::nullopt;
  return std::pair{offset, size};
}

class ShippedFfsFile : public ::testing::Test {
 protected:
  Bytes file = ReadAll(KIV_FFS_PATH);
  Bytes te = ReadAll(KIV_TE_PATH);
};

TEST_F(ShippedFfsFile, HasAValidHeaderBothChecksumsAndTheTeImage) {
  ASSERT_GE(file.size(), 36u);
  Guid name;
  std::copy_n(file.begin(), 16, name.begin());
  EXPECT_EQ(FormatGuid(name), KIV_FFS_GUID);
  EXPECT_EQ(file[18], 0x06);  // PEIM
  EXPECT_EQ(file[19] & 0x40, 0x40);
  EXPECT_EQ(Get24(file, 20), file.size());
  EXPECT_EQ(file[23], 0xF8);
  Bytes header(file.begin(), file.begin() + 24);
  header[17] = header[23] = 0;
  EXPECT_EQ(Sum(header, 0, 24), 0);
  EXPECT_EQ(uint8_t(Sum(file, 24, file.size()) + file[17]), 0);

  auto info = kiv::firmware::ParseFile(file);
  ASSERT_TRUE(info) << info.error;
  EXPECT_TRUE(info.value->Sound()) << info.value->Faults();
  EXPECT_EQ(info.value->depex, "TRUE END");
  ASSERT_TRUE(info.value->te_offset);
  Bytes inside(file.begin() + *info.value->te_offset, file.end());
  EXPECT_EQ(inside, te);
}

TEST_F(ShippedFfsFile, InfoShowsEachSectionWhereItLies) {
  ToolRun run = MkteInfo(KIV_FFS_PATH);
  ASSERT_EQ(run.status, 0) << run.out;
  struct Expected {
    const char* name;
    uint8_t type;
    uint32_t size;
  };
  uint32_t previous_end = 24;
  for (const Expected& e : {Expected{"PEI_DEPEX", 0x1B, 6},
                            Expected{"TE", 0x12, uint32_t(te.size() + 4)}}) {
    SCOPED_TRACE(e.name);
    auto line = SectionLine(run.out, e.name);
    ASSERT_TRUE(line) << run.out;
    auto [offset, size] = *line;
    // The section header at that offset says the same, 4-byte aligned, after
    // the previous one.
    EXPECT_EQ(offset % 4, 0u);
    EXPECT_GE(offset, previous_end);
    ASSERT_LE(offset + 4, file.size());
    EXPECT_EQ(Get24(file, offset), size);
    EXPECT_EQ(size, e.size);
    EXPECT_EQ(file[offset + 3], e.type);
    previous_end = offset + size;
  }
  EXPECT_EQ(previous_end, file.size());
}

TEST_F(ShippedFfsFile, RunsInPlaceWhenPlacedWhereInfoSays) {
  ToolRun run = MkteInfo(KIV_FFS_PATH);
  ASSERT_EQ(run.status, 0) << run.out;
  auto place = NumberAfter(run.out, "Place the file at");
  ASSERT_TRUE(place) << run.out;
  // The TE header sits right after the TE section's header.
  auto te_section = SectionLine(run.out, "TE");
  ASSERT_TRUE(te_section) << run.out;
  uint32_t te_offset = te_section->first + 4;
  EXPECT_EQ(uint64_t(*place) + te_offset, uint64_t(KIV_XIP_ADDRESS));

  // The TE image taken out of the file maps at that address and starts.
  auto sim = Simulator::Create(Bytes(file.begin() + te_offset, file.end()));
  ASSERT_TRUE(sim) << sim.error;
  EXPECT_EQ((*sim.value)->ImageAddress(), *place + te_offset);
  CallResult r = (*sim.value)->Dispatch();
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, kSuccess);
  EXPECT_TRUE((*sim.value)->LocatePpi(guids::kVarServicePpi));
}

}  // namespace
}  // namespace kiv::test
