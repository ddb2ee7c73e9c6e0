// The read path: flash store discovery, the lookup with its index cache, and
// GetVariable, on stores built byte by byte.
#include <algorithm>
#include <cstring>

#include "address_space.h"
#include "module_fixture.h"

namespace kiv::test {
namespace {

using store::RecordDesc;
using store::StoreDesc;

constexpr uint32_t kCrc = VAR_ATTR_DATA_CRC;
// The area types, in the order the module asks for them.
constexpr uint32_t kPrimary = FLASH_AREA_TYPE_PRIMARY, kFallback = FLASH_AREA_TYPE_FALLBACK;

RecordDesc Var(std::u16string name, const Guid& guid, std::vector<uint8_t> data,
               uint32_t attributes = 7) {
  return RecordDesc{.name = std::move(name), .guid = guid, .attributes = attributes,
                    .data = std::move(data)};
}

// A flash store of `count` live records named V0, V1, ..., each with 4 bytes
// of data that spell its number.
std::u16string NumberedName(int i) {
  std::u16string name = u"V";
  for (char c : std::to_string(i)) name.push_back(char16_t(c));
  return name;
}

std::vector<RecordDesc> Numbered(int count) {
  std::vector<RecordDesc> records;
  for (int i = 0; i < count; ++i) {
    auto n = uint8_t(i);
    records.push_back(Var(NumberedName(i), kVendorA, {n, n, n, n}));
  }
  return records;
}

class ReadPath : public ModuleTest {
 protected:
  // Builds a flash store from records, maps it at kFlashBase and answers the
  // primary area with it; answers where each record lies.
  std::vector<uint32_t> Flash(std::vector<RecordDesc> records, uint32_t size = 0x4000) {
    auto built = Build(StoreDesc{.data_size = size, .records = std::move(records)});
    InstallFlashStore(built.bytes);
    std::vector<uint32_t> at;
    for (uint64_t off : built.record_offsets) at.push_back(kFlashBase + uint32_t(off));
    return at;
  }
  // Which of the records (by address) had any byte read in the latest call.
  std::vector<bool> RecordsRead(const std::vector<uint32_t>& at, uint32_t record_bytes) {
    std::vector<bool> read(at.size());
    for (auto& r : sim_->FlashReads())
      for (size_t i = 0; i < at.size(); ++i)
        if (r.address < at[i] + record_bytes && r.address + r.size > at[i]) read[i] = true;
    return read;
  }
  // A lookup on its own, without the gate that every service runs first.
  uint32_t Locate(std::u16string_view name, const Guid& guid, bool* in_hob = nullptr) {
    uint32_t in_hob_at = sim_->Alloc(1), cursor_at = sim_->Alloc(8);
    CallResult r = sim_->Call(*sim_->Symbol("_LocateVariable"),
                              {sim_->PeiServicesPointer(), sim_->AllocString(name),
                               sim_->AllocGuid(guid), in_hob_at, cursor_at});
    EXPECT_TRUE(r.ok()) << r.fault->ToString();
    if (in_hob) *in_hob = sim_->ReadU8(in_hob_at) == 1;
    return r.eax;
  }
  std::vector<uint32_t> QueriedTypes() {
    std::vector<uint32_t> types;
    for (auto& c : sim_->QueryAreaCalls()) types.push_back(c.area_type);
    return types;
  }
};

TEST_F(ReadPath, ReadsAFlashVariableThroughBothPpis) {
  Flash({Var(u"Lang", kVendorA, {'e', 'n', 'g', 0}, 0x80000007)});
  for (const Guid& ppi : {guids::kVarServicePpi, guids::kReadOnlyVariablePpi}) {
    auto r = Get(u"Lang", kVendorA, 8, ppi);
    EXPECT_EQ(r.status, kSuccess) << StatusName(r.status);
    EXPECT_EQ(r.data_size, 4u);
    EXPECT_EQ(r.attributes, 0x80000007u);  // as stored, bit 31 included
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 4),
              (std::vector<uint8_t>{'e', 'n', 'g', 0}));
    EXPECT_EQ(r.data[4], 0xCC) << "wrote past the variable's size";
  }
  EXPECT_EQ(Get(u"Lang", kVendorB).status, kNotFound) << "matched on the name alone";
  EXPECT_EQ(Get(u"Lan", kVendorA).status, kNotFound);
}

