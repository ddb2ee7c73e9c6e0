// SetVariable and GetNextVariableName: records added, superseded and
// enumerated, with the HOB store's checksum kept valid.
#include <algorithm>
#include <cstring>

#include "module_fixture.h"

namespace kiv::test {
namespace {

using store::RecordDesc;
using store::StoreDesc;

RecordDesc Var(std::u16string name, const Guid& guid, std::vector<uint8_t> data,
               uint32_t attributes = 7) {
  return RecordDesc{.name = std::move(name), .guid = guid, .attributes = attributes,
                    .data = std::move(data)};
}

class Writes : public ModuleTest {
 protected:
  void Flash(std::vector<RecordDesc> records) {
    InstallFlashStore(Build(StoreDesc{.data_size = 0x1000, .records = std::move(records)}).bytes);
  }
  // The HOB store's records, as a lookup walks them.
  store::StoreWalk Walked() {
    auto bytes = HobStore();
    EXPECT_TRUE(bytes);
    return store::WalkStore(bytes.value_or(std::vector<uint8_t>(16, 0xFF)), {});
  }
  // Names enumerated from an empty name until the module answers otherwise.
  std::vector<std::u16string> Enumerate(uint32_t* last_status = nullptr) {
    std::vector<std::u16string> names;
    std::u16string name;
    Guid guid = kVendorA;
    for (int i = 0; i < 200; ++i) {
      NextResult r = Next(name, guid, 256);
      if (r.status != kSuccess) {
        if (last_status) *last_status = r.status;
        break;
      }
      names.push_back(r.name);
      name = r.name, guid = r.guid;
    }
    return names;
  }
  uint32_t SetStatus(std::u16string_view name, const Guid& guid, uint32_t attributes,
                     std::vector<uint8_t> data) {
    return Set(name, guid, attributes, data).eax;
  }
};

TEST_F(Writes, StoresADataCrcUnlessTheCallerSetsBit31) {
  ASSERT_EQ(SetStatus(u"A", kVendorA, 7, {1, 2, 3, 4}), kSuccess);
  ASSERT_EQ(SetStatus(u"B", kVendorA, 0x80000007, {1, 2, 3, 4}), kSuccess);
  ASSERT_EQ(SetStatus(u"C", kVendorA, 7, {}), kSuccess);
  const store::StoreWalk walk = Walked();
  ASSERT_EQ(walk.records.size(), 3u);
  const auto& a = walk.records[0];
  const auto& b = walk.records[1];
  const auto& c = walk.records[2];
  EXPECT_EQ(a.offset, 16u);
  EXPECT_EQ(a.total_size, 44u);  // 36 + "A\0" + 4
  EXPECT_EQ(a.header.Attributes, 0x80000007u);
  EXPECT_TRUE(a.HasDataCrc() && a.DataIntact());
  EXPECT_EQ(a.header.Reserved, 0);
  EXPECT_EQ(b.offset, 60u);
  EXPECT_EQ(b.total_size, 40u);
  EXPECT_EQ(b.header.Attributes, 7u);
  EXPECT_EQ(c.total_size, 36u) << "an empty record carries no data CRC";
  EXPECT_EQ(c.header.Attributes, 7u);
  EXPECT_EQ(Get(u"A", kVendorA).attributes, 0x80000007u);
  EXPECT_EQ(Get(u"B", kVendorA).attributes, 7u);
  auto empty = Get(u"C", kVendorA, 4);
  EXPECT_EQ(empty.status, kSuccess);
  EXPECT_EQ(empty.data_size, 0u);
  EXPECT_EQ(empty.data, std::vector<uint8_t>(4, 0xCC));
  EXPECT_TRUE(HobStoreValid());
}

TEST_F(Writes, SupersedesTheOlderHobCopyAndShadowsFlash) {
  Flash({Var(u"Mode", kVendorA, {1})});
  ASSERT_EQ(SetStatus(u"Mode", kVendorA, 7, {2}), kSuccess);
  ASSERT_EQ(SetStatus(u"Mode", kVendorA, 7, {3}), kSuccess);
  const store::StoreWalk walk = Walked();
  ASSERT_EQ(walk.records.size(), 2u);
  EXPECT_EQ(walk.records[0].header.State, VAR_SUPERSEDED_RECORD_STATE);
  EXPECT_EQ(walk.records[1].header.State, VAR_STATE_VALID);
  EXPECT_EQ(Get(u"Mode", kVendorA).data[0], 3);
  EXPECT_TRUE(HobStoreValid());
}

TEST_F(Writes, FillsTheRoomToItsLastByteAndRefusesTheNextRecord) {
  // 992 bytes of room: 4 records of 248 bytes (36 + "X\0" + 208).
  for (char16_t c : std::u16string(u"PQRS"))
    ASSERT_EQ(SetStatus(std::u16string(1, c), kVendorA, 7, std::vector<uint8_t>(208, 0x5A)),
              kSuccess);
  const auto full = HobStore();
  ASSERT_TRUE(full);
  const store::StoreWalk walk = Walked();
  ASSERT_EQ(walk.records.size(), 4u);
  EXPECT_EQ(walk.records.back().offset + 248, KIV_HOB_VARIABLE_STORE_RECORD_BYTES);
  EXPECT_TRUE(std::all_of(full->begin() + KIV_HOB_VARIABLE_STORE_RECORD_BYTES, full->end(),
                          [](uint8_t b) { return b == 0xFF; }))
      << "the last 16 checksummed bytes keep their fill";

  // A new variable, and a new copy of one the store holds, whose older copy
  // must stay live: neither fits.
  for (const char16_t* name : {u"T", u"P"}) {
    sim_->ClearLogs();
    EXPECT_EQ(SetStatus(name, kVendorA, 0x80000000, {}), kOutOfResources) << char(name[0]);
    EXPECT_EQ(sim_->Asserts(), (std::vector<simulator::AssertReport>{kReportNoRoom}))
        << char(name[0]);
    EXPECT_EQ(HobStore(), full) << char(name[0]) << ": a refused write changed the store";
  }
  EXPECT_EQ(Get(u"P", kVendorA, 256).data_size, 208u);
}

TEST_F(Writes, RefusesARecordLargerThanTheRoomBeforeReadingItsData) {
  EXPECT_EQ(SetStatus(u"X", kVendorA, 7, std::vector<uint8_t>(1000, 1)), kOutOfResources);
  // A DataSize far beyond the caller's 4-byte buffer: the room test refuses
  // it before the data CRC would read past the buffer.
  auto fresh = HobStore();
  uint32_t data = sim_->AllocBytes(std::vector<uint8_t>{1, 2, 3, 4});
  CallResult r = CallMember(guids::kVarServicePpi, KIV_VAR_SERVICE_SET_VARIABLE,
                            {sim_->AllocString(u"X"), sim_->AllocGuid(kVendorA), 7, 0x10000000, data});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.eax, kOutOfResources);
  EXPECT_EQ(HobStore(), fresh);
}

TEST_F(Writes, RefusesBadArgumentsWithoutWriting) {
  auto fresh = HobStore();
  uint32_t name = sim_->AllocString(u"X"), guid = sim_->AllocGuid(kVendorA);
  uint32_t data = sim_->AllocBytes(std::vector<uint8_t>{1});
  struct Case {
    const char* what;
    std::vector<uint32_t> args;
  } cases[] = {
      {"null name", {0, guid, 7, 1, data}},
      {"null GUID", {name, 0, 7, 1, data}},
      {"null data with a size", {name, guid, 7, 1, 0}},
      {"empty name", {sim_->AllocString(u""), guid, 7, 1, data}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CallMember(guids::kVarServicePpi, KIV_VAR_SERVICE_SET_VARIABLE, c.args).eax, kInvalidParameter) << c.what;
  EXPECT_EQ(HobStore(), fresh);
}

TEST_F(Writes, EnforcesAResetRequestOnceWritten) {
  ASSERT_EQ(SetStatus(u"Keep", kVendorA, 7, {1}), kSuccess);
  ASSERT_EQ(SetStatus(u"ResetNVRam", guids::kResetRequestVar, 7, {}), kSuccess);
  EXPECT_EQ(SetStatus(u"Other", kVendorA, 7, {1}), kAccessDenied);
  EXPECT_EQ(SetStatus(u"", kVendorA, 7, {1}), kAccessDenied) << "the gate comes first";
  EXPECT_EQ(Get(u"Keep", kVendorA).status, kNotFound);
  EXPECT_EQ(Next(u"", kVendorA).status, kNotFound);
  // A null Data with a size is refused before the gate.
  uint32_t name = sim_->AllocString(u"X"), guid = sim_->AllocGuid(kVendorA);
  EXPECT_EQ(CallMember(guids::kVarServicePpi, KIV_VAR_SERVICE_SET_VARIABLE, {name, guid, 7, 1, 0}).eax, kInvalidParameter);
}

TEST_F(Writes, WritesAndListsButDoesNotReadInADefaultSettingsBoot) {
  sim_->SetBootMode(BOOT_WITH_DEFAULT_SETTINGS);
  ASSERT_EQ(SetStatus(u"Boot", kVendorA, 7, {1}), kSuccess);
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"Boot"}));
  EXPECT_EQ(Get(u"Boot", kVendorA).status, kNotFound);
}

