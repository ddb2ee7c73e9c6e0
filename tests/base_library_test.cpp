// The image's internal helpers that no service reaches on its own, called by
// their symbols: CRC-32, store headers, record sizes, the HOB search, HOB
// creation, the assertion channel, and the memory and string helpers. The
// link optimises the image as a whole, and gives the functions that only the
// image calls its own register convention: the first argument in ECX, the
// second in EDX, the rest on the stack.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "module_fixture.h"

namespace kiv::test {
namespace {

class BaseLibrary : public ModuleTest {
 protected:
  uint32_t Fn(const char* name) {
    auto address = sim_->Symbol(name);
    EXPECT_TRUE(address) << name << " is not in the map";
    return address.value_or(0);
  }
  uint32_t Bytes(const std::vector<uint8_t>& bytes) { return sim_->AllocBytes(bytes); }
  uint32_t Run(const char* name, std::initializer_list<uint32_t> args) {
    CallResult r = sim_->Call(Fn(name), args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.fault->ToString();
    return r.eax;
  }
  uint32_t RunWithRegisters(const char* name, uint32_t ecx, uint32_t edx,
                            std::initializer_list<uint32_t> stack_args = {}) {
    CallResult r = sim_->CallWithRegisters(Fn(name), ecx, edx, stack_args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.fault->ToString();
    return r.eax;
  }
};

TEST_F(BaseLibrary, ComputeCrc32MatchesKnownVectors) {
  struct Case {
    std::vector<uint8_t> data;
    uint32_t crc;
  };
  const std::string digits = "123456789";
  const Case cases[] = {
      {{digits.begin(), digits.end()}, 0xCBF43926},
      {std::vector<uint8_t>(KIV_HOB_VARIABLE_STORE_RECORD_BYTES, 0xFF), 0x39BB859C},
      {{0x00}, 0xD202EF8D},
  };
  for (const Case& c : cases) {
    uint32_t data = Bytes(c.data), size = uint32_t(c.data.size()), out = sim_->Alloc(4);
    EXPECT_EQ(RunWithRegisters("_Crc32Of", data, size), c.crc) << size << " bytes";
    RunWithRegisters("_ComputeCrc32", data, size, {out});
    EXPECT_EQ(sim_->ReadU32(out), c.crc) << size << " bytes, through the checked form";
  }
}

// The loop takes four bytes a round and the rest one by one: every length of
// remainder, from every alignment of the start, against the host's CRC-32
// (of no bytes: 0).
TEST_F(BaseLibrary, Crc32LoopAgreesWithTheHostForEachRemainderAndAlignment) {
  std::vector<uint8_t> pattern(16);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(0x5A ^ (i * 37));
  const uint32_t base = Bytes(pattern);
  for (uint32_t skew = 0; skew < 4; ++skew) {
    for (uint32_t size = 0; size <= 9; ++size) {
      const std::span<const uint8_t> bytes(pattern.data() + skew, size);
      EXPECT_EQ(RunWithRegisters("_Crc32Of", base + skew, size), store::Crc32(bytes))
          << size << " bytes from offset " << skew;
    }
  }
}

// The image never looks at the status, so the link drops it: what holds is
// that nothing is written.
TEST_F(BaseLibrary, ComputeCrc32RefusesEmptyRangesAndNullsWithoutWriting) {
  uint32_t data = Bytes({1, 2, 3});
  uint32_t out = sim_->Alloc(4);
  EXPECT_TRUE(sim_->WriteU32(out, 0x12345678));
  struct Case {
    uint32_t data, size, out;
  } cases[] = {{data, 0, out}, {0, 3, out}, {data, 3, 0}};
  for (const Case& c : cases) RunWithRegisters("_ComputeCrc32", c.data, c.size, {c.out});
  EXPECT_EQ(sim_->ReadU32(out), 0x12345678u);
}

TEST_F(BaseLibrary, CheckStoreHeaderGivesEachVerdict) {
  enum : uint32_t { kErased = 0, kValid = 1, kInvalid = 2 };
  auto fresh = Build({}).bytes;  // Size 1008, all 0xFF, Crc32 computed
  auto changed = fresh;
  changed[500] = 0x00;
  auto unchecked = changed;
  store::PutLe32(unchecked, offsetof(VAR_STORE_HEADER, Crc32), 0);  // Crc32 0: no checksum
  unchecked[offsetof(VAR_STORE_HEADER, State)] = 0x00;             // State is not looked at
  std::vector<uint8_t> erased(store::kStoreHeaderBytes, 0xFF);
  auto erased_formatted = erased;
  erased_formatted[offsetof(VAR_STORE_HEADER, Format)] = 0x5A;
  auto erased_other_tail = erased;
  erased_other_tail[offsetof(VAR_STORE_HEADER, Flags)] = 0x00;
  erased_other_tail[offsetof(VAR_STORE_HEADER, Crc32) + 1] = 0x12;
  auto empty_with_crc = fresh;
  store::PutLe32(empty_with_crc, offsetof(VAR_STORE_HEADER, Size), 0);  // Size 0, Crc32 still set
  auto bad_format = fresh;
  bad_format[offsetof(VAR_STORE_HEADER, Format)] = 0x5B;
  struct Case {
    const char* what;
    const std::vector<uint8_t>& header;
    uint32_t verdict;
  } cases[] = {
      {"fresh store", fresh, kValid},
      {"a changed data byte", changed, kInvalid},
      {"Crc32 0 and State 0", unchecked, kValid},
      {"all 0xFF", erased, kErased},
      {"erased but formatted", erased_formatted, kInvalid},
      {"erased, other Flags and Crc32", erased_other_tail, kErased},
      {"Size 0 with a Crc32", empty_with_crc, kInvalid},
      {"wrong format", bad_format, kInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunWithRegisters("_CheckStoreHeader", Bytes(c.header), 0), c.verdict) << c.what;
  }
}

TEST_F(BaseLibrary, RecordTotalSizeCountsTheDataCrcWordAndNeverWraps) {
  auto header = [](uint32_t attributes, uint32_t name_size, uint32_t data_size) {
    const VAR_RECORD_HEADER h{VAR_START_ID, VAR_STATE_VALID, 0, attributes, name_size,
                              data_size,    {},              0};
    std::vector<uint8_t> bytes(sizeof h);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
  };
  EXPECT_EQ(Run("_RecordTotalSize", {Bytes(header(0x80000007, 10, 4))}), 50u);
  EXPECT_EQ(Run("_RecordTotalSize", {Bytes(header(0x00000007, 10, 4))}), 46u);
  // Sizes whose sum wraps in 32 bits still count as too large.
  EXPECT_GT(Run("_RecordTotalSize", {Bytes(header(7, 0xFFFFFFF0, 0x20))}), VAR_RECORD_MAX);
  EXPECT_GT(Run("_RecordTotalSize", {Bytes(header(7, 4, 0xFFFFFFFF))}), VAR_RECORD_MAX);
}

// A HOB list of the test's own shape, written over the one the simulated
// Foundation hands out, and searched through the module's own entry to the
// search, which asks the Foundation for the list and answers a HOB's data:
// the HOB's start plus 24, or 0.
class HobSearch : public BaseLibrary {
 protected:
  void Add(uint16_t type, uint16_t length, const Guid* name = nullptr) {
    size_t at = list_.size();
    list_.resize(at + std::max<uint16_t>(length, 8), 0);
    std::memcpy(&list_[at], &type, 2);
    std::memcpy(&list_[at + 2], &length, 2);
    if (name) std::memcpy(&list_[at + 8], name->data(), 16);
  }
  uint32_t FindData(const Guid& guid) {
    EXPECT_TRUE(sim_->Write(sim_->HobListHead(), list_));
    return RunWithRegisters("_FindFirstGuidHobData", sim_->AllocGuid(guid), 0);
  }
  uint32_t DataAt(uint32_t offset) const {
    return sim_->HobListHead() + offset + store::kGuidHobDataOffset;
  }
  std::vector<uint8_t> list_;
};

TEST_F(HobSearch, StepsOverOtherHobsAndFindsTheFirstMatch) {
  Add(0x0001, 56);                // handoff
  Add(0x0004, 32, &kVendorB);     // another GUID
  Add(0x0003, 48);                // another type
  Add(0x0004, 40, &kVendorA);     // the first match, at offset 136
  Add(0x0004, 24, &kVendorA);     // a second one
  Add(0xFFFF, 8);
  EXPECT_EQ(FindData(kVendorA), DataAt(136));
}

TEST_F(HobSearch, AnswersNullAtTheEndAndAtALengthBelowTheHeader) {
  Add(0xFFFF, 8);
  Add(0x0004, 24, &kVendorA);  // past the end: never looked at
  EXPECT_EQ(FindData(kVendorA), 0u);

  list_.clear();
  Add(0x0001, 56);
  Add(0x0002, 4);  // a length that cannot be right: the walk would loop or run on
  Add(0x0004, 24, &kVendorA);
  Add(0xFFFF, 8);
  EXPECT_EQ(FindData(kVendorA), 0u);
}

TEST_F(HobSearch, LooksAtTheFirstHobOfTheList) {
  Add(0x0004, 24, &kVendorA);
  Add(0xFFFF, 8);
  EXPECT_EQ(FindData(kVendorA), DataAt(0));
}

TEST_F(BaseLibrary, CreateGuidHobAsksForHeaderPlusData) {
  sim_->ClearLogs();
  uint32_t guid = sim_->AllocGuid(kVendorA);
  uint32_t data = RunWithRegisters("_CreateGuidHob", guid, VAR_INDEX_CACHE_SIZE);
  auto hob = sim_->FindGuidHob(kVendorA);
  ASSERT_TRUE(hob);
  EXPECT_EQ(data, *hob + store::kGuidHobDataOffset);
  auto hobs = sim_->Hobs();
  auto created = std::find_if(hobs.begin(), hobs.end(), [&](auto& h) { return h.address == *hob; });
  ASSERT_NE(created, hobs.end());
  EXPECT_EQ(created->requested_length, store::kIndexCacheHobBytes);

  // 65511 bytes of data still fit a 16-bit HOB length.
  sim_->ClearLogs();
  RunWithRegisters("_CreateGuidHob", guid, 65511);
  ASSERT_EQ(sim_->ServiceLog().size(), 1u);
  EXPECT_EQ(sim_->ServiceLog()[0].args[2], 65535u);
}

TEST_F(BaseLibrary, ReportAssertBreaksOnlyAfterANonErrorAnswer) {
  struct Case {
    uint32_t agent_status;
    uint64_t breakpoints;
  } cases[] = {{0, 1}, {1, 1}, {0x7FFFFFFF, 1}, {kDeviceError, 0}, {kUnsupported, 0}};
  for (const Case& c : cases) {
    sim_->ClearLogs();
    sim_->SetAgentStatus(c.agent_status);
    uint64_t before = sim_->Breakpoints();
    // Every report the image makes names the same source file, so the link
    // builds that name into the function: the line comes in ECX, the text
    // in EDX.
    uint32_t text = Bytes({'x', ' ', '=', '=', ' ', '1', 0});
    RunWithRegisters("_ReportAssert", 1234, text);
    EXPECT_EQ(sim_->Breakpoints() - before, c.breakpoints) << "agent answers " << c.agent_status;
    ASSERT_EQ(sim_->Asserts().size(), 1u);
    EXPECT_EQ(sim_->Asserts()[0], (simulator::AssertReport{KIV_REPORT_FILE_VARIABLE, 1234, "x == 1"}));
  }
}

TEST_F(BaseLibrary, CopyMemoryIsAMemmoveInBothDirections) {
  std::vector<uint8_t> pattern(16);
  std::iota(pattern.begin(), pattern.end(), 1);
  for (int shift : {+1, -1, +5, -5}) {
    uint32_t buffer = Bytes(pattern);
    uint32_t src = buffer + 5, dest = buffer + 5 + shift;
    RunWithRegisters("_CopyMemory", dest, src, {6});
    auto expected = pattern;
    std::memmove(&expected[5 + shift], &pattern[5], 6);
    EXPECT_EQ(sim_->Read(buffer, 16), expected) << "shift " << shift;
  }
}

TEST_F(BaseLibrary, WideStrCmpOrdersByCodeUnit) {
  auto cmp = [&](std::u16string_view a, std::u16string_view b) {
    return int32_t(RunWithRegisters("_WideStrCmp", sim_->AllocString(a), sim_->AllocString(b)));
  };
  EXPECT_LT(cmp(u"", u"A"), 0);
  EXPECT_EQ(cmp(u"AB", u"A"), int32_t(u'B'));
  EXPECT_EQ(cmp(u"Boot", u"Boot"), 0);
  EXPECT_GT(cmp(u"\xFFFF", u"A"), 0);  // unsigned 16-bit, widened
}

}  // namespace
}  // namespace kiv::test