TEST_F(ReadPath, CompletesTheCacheAndThenReadsOnlyCachedGuidWords) {
  auto records = Numbered(4);
  records[2].state = VAR_SUPERSEDED_RECORD_STATE;  // a dead record is neither cached nor returned
  auto at = Flash(records);
  EXPECT_EQ(Get(u"Absent", kVendorA).status, kNotFound);
  auto cache = IndexCache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->count, 3);
  EXPECT_EQ(cache->complete, 1);
  EXPECT_EQ(cache->start_ptr, kFlashBase + 16);
  EXPECT_EQ(cache->end_ptr, kFlashBase + 0x4000);
  EXPECT_EQ(cache->entries, (std::vector<uint32_t>{at[0], at[1], at[3]}));

  // Another absent name, under another GUID: one GUID word per cached entry,
  // for the gate's lookup and then the caller's, and nothing else of flash.
  sim_->ClearLogs();
  EXPECT_EQ(Get(u"Other", kVendorB).status, kNotFound);
  std::vector<simulator::TracedRead> expected;
  for (int lookup = 0; lookup < 2; ++lookup)
    for (uint32_t e : cache->entries) expected.push_back({e + 16, 4});
  EXPECT_EQ(sim_->FlashReads(), expected);
  EXPECT_TRUE(QueriedTypes().empty()) << "discovery ran again";
  EXPECT_EQ(Get(u"V3", kVendorA).data_size, 4u);
}

TEST_F(ReadPath, ResumesAfterTheLastCachedRecord) {
  auto at = Flash(Numbered(4));
  EXPECT_EQ(Locate(u"V1", kVendorA), kSuccess);  // the first lookup, no gate before it
  auto cache = IndexCache();
  EXPECT_EQ(cache->count, 2);
  EXPECT_EQ(cache->complete, 0);

  sim_->ClearLogs();
  EXPECT_EQ(Locate(u"Absent", kVendorA), kNotFound);
  auto read = RecordsRead(at, VAR_RECORD_HEADER_SIZE);
  EXPECT_EQ(read, (std::vector<bool>{true, true, true, true}));
  cache = IndexCache();
  EXPECT_EQ(cache->count, 4);
  EXPECT_EQ(cache->complete, 1);
}

TEST_F(ReadPath, StopsCachingAt122AndWalksPastTheCacheForAbsentNames) {
  auto at = Flash(Numbered(130), 0x3000);
  EXPECT_EQ(Get(u"V129", kVendorA).status, kSuccess);
  auto cache = IndexCache();
  EXPECT_EQ(cache->count, VAR_INDEX_CAPACITY);
  EXPECT_EQ(cache->complete, 0);
  EXPECT_EQ(cache->entries.back(), at[VAR_INDEX_CAPACITY - 1]);

  // Full: each absent lookup walks the 8 records after the cached ones again.
  for (int round = 0; round < 2; ++round) {
    sim_->ClearLogs();
    EXPECT_EQ(Locate(u"Absent", kVendorA), kNotFound);
    auto read = RecordsRead(at, 30);
    EXPECT_TRUE(std::all_of(read.begin() + VAR_INDEX_CAPACITY, read.end(),
                            [](bool b) { return b; }));
    EXPECT_EQ(IndexCache()->count, VAR_INDEX_CAPACITY);
    EXPECT_EQ(IndexCache()->complete, 0);
  }
}