TEST_F(Writes, RefusesACorruptedOrOversizedHobStoreUntouched) {
  uint32_t store = HobStoreAddress();
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t value;
  } cases[] = {
      {"a data byte changed", 100, 0x00},
      {"Size past the HOB, checksum fixed", 4, 0x3F4},
  };
  for (const Case& c : cases) {
    SetUp();
    // A first lookup makes the index cache, whose HOB then follows the HOB
    // store's: the bytes past the store stay as they are for the write.
    Get(u"Absent", kVendorA);
    store = HobStoreAddress();
    auto bytes = *HobStore();
    std::memcpy(&bytes[c.offset], &c.value, c.offset == 4 ? 4 : 1);
    if (c.offset == 4) {
      // A checksum over the larger Size, of the bytes that lie there: the
      // HOB store's and the 4 after its HOB.
      auto past = sim_->Read(store + KIV_HOB_VARIABLE_STORE_SIZE, 4);
      ASSERT_TRUE(past);
      bytes.insert(bytes.end(), past->begin(), past->end());
      ASSERT_TRUE(store::SealStore(bytes));
      bytes.resize(KIV_HOB_VARIABLE_STORE_SIZE);
    }
    EXPECT_TRUE(sim_->Write(store, bytes));
    EXPECT_EQ(SetStatus(u"X", kVendorA, 7, {1}), kUnsupported) << c.what;
    EXPECT_EQ(HobStore(), bytes) << c.what;
  }
}

