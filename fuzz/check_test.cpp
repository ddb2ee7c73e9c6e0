// The fuzzer's check in the ordinary build: every committed seed and
// regression input passes every oracle, the input format reads back what it
// writes, and each oracle answers when a run is broken on purpose.
#include "check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "breakages.h"
#include "image_blocks.h"
#include "materialize.h"
#include "simulator.h"
#include "scenario.h"
#include "store_image.h"

namespace kiv::fuzz {
namespace {

namespace fs = std::filesystem;

// The committed inputs, each named from the repository's root
// ("fuzz/corpus/NAME.bin"), as test parameters and in every message.
std::vector<std::string> Inputs() {
  std::vector<std::string> files;
  for (const char* dir : {"corpus", "regressions"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(KIV_FUZZ_DIR) / dir, ec))
      if (e.is_regular_file() && e.path().extension() == ".bin")
        files.push_back((fs::path("fuzz") / dir / e.path().filename()).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

Bytes ReadFile(const std::string& input) {
  std::ifstream in(fs::path(KIV_FUZZ_DIR).parent_path() / input, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

class CommittedInput : public ::testing::TestWithParam<std::string> {};

TEST_P(CommittedInput, RunsToTheEndAndPassesEveryOracle) {
  const Bytes bytes = ReadFile(GetParam());
  ASSERT_FALSE(bytes.empty()) << GetParam();
  const RunReport r = RunOneInput(bytes);
  EXPECT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.stopped, "") << "a committed input should be well-formed";
  EXPECT_GT(r.calls, 0u);
}

TEST_P(CommittedInput, DecodesToWhatItsEncodingDecodesTo) {
  const Scenario s = Decode(ReadFile(GetParam()));
  EXPECT_TRUE(Decode(Encode(s)) == s);
}

INSTANTIATE_TEST_SUITE_P(Files, CommittedInput, ::testing::ValuesIn(Inputs()),
                         [](const auto& info) {
                           const fs::path input = info.param;
                           std::string name = input.parent_path().filename().string() + "_" +
                                              input.stem().string();
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Mutated inputs are arbitrary bytes: the writer must read back as the
// reader normalised them, or seeds written by the generator would not be
// what they claim.
TEST(InputFormat, ReadsBackWhatItWritesForArbitraryBytes) {
  std::mt19937 gen(7);
  for (int i = 0; i < 300; ++i) {
    Bytes bytes(gen() % 400);
    for (auto& b : bytes) b = uint8_t(gen());
    const Scenario s = Decode(bytes);
    ASSERT_TRUE(Decode(Encode(s)) == s) << "input " << i;
  }
}

// A copy takes the name and GUID of the record its distance names, counted
// among the described records only (the numbered bulk records come first),
// and keeps its own data.
TEST(InputFormat, CopiesTakeTheNameAndGuidOfTheRecordBeforeThem) {
  StorePlan plan;
  plan.bulk = 100;
  plan.records.resize(4);
  plan.records[0].name = {4, {}};  // "Lang"
  plan.records[0].guid = {1, {}};
  plan.records[1].name = {2, {}};  // "B"
  plan.records[2].copy_of = 1;     // right after "B"
  plan.records[3].copy_of = 3;     // "Lang", further on
  plan.records[3].data_length = 3;
  Scenario s;
  s.flash.resize(1);
  s.flash[0].store = plan;
  const Scenario back = Decode(Encode(s));
  ASSERT_TRUE(back == s);
  const auto descs = RecordDescs(back.flash[0].store);
  ASSERT_EQ(descs.size(), 104u);
  EXPECT_EQ(descs[102].name, u"B");
  EXPECT_EQ(descs[102].guid, GuidPool()[0]);
  EXPECT_EQ(descs[103].name, u"Lang");
  EXPECT_EQ(descs[103].guid, GuidPool()[1]);
  EXPECT_EQ(descs[103].data.size(), 3u);
}

// ---------------------------------------------------------------------------
// Each oracle, shown to answer: a run of two reads of a flash variable, a
// write and an enumeration, broken after the first call where the row can
// be applied.

Bytes ReadsWriteAndEnumeration() {
  Scenario s;
  FlashPlan f;
  RecordPlan r;
  r.name = {4, {}};  // "Lang"
  r.data_length = 4;
  f.store.records = {r};
  s.flash = {f};
  s.primary.kind = 1;
  s.primary.entries = {EntryPlan{}};
  GetStep get;
  get.name = r.name;
  get.size = {0, 16};
  SetStep set;
  set.name = {1, {}};
  set.data_value = 4;
  s.steps = {get, get, set, EnumerateStep{}};
  return Encode(s);
}

class BrokenRun : public ::testing::TestWithParam<agreement::Breakage> {};

TEST_P(BrokenRun, FailsWithItsOracle) {
  CheckHooks hooks;
  hooks.after_call = agreement::BreakOnce(GetParam());
  const RunReport r = RunOneInput(ReadsWriteAndEnumeration(), hooks);
  ASSERT_TRUE(r.failure) << "no oracle answered";
  EXPECT_NE(r.failure->find(std::string(": ") + GetParam().oracle), std::string::npos)
      << *r.failure;
}

INSTANTIATE_TEST_SUITE_P(Oracles, BrokenRun, ::testing::ValuesIn(agreement::Breakages()),
                         [](const auto& info) {
                           std::string name = info.param.oracle;
                           name = name.substr(0, name.find(':'));
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name + "_" + std::to_string(info.index);
                         });

// A guest read that crosses a page boundary reaches the simulator's hooks as
// the read and the two aligned reads it is carried out with; only the first
// is the guest's, so a read of the bytes right at a flash area's start or at
// a buffer's start must not count as reaching before them.
TEST(SimulatorReads, CountAReadAcrossAPageOnceAtItsOwnAddress) {
  auto machine = simulator::Machine::Create();
  ASSERT_TRUE(machine) << machine.error;
  simulator::Machine& m = **machine.value;
  constexpr uint32_t kArea = 0x00400FFF, kCode = 0x00500000;
  ASSERT_TRUE(m.Map({"flash area", simulator::RegionKind::kFlash, kArea, 8, simulator::kPermRead, true}));
  ASSERT_TRUE(m.Map(
      {"code", simulator::RegionKind::kImage, kCode, 0x1000, simulator::kPermRead | simulator::kPermExec}));
  auto read_at = [&](uint32_t address) {
    const uint8_t code[] = {0xA1,
                            uint8_t(address),
                            uint8_t(address >> 8),
                            uint8_t(address >> 16),
                            uint8_t(address >> 24),
                            0xC3};  // mov eax, [address]; ret
    EXPECT_TRUE(m.Write(kCode, code, sizeof code));
    return m.Call(kCode, {});
  };
  m.SetAccessPolicy(simulator::AccessPolicy{{{kArea, 8}}, {}});
  const auto at_start = read_at(kArea);
  EXPECT_TRUE(at_start.ok()) << at_start.fault->ToString();
  EXPECT_EQ(m.TracedReads(), (std::vector<simulator::TracedRead>{{kArea, 4}}));
  const auto before = read_at(kArea - 1);
  ASSERT_FALSE(before.ok());
  EXPECT_NE(before.fault->what.find("before flash area"), std::string::npos) << before.fault->what;
}

// The costliest calls the input format allows: no index cache HOB, so each
// lookup rediscovers; a 64 KiB primary store whose CRC fails, and a 64 KiB
// fallback store of 1926 minimal records to walk. They stay well within the
// budget, so the budget oracle only fires on a loop or a much slower image.
TEST(InstructionBudget, LeavesRoomAboveTheCostliestCalls) {
  Bytes records(store::kStoreHeaderBytes, 0);  // the header, sealed by the decoder
  const Guid guid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes record = store::EncodeLiveRecord(store::NameBytes(u""), guid, 7, {});  // 34 bytes
  while (records.size() + record.size() <= kMaxFlashBytes - store::kStoreHeaderBytes)
    records.insert(records.end(), record.begin(), record.end());
  FlashPlan good;
  good.content = 2;
  good.raw = records;
  FlashPlan bad;
  bad.content = 1;
  bad.raw = records;
  VAR_STORE_HEADER header = store::NewStoreHeader(uint32_t(records.size() - store::kStoreHeaderBytes));
  header.Crc32 = 0x04030201;  // a CRC that fails
  store::WriteStoreHeader(bad.raw, header);
  Scenario s;
  s.platform = 4 << Scenario::kCacheFailShift;
  s.flash = {bad, good};
  s.primary = {1, {}, {EntryPlan{}}};
  s.fallback = {1, {}, {EntryPlan{1, 0, 0, 0}}};
  GetStep get;
  get.size = {0, 16};
  SetStep set;
  set.data_value = 4;
  s.steps = {get, set};
  const RunReport r = RunOneInput(Encode(s));
  EXPECT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.calls, 2u);
  EXPECT_GT(r.most_instructions, 1'000'000u) << "not the costliest case any more";
  EXPECT_LT(r.most_instructions, agreement::kCallBudget / 2);
}

// Whole enumerations of a 163-record store with no index cache to be had:
// each call checks the 64 KiB store's CRC-32 again. Together they stop at
// the input's limit, cut short without a verdict on their end, so that the
// input ends in about a second instead of ten.
TEST(InstructionBudget, CutsTheEnumerationsOfAnInputShort) {
  Scenario s;
  s.platform = 4 << Scenario::kCacheFailShift;
  FlashPlan f;
  f.store.bulk = 163;
  f.store.size_mode = 2;
  f.store.size_value = kMaxFlashBytes - store::kStoreHeaderBytes;
  s.flash = {f};
  s.primary = {1, {}, {EntryPlan{}}};
  GetStep get;
  get.size = {0, 16};
  s.steps = {EnumerateStep{}, EnumerateStep{}, get};
  const RunReport r = RunOneInput(Encode(s));
  EXPECT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.stopped, "");
  EXPECT_GT(r.instructions, kEnumerationInstructions) << "no longer reaches the limit";
  EXPECT_LT(r.instructions, kEnumerationInstructions + 2 * agreement::kCallBudget);
  EXPECT_LT(r.calls, 2 * 164u);
}

TEST(ImageBlocks, StartAtEveryServiceAndAreCountedOnce) {
  const ImageBlocks& blocks = TheImageBlocks();
  ASSERT_EQ(blocks.error, "");
  std::string error;
  auto sim = agreement::LoadImage(&error);
  ASSERT_TRUE(sim) << error;
  for (const char* f : {"_PeimEntryPoint", "_GetVariable", "_GetNextVariableName", "_SetVariable",
                        "_LocateVariable", "_ComputeCrc32"})
    EXPECT_TRUE(std::binary_search(blocks.starts.begin(), blocks.starts.end(), *sim->Symbol(f)))
        << f;
  // The constants share the code's section; none of their bytes is a block.
  const uint32_t table = *sim->Symbol("_mCrc32Table");
  EXPECT_EQ(std::lower_bound(blocks.starts.begin(), blocks.starts.end(), table),
            std::lower_bound(blocks.starts.begin(), blocks.starts.end(), table + 1024));
  BlockCoverage coverage(blocks.starts);
  const uint32_t entry = *sim->Symbol("_GetVariable");
  coverage.Enter(entry, 1);
  coverage.Enter(entry, 1);
  EXPECT_EQ(coverage.Covered(), 1u);
  EXPECT_EQ(coverage.Uncovered().size(), blocks.starts.size() - 1);
}

}  // namespace
}  // namespace kiv::fuzz