TEST_F(ReadPath, ShadowsFlashWithTheHobStore) {
  Flash({Var(u"Mode", kVendorA, {1})});
  ASSERT_EQ(Set(u"Mode", kVendorA, 7, {2}).eax, kSuccess);
  bool in_hob = false;
  EXPECT_EQ(Locate(u"Mode", kVendorA, &in_hob), kSuccess);
  EXPECT_TRUE(in_hob);
  auto r = Get(u"Mode", kVendorA);
  EXPECT_EQ(r.data[0], 2);
  EXPECT_EQ(r.attributes, 0x80000007u);
}

TEST_F(ReadPath, MarksABadHobRecordAndLetsTheFlashCopyShowAgain) {
  Flash({Var(u"Mode", kVendorA, {1})});
  ASSERT_EQ(Set(u"Mode", kVendorA, 7, {2, 2, 2, 2}).eax, kSuccess);
  // Another module damages the data and fixes up the store's checksum.
  uint32_t store = HobStoreAddress();
  uint32_t record = store + store::kStoreHeaderBytes;
  // The header with its CRC word, then "Mode" and its NUL.
  uint32_t data = record + VAR_RECORD_HEADER_CRC_SIZE + store::NameBytes(u"Mode").size();
  EXPECT_TRUE(sim_->WriteU8(data, 3));
  auto bytes = *HobStore();
  ASSERT_TRUE(store::SealStore(bytes));
  EXPECT_TRUE(sim_->Write(store, bytes));

  auto attributes_before = sim_->Alloc(4);
  (void)attributes_before;
  auto r = Get(u"Mode", kVendorA, 8);
  EXPECT_EQ(r.status, kNotFound);
  EXPECT_EQ(r.data_size, 8u) << "DataSize changed on a CRC failure";
  EXPECT_EQ(r.data, std::vector<uint8_t>(8, 0xCC)) << "data copied on a CRC failure";
  EXPECT_EQ(sim_->ReadU8(record + offsetof(VAR_RECORD_HEADER, State)), VAR_DATA_BAD_RECORD_STATE);
  EXPECT_TRUE(HobStoreValid());
  EXPECT_EQ(Get(u"Mode", kVendorA).data[0], 1) << "flash copy hidden";
}

TEST_F(ReadPath, NegotiatesTheBufferSize) {
  Flash({Var(u"Four", kVendorA, {1, 2, 3, 4}), Var(u"Empty", kVendorA, {})});
  auto small = Get(u"Four", kVendorA, 3);
  EXPECT_EQ(small.status, kBufferTooSmall);
  EXPECT_EQ(small.data_size, 4u);
  EXPECT_EQ(small.data, std::vector<uint8_t>(3, 0xCC));
  EXPECT_EQ(small.attributes, 0xCCCCCCCCu) << "only DataSize may change";
  EXPECT_EQ(Get(u"Four", kVendorA, 0).data_size, 4u);
  EXPECT_EQ(Get(u"Four", kVendorA, 4).status, kSuccess);  // an equal size fits
  auto empty = Get(u"Empty", kVendorA, 0);
  EXPECT_EQ(empty.status, kSuccess);
  EXPECT_EQ(empty.data_size, 0u);
}