TEST_F(Writes, WritesOverARecordThatWouldReachPastTheStore) {
  // Another module left a record near the end whose data runs past the
  // store's bytes; the free-space walk stops there and the room test decides.
  uint32_t store = HobStoreAddress();
  auto bytes = *HobStore();
  auto damaged = store::RecordBytes(Var(u"D", kVendorA, std::vector<uint8_t>(40, 1)));
  store::PutLe32(damaged, offsetof(VAR_RECORD_HEADER, DataSize), 200);  // a lying DataSize
  std::copy(damaged.begin(), damaged.end(), bytes.begin() + 900);
  // Records up to offset 900 so that the walk reaches it.
  const size_t filler_data = 900 - store::kStoreHeaderBytes - VAR_RECORD_HEADER_SIZE -
                             store::NameBytes(u"F").size();
  auto filler = store::RecordBytes(Var(u"F", kVendorA, std::vector<uint8_t>(filler_data, 2)));
  std::copy(filler.begin(), filler.end(), bytes.begin() + store::kStoreHeaderBytes);
  ASSERT_TRUE(store::SealStore(bytes));
  EXPECT_TRUE(sim_->Write(store, bytes));

  EXPECT_EQ(SetStatus(u"N", kVendorA, 0x80000000, {7, 7}), kSuccess);
  const store::StoreWalk walk = Walked();
  ASSERT_EQ(walk.records.size(), 2u);
  EXPECT_EQ(walk.records[1].offset, 900u);
  EXPECT_TRUE(walk.records[1].HasName(u"N"));
  EXPECT_TRUE(HobStoreValid());
  EXPECT_EQ(SetStatus(u"M", kVendorA, 7, std::vector<uint8_t>(100, 3)), kOutOfResources);
}