TEST_F(ReadPath, RefusesMissingArgumentsAndLeavesEverythingUntouched) {
  Flash({Var(u"Four", kVendorA, {1, 2, 3, 4})});
  uint32_t name = sim_->AllocString(u"Four"), guid = sim_->AllocGuid(kVendorA);
  uint32_t attributes = sim_->Alloc(4), size = sim_->Alloc(4), data = sim_->Alloc(8);
  EXPECT_TRUE(sim_->WriteU32(size, 8));
  struct Case {
    const char* what;
    std::vector<uint32_t> args;
  } cases[] = {
      {"null name", {0, guid, attributes, size, data}},
      {"null GUID", {name, 0, attributes, size, data}},
      {"null DataSize", {name, guid, attributes, 0, data}},
      {"null Data for a variable that fits", {name, guid, attributes, size, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallMember(guids::kVarServicePpi, KIV_VAR_SERVICE_GET_VARIABLE, c.args).eax, kInvalidParameter) << c.what;
    EXPECT_EQ(sim_->ReadU32(size), 8u) << c.what;
    EXPECT_EQ(sim_->ReadU32(attributes), 0xCCCCCCCCu) << c.what;
  }
}

TEST_F(ReadPath, HidesEverythingInADefaultSettingsBoot) {
  Flash({Var(u"Four", kVendorA, {1, 2, 3, 4})});
  sim_->SetBootMode(BOOT_WITH_DEFAULT_SETTINGS);
  EXPECT_EQ(Get(u"Four", kVendorA).status, kNotFound);
  EXPECT_EQ(CallMember(guids::kReadOnlyVariablePpi, KIV_READ_ONLY_VARIABLE_GET_VARIABLE, {0, 0, 0, 0, 0}).eax, kNotFound)
      << "the boot mode comes before any argument test";
}

TEST_F(ReadPath, HidesEverythingOnceAResetIsRequested) {
  Flash({Var(u"Four", kVendorA, {1, 2, 3, 4}), Var(u"ResetNVRam", guids::kResetRequestVar, {})});
  EXPECT_EQ(Get(u"Four", kVendorA).status, kNotFound);
  EXPECT_EQ(Get(u"ResetNVRam", guids::kResetRequestVar).status, kNotFound);
  EXPECT_EQ(Locate(u"Four", kVendorA), kSuccess) << "the variable is there, only hidden";
}

TEST_F(ReadPath, AnEmptyNameReturnsTheFirstLiveRecordWhateverTheGuid) {
  auto records = Numbered(3);
  records[0].state = VAR_SUPERSEDED_RECORD_STATE;
  Flash(records);
  auto r = Get(u"", kVendorB);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.data[0], 1);  // V1: V0 is dead
  ASSERT_EQ(Set(u"Hob", kVendorB, 7, {9}).eax, kSuccess);
  EXPECT_EQ(Get(u"", kVendorA).data[0], 9) << "the HOB store comes first";
}

// Records whose bytes would reach past their store end the walk, before any
// byte outside the store is read. The flash area ends right after the store,
// so a read past it would fault the call.
TEST_F(ReadPath, NeverReadsARecordPastItsStore) {
  struct Case {
    const char* what;
    RecordDesc last;
  } cases[] = {
      {"data past the store", [] {
         auto r = Var(u"Last", kVendorA, {1, 2, 3, 4});
         r.data_size = 200;
         return r;
       }()},
      {"name past the store", [] {
         auto r = Var(u"Last", kVendorA, {1, 2, 3, 4});
         r.name_size = 1000;
         return r;
       }()},
  };
  for (const Case& c : cases) {
    SetUp();
    auto first = Var(u"First", kVendorA, {7});
    // Size leaves exactly the room of both records plus the 16 unused bytes
    // that a walk never reaches.
    uint32_t size = uint32_t(store::RecordBytes(first).size() + store::RecordBytes(c.last).size());
    auto built = Build(StoreDesc{.data_size = size, .records = {first, c.last}});
    InstallFlashStore(built.bytes);
    EXPECT_EQ(Get(u"First", kVendorA).status, kSuccess) << c.what;
    EXPECT_EQ(Get(u"Last", kVendorA).status, kNotFound) << c.what;
    EXPECT_EQ(Get(u"Absent", kVendorA).status, kNotFound) << c.what;
  }
}

// A record of exactly the limit is read; one byte more ends the walk, so
// neither it nor anything after it is found, though both fit their store.
TEST_F(ReadPath, ReadsARecordOfTheLimitAndNoLarger) {
  // "A" and its NUL take 4 bytes after the 32-byte header.
  const uint32_t most_data = VAR_RECORD_MAX - VAR_RECORD_HEADER_SIZE - 4;
  struct Case {
    const char* what;
    uint32_t data_size;
    bool found;
  } cases[] = {
      {"2,048 bytes", most_data, true},
      {"2,049 bytes", most_data + 1, false},
  };
  for (const Case& c : cases) {
    SetUp();
    Flash({Var(u"A", kVendorA, std::vector<uint8_t>(c.data_size, 0xA5)), Var(u"B", kVendorA, {2})});
    auto a = Get(u"A", kVendorA, VAR_RECORD_MAX);
    EXPECT_EQ(a.status, c.found ? kSuccess : kNotFound) << c.what;
    if (c.found) {
      EXPECT_EQ(a.data_size, c.data_size) << c.what;
      EXPECT_EQ(std::count(a.data.begin(), a.data.end(), 0xA5), c.data_size) << c.what;
    }
    EXPECT_EQ(Get(u"B", kVendorA).status, c.found ? kSuccess : kNotFound) << c.what;
  }
}

// A stored name is read within its NameSize bytes alone: a NUL unit that
// lies there ends it; one that is missing, or whose second byte is the
// first byte of the data (an odd NameSize), leaves a name that no lookup
// finds. The zero bytes after each such name would end it for a compare
// that read on. A second record of the name follows each first one.
TEST_F(ReadPath, ReadsAStoredNameWithinItsNameSizeAlone) {
  auto first = [](std::optional<uint32_t> name_size, std::vector<uint8_t> data,
                  std::optional<uint32_t> data_size, bool omit_nul = false) {
    auto r = Var(u"Lang", kVendorA, std::move(data));
    r.name_size = name_size, r.data_size = data_size, r.omit_name_nul = omit_nul;
    return r;
  };
  struct Case {
    const char* what;
    RecordDesc first;
    uint8_t found;  // the first data byte of the record found
  } cases[] = {
      // "Lang" without its NUL, zero data bytes after it.
      {"no NUL", first(std::nullopt, {0, 0, 1}, std::nullopt, true), 2},
      // NameSize 9: the NUL unit's second byte is the data's first, 0.
      {"the NUL straddles NameSize 9", first(9, {7}, 2), 2},
      // NameSize 7: the name's last byte is the data's first.
      {"NameSize 7, the NUL outside", first(7, {0, 7}, 5), 2},
      // NameSize 11: the NUL, then one more byte of the name.
      {"the NUL inside NameSize 11", first(11, {0xAA, 7}, 1), 7},
  };
  for (const Case& c : cases) {
    SetUp();
    Flash({c.first, Var(u"Lang", kVendorA, {2})});
    auto r = Get(u"Lang", kVendorA);
    EXPECT_EQ(r.status, kSuccess) << c.what;
    ASSERT_FALSE(r.data.empty()) << c.what;
    EXPECT_EQ(r.data[0], c.found) << c.what;
  }
}

TEST_F(ReadPath, FindsARecordThatEndsAtTheTopOfMemory) {
  auto last = Var(u"Top", kVendorA, {5, 6});
  auto first = Var(u"First", kVendorA, {7});
  uint32_t records = uint32_t(store::RecordBytes(first).size() + store::RecordBytes(last).size());
  // The area ends at 4 GiB: the last record's final byte is 0xFFFFFFFF.
  auto built = Build(StoreDesc{.data_size = records, .records = {first, last},
                               .area_size = store::kStoreHeaderBytes + records});
  uint32_t base = uint32_t(kAddressSpaceEnd - built.bytes.size());
  InstallFlashStore(built.bytes, base);
  EXPECT_EQ(Get(u"Top", kVendorA).data[1], 6);
  EXPECT_EQ(Get(u"Absent", kVendorA).status, kNotFound);
}

// Each row gives the platform's answer and the store found there; a refused
// store hides its variable.
class Discovery : public ReadPath {};