// A record that ends in the last 16 checksummed bytes leaves the write
// position past the record start limit, header + Size: there is no room,
// though the bytes from there to the end of the HOB would hold a short
// record.
TEST_F(Writes, FindsNoRoomPastTheRecordStartLimit) {
  auto bytes = *HobStore();
  // The filler ends 8 bytes past the limit.
  const size_t past_end = KIV_HOB_VARIABLE_STORE_RECORD_BYTES + 8;
  const size_t filler_data = past_end - store::kStoreHeaderBytes - VAR_RECORD_HEADER_SIZE -
                             store::NameBytes(u"F").size();
  auto filler = store::RecordBytes(Var(u"F", kVendorA, std::vector<uint8_t>(filler_data, 2)));
  std::copy(filler.begin(), filler.end(), bytes.begin() + store::kStoreHeaderBytes);
  ASSERT_TRUE(store::SealStore(bytes));
  EXPECT_TRUE(sim_->Write(HobStoreAddress(), bytes));

  sim_->ClearLogs();
  EXPECT_EQ(SetStatus(u"N", kVendorA, 0x80000000, {}), kOutOfResources);
  EXPECT_EQ(HobStore(), bytes);
  EXPECT_NE(std::find(sim_->Asserts().begin(), sim_->Asserts().end(), kReportNoRoom),
            sim_->Asserts().end());
}

class Enumeration : public Writes {};

TEST_F(Enumeration, WalksTheHobStoreOnlyWhenItHasLiveRecords) {
  Flash({Var(u"InFlash", kVendorB, {1})});
  ASSERT_EQ(SetStatus(u"First", kVendorA, 7, {1}), kSuccess);
  ASSERT_EQ(SetStatus(u"Empty", kVendorA, 7, {}), kSuccess);
  ASSERT_EQ(SetStatus(u"Second", kVendorB, 7, {2}), kSuccess);
  uint32_t status = 0;
  EXPECT_EQ(Enumerate(&status), (std::vector<std::u16string>{u"First", u"Second"}));
  EXPECT_EQ(status, kNotFound);
  EXPECT_EQ(Get(u"Empty", kVendorA).status, kSuccess) << "listed no, readable yes";
  // A flash variable's own name continues through flash.
  EXPECT_EQ(Next(u"InFlash", kVendorB).status, kNotFound);
}

TEST_F(Enumeration, StartsInFlashWithoutLiveHobRecordsAndSkipsWhatItMust) {
  auto bad = Var(u"BadCrc", kVendorA, {4}, 0x80000007);
  bad.bad_data_crc = true;
  auto dead = Var(u"Dead", kVendorA, {5});
  dead.state = VAR_SUPERSEDED_RECORD_STATE;
  Flash({Var(u"NoData", kVendorA, {}), Var(u"One", kVendorA, {1}), bad, dead,
         Var(u"Two", kVendorB, {2})});
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"One", u"Two"}));
  EXPECT_EQ(Next(u"Absent", kVendorA).status, kNotFound);
  EXPECT_EQ(Next(u"One", kVendorB).status, kNotFound) << "names go with their GUID";
}

// An enumeration goes on in the store where the lookup of the name it is
// given finds it. From A, found in flash, the walk through flash answers B,
// though B now has a copy in the HOB store; fed back, B is found there, and
// nothing follows it in the HOB store.
TEST_F(Enumeration, AnswersAFlashVariableWhoseCopyWasWrittenOnTheWay) {
  Flash({Var(u"A", kVendorA, {1}), Var(u"B", kVendorA, {2}), Var(u"C", kVendorA, {3})});
  NextResult first = Next(u"", kVendorA);
  ASSERT_EQ(first.status, kSuccess);
  ASSERT_EQ(first.name, u"A");
  ASSERT_EQ(SetStatus(u"B", kVendorA, 7, {4}), kSuccess);
  std::vector<std::u16string> rest;
  std::u16string name = first.name;
  for (int i = 0; i < 10; ++i) {
    NextResult r = Next(name, kVendorA);
    if (r.status != kSuccess) break;
    rest.push_back(name = r.name);
  }
  EXPECT_EQ(rest, (std::vector<std::u16string>{u"B"}));
  EXPECT_EQ(Get(u"B", kVendorA).data[0], 4);
}