TEST_F(Discovery, AcceptsOnlyOneSoundHealthyUsableStore) {
  auto good = [] { return StoreDesc{.data_size = 0x200, .records = {Var(u"X", kVendorA, {1})}}; };
  struct Case {
    const char* what;
    StoreDesc store;
    uint64_t area_length;  // 0: exactly the store's bytes
    int entries;
    bool found;
    uint32_t base = kFlashBase;
  } cases[] = {
      {"a sound store", good(), 0, 1, true},
      {"Crc32 0", [&] { auto s = good(); s.crc_mode = store::CrcMode::Zero; return s; }(), 0, 1, true},
      {"bad Crc32", [&] { auto s = good(); s.crc_mode = store::CrcMode::Bad; return s; }(), 0, 1, false},
      {"State 0xFF", [&] { auto s = good(); s.state = 0xFF; return s; }(), 0, 1, false},
      {"Flags bit 0", [&] { auto s = good(); s.flags = 0xFF; return s; }(), 0, 1, false},
      {"wrong signature", [&] { auto s = good(); s.signature = 0x12345678; return s; }(), 0, 1, false},
      {"two entries", good(), 0, 2, false},
      {"no entries", good(), 0, 0, false},
      {"area shorter than the header", good(), 12, 1, false},
      {"Size past the area", good(), 0x100, 1, false},
      {"Size 0xFFFFFFFF with Crc32 0",
       [&] { auto s = good(); s.data_size = 0xFFFFFFFF; s.crc_mode = store::CrcMode::Zero;
             s.area_size = 0x210; return s; }(), 0, 1, false},
      // No area holds 16 + 0xFFFFFFFF bytes, not even one that runs to 4 GiB:
      // the area's bound refuses that Size before any field test.
      {"Size 0xFFFFFFFF with Crc32 0, the area up to 4 GiB",
       [&] { auto s = good(); s.data_size = 0xFFFFFFFF; s.crc_mode = store::CrcMode::Zero;
             s.area_size = 0x1000; return s; }(), 0, 1, false, 0xFFFFF000},
  };
  for (const Case& c : cases) {
    SetUp();
    auto built = Build(c.store);
    uint64_t length = c.area_length ? c.area_length : built.bytes.size();
    if (length < built.bytes.size()) built.bytes.resize(length);
    ASSERT_TRUE(sim_->MapFlash(c.base, built.bytes)) << c.what;
    simulator::QueryAreaAnswer answer;
    for (int i = 0; i < c.entries; ++i) answer.entries.push_back(simulator::AreaEntry(c.base, length));
    ASSERT_TRUE(sim_->SetQueryArea(FLASH_AREA_TYPE_PRIMARY, answer)) << c.what;
    EXPECT_EQ(Get(u"X", kVendorA).status == kSuccess, c.found) << c.what;
    // Found, the gate's lookup discovers the store once; refused, the gate
    // and the lookup each try both types.
    const std::vector<uint32_t> expected =
        c.found ? std::vector<uint32_t>{kPrimary} : std::vector<uint32_t>{kPrimary, kFallback, kPrimary, kFallback};
    EXPECT_EQ(QueriedTypes(), expected) << c.what;
  }
}

TEST_F(Discovery, RefusesAreasThatWrapOrStartAtZeroWithoutReadingThem) {
  auto built = Build(StoreDesc{.data_size = 0x200, .records = {Var(u"X", kVendorA, {1})}});
  InstallFlashStore(built.bytes);
  // Length 4 GiB; a Length below 4 GiB that runs past it; Base 0.
  for (auto entry : {simulator::AreaEntry(kFlashBase, kAddressSpaceEnd),
                     simulator::AreaEntry(kFlashBase, kAddressSpaceEnd - kFlashBase + 0x10),
                     simulator::AreaEntry(0, built.bytes.size())}) {
    ASSERT_TRUE(sim_->SetQueryArea(FLASH_AREA_TYPE_PRIMARY, {.entries = {entry}}));
    sim_->ClearLogs();
    EXPECT_EQ(Get(u"X", kVendorA).status, kNotFound);
    EXPECT_TRUE(sim_->FlashReads().empty());
  }
}