TEST_F(Enumeration, MarksABadHobRecordItStepsOver) {
  ASSERT_EQ(SetStatus(u"Bad", kVendorA, 7, {1, 1}), kSuccess);
  ASSERT_EQ(SetStatus(u"Good", kVendorA, 7, {2}), kSuccess);
  uint32_t store = HobStoreAddress();
  auto bytes = *HobStore();
  // Bad's first data byte: after the store header, its header with the CRC word and its name.
  bytes[store::kStoreHeaderBytes + VAR_RECORD_HEADER_CRC_SIZE + store::NameBytes(u"Bad").size()] ^=
      0xFF;
  ASSERT_TRUE(store::SealStore(bytes));
  EXPECT_TRUE(sim_->Write(store, bytes));
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"Good"}));
  const store::StoreWalk walk = Walked();
  ASSERT_FALSE(walk.records.empty());
  EXPECT_EQ(walk.records[0].header.State, VAR_DATA_BAD_RECORD_STATE);
  EXPECT_TRUE(HobStoreValid());
}

// A store another phase was cut off in may hold two live copies of a
// variable, and a damaged one a name that no lookup finds. Each answer is fed
// back, and the next call steps on from what the lookup of that answer
// finds: so only that record may be an answer, or the enumeration would go
// back to an earlier place for ever. Every variable listed once, and an end.
TEST_F(Enumeration, AnswersOnlyTheRecordALookupOfTheAnswerFinds) {
  auto dead = [](RecordDesc r) { r.state = VAR_SUPERSEDED_RECORD_STATE; return r; };
  auto no_nul = [](RecordDesc r) { r.omit_name_nul = true; return r; };
  auto bad_crc = [](RecordDesc r) {
    r.attributes |= VAR_ATTR_DATA_CRC, r.bad_data_crc = true;
    return r;
  };
  auto a = [](std::u16string name, uint8_t data) { return Var(name, kVendorA, {data}); };
  // An empty name whose NameSize 6 takes in 4 more bytes, "\0A": past the
  // NUL, as the data of a longer name would be.
  auto long_empty = [](uint8_t data) {
    auto r = Var(u"", kVendorA, {0, 0, 'A', 0, data});
    r.name_size = 6, r.data_size = 1;
    return r;
  };
  struct Case {
    const char* what;
    bool in_hob;  // the records make up the HOB store, else the flash store
    std::vector<RecordDesc> records;
    std::string listed;  // the names answered; "/B" marks kVendorB's
    bool no_index_cache = false;
  } cases[] = {
      {"copies apart", false, {a(u"A", 1), a(u"B", 2), a(u"A", 3), a(u"C", 4)}, "A B C"},
      {"copies apart, HOB store", true, {a(u"A", 1), a(u"B", 2), a(u"A", 3), a(u"C", 4)}, "A B C"},
      {"copies apart, no index cache", false,
       {a(u"A", 1), a(u"B", 2), a(u"A", 3), a(u"C", 4)}, "A B C", true},
      {"copies side by side", false, {a(u"A", 1), a(u"A", 2), a(u"B", 3)}, "A B"},
      {"copies side by side, HOB store", true, {a(u"A", 1), a(u"A", 2), a(u"B", 3)}, "A B"},
      {"one name under two GUIDs", false, {a(u"A", 1), Var(u"A", kVendorB, {2})}, "A A/B"},
      {"a dead first copy", false, {dead(a(u"A", 1)), a(u"B", 2), a(u"A", 3)}, "B A"},
      // The lookup finds the first copy, which has no data to list.
      {"a first copy without data", false, {Var(u"A", kVendorA, {}), a(u"B", 2), a(u"A", 3)},
       "B"},
      // In flash the failing copy stays what a lookup finds; in the HOB
      // store the walk marks it bad on its way, and the later copy is found.
      {"a first copy whose data fails", false, {bad_crc(a(u"A", 1)), a(u"B", 2), a(u"A", 3)},
       "B"},
      {"a first copy whose data fails, HOB store", true,
       {bad_crc(a(u"A", 1)), a(u"B", 2), a(u"A", 3)}, "B A"},
      // An empty name first is where an enumeration from an empty name
      // starts; answered, it would start it again.
      {"an empty name", false, {a(u"", 1), a(u"X", 2), a(u"", 3)}, "X"},
      {"an empty name, HOB store", true, {a(u"", 1), a(u"X", 2)}, "X"},
      {"an empty name longer than its NUL", false, {long_empty(1), a(u"X", 2)}, "X"},
      {"an empty name longer than its NUL, HOB store", true, {long_empty(1), a(u"X", 2)}, "X"},
      {"a name without its NUL", false, {a(u"X", 1), no_nul(a(u"N", 2)), a(u"Y", 3)}, "X Y"},
      {"a name without its NUL, HOB store", true, {a(u"X", 1), no_nul(a(u"N", 2)), a(u"Y", 3)},
       "X Y"},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.in_hob) {
      EXPECT_TRUE(sim_->Write(HobStoreAddress(), Build(StoreDesc{.records = c.records}).bytes));
    } else {
      Flash(c.records);
    }
    if (c.no_index_cache) sim_->FailCreateHobOfLength(store::kIndexCacheHobBytes, kOutOfResources);
    std::string listed;
    std::u16string name;
    Guid guid = kVendorA;
    NextResult r;
    for (int calls = 0; calls < 20; ++calls) {
      r = Next(name, guid, 64);
      if (r.status != kSuccess) break;
      listed += (listed.empty() ? "" : " ") + std::string(r.name.begin(), r.name.end()) +
                (r.guid == kVendorB ? "/B" : "");
      name = r.name, guid = r.guid;
    }
    EXPECT_EQ(r.status, kNotFound) << c.what << ": no end after " << listed;
    EXPECT_EQ(listed, c.listed) << c.what;
    if (c.in_hob) {
      EXPECT_TRUE(HobStoreValid()) << c.what;
    }
    if (c.no_index_cache) {
      EXPECT_FALSE(IndexCache()) << c.what;
    }
  }
}

TEST_F(Enumeration, NegotiatesTheNameBufferSize) {
  ASSERT_EQ(SetStatus(u"Name", kVendorA, 7, {1}), kSuccess);  // NameSize 10
  NextResult small = Next(u"", kVendorA, 9);
  EXPECT_EQ(small.status, kBufferTooSmall);
  EXPECT_EQ(small.name_size, 10u);
  EXPECT_EQ(small.name, u"") << "the buffer changed";
  NextResult exact = Next(u"", kVendorA, 10);
  EXPECT_EQ(exact.status, kSuccess);
  EXPECT_EQ(exact.name, u"Name");
  EXPECT_EQ(exact.name_size, 10u);
  EXPECT_EQ(exact.guid, kVendorA);
}

TEST_F(Enumeration, RefusesMissingArguments) {
  uint32_t size = sim_->Alloc(4), name = sim_->AllocString(u""), guid = sim_->AllocGuid(kVendorA);
  EXPECT_TRUE(sim_->WriteU32(size, 64));
  sim_->ClearLogs();
  EXPECT_EQ(CallMember(guids::kVarServicePpi, KIV_VAR_SERVICE_GET_NEXT_VARIABLE_NAME, {0, name, guid}).eax, kInvalidParameter);
  EXPECT_TRUE(sim_->ServiceLog().empty()) << "looked at something before refusing";
  EXPECT_EQ(CallMember(guids::kVarServicePpi, KIV_VAR_SERVICE_GET_NEXT_VARIABLE_NAME, {size, 0, guid}).eax, kInvalidParameter);
  EXPECT_EQ(CallMember(guids::kVarServicePpi, KIV_VAR_SERVICE_GET_NEXT_VARIABLE_NAME, {size, name, 0}).eax, kInvalidParameter);
}

}  // namespace
}  // namespace kiv::test