// A header in the last 16 bytes of memory leaves its first record at address
// 0, which the index cache cannot hold: the store is refused, and the cache
// keeps knowing no store.
TEST_F(Discovery, RefusesAHeaderThatEndsAtTheTopOfMemory) {
  auto built = Build(StoreDesc{.data_size = 0, .crc_mode = store::CrcMode::Zero});
  ASSERT_EQ(built.bytes.size(), store::kStoreHeaderBytes);
  InstallFlashStore(built.bytes, uint32_t(kAddressSpaceEnd - store::kStoreHeaderBytes));
  EXPECT_EQ(Get(u"A", kVendorA).status, kNotFound);
  auto cache = IndexCache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->start_ptr, 0u);
  EXPECT_EQ(cache->end_ptr, 0u);
  EXPECT_EQ(cache->complete, 0);
}

TEST_F(Discovery, FallsBackToTheSecondTypeAfterAReportedQueryFailure) {
  auto built = Build(StoreDesc{.data_size = 0x200, .records = {Var(u"X", kVendorA, {1})}});
  InstallFlashStore(built.bytes, kFlashBase, FLASH_AREA_TYPE_FALLBACK);
  ASSERT_TRUE(sim_->SetQueryArea(FLASH_AREA_TYPE_PRIMARY, {.status = kDeviceError, .entries = {}}));
  for (uint32_t agent : {kSuccess, kUnsupported}) {
    SetUp();
    InstallFlashStore(built.bytes, kFlashBase, FLASH_AREA_TYPE_FALLBACK);
    ASSERT_TRUE(sim_->SetQueryArea(FLASH_AREA_TYPE_PRIMARY, {.status = kDeviceError, .entries = {}}));
    sim_->SetAgentStatus(agent);
    EXPECT_EQ(Get(u"X", kVendorA).status, kSuccess);
    EXPECT_EQ(sim_->Asserts(),
              (std::vector<simulator::AssertReport>{kReportQueryArea}));
    EXPECT_EQ(sim_->Breakpoints(), agent == kSuccess ? 1u : 0u);
  }
}

TEST_F(Discovery, RetriesOnEveryLookupWhileNoStoreIsKnown) {
  // Two entries for the primary type: refused each time. The fallback type
  // has no area, which the service answers without an error: no report.
  ASSERT_TRUE(sim_->SetQueryArea(FLASH_AREA_TYPE_PRIMARY, {.entries = {simulator::AreaEntry(kFlashBase, 0x100),
                                                  simulator::AreaEntry(kFlashBase, 0x100)}}));
  Locate(u"A", kVendorA);
  Locate(u"B", kVendorA);
  EXPECT_EQ(QueriedTypes(), (std::vector<uint32_t>{kPrimary, kFallback, kPrimary, kFallback}));
  auto cache = IndexCache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->count, 0);
  EXPECT_EQ(cache->start_ptr, 0u);
  EXPECT_TRUE(sim_->Asserts().empty());
}

TEST_F(Discovery, ReportsAMissingFlashServiceOnEveryLookup) {
  SetUp();
  dispatch_in_setup_ = false;
  sim_ = LoadModule();
  sim_->SetFlashAreaPpiInstalled(false);
  Dispatch();
  EXPECT_EQ(Get(u"X", kVendorA).status, kNotFound);
  // The gate and the lookup each try discovery.
  EXPECT_EQ(sim_->Asserts(), (std::vector<simulator::AssertReport>{kReportLocateFlashArea,
                                                                kReportLocateFlashArea}));
}

class CacheCreationFails : public ReadPath {
 protected:
  void SetUp() override {
    ReadPath::SetUp();
    sim_->FailCreateHobOfLength(store::kIndexCacheHobBytes, kOutOfResources);
  }
};

TEST_F(CacheCreationFails, SearchesFlashWithoutRecordingAndRetries) {
  Flash(Numbered(3));
  sim_->ClearLogs();
  EXPECT_EQ(Get(u"V2", kVendorA).data[0], 2);
  EXPECT_FALSE(IndexCache());
  int creations = 0;
  for (auto& c : sim_->ServiceLog()) creations += c.name == "CreateHob";
  EXPECT_EQ(creations, 2) << "the gate and the lookup each try to create the cache";
  EXPECT_EQ(Get(u"Absent", kVendorA).status, kNotFound);
}

}  // namespace
}  // namespace kiv::test
