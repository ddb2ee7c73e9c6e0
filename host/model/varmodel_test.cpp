#include "varmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace kiv::varmodel {
namespace {

const Guid kVendor = GuidOf("11111111-2222-3333-4444-555555555555");
const Guid kOther = GuidOf("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
constexpr uint32_t kFlashBase = 0xFFF00000;
const AssertReport k319{kModuleSourcePath, 319, "!EFI_ERROR (Status)"};
const AssertReport k378{kModuleSourcePath, 378, "!EFI_ERROR (Status)"};
const AssertReport k706{kModuleSourcePath, 706, "((BOOLEAN) 0 == 1)"};
using Reports = std::vector<AssertReport>;

}  // namespace

// Readable failure output for report lists.
void PrintTo(const AssertReport& r, std::ostream* os) {
  *os << r.file << "(" << r.line << "): " << r.expression;
}

namespace {
using Bytes = std::vector<uint8_t>;

Bytes Rec(std::u16string_view name, const Guid& guid, Bytes data, uint32_t attributes = 0x80000007) {
  return EncodeLiveRecord(NameBytes(name), guid, attributes, data);
}

void PutU32(std::span<uint8_t> bytes, size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
uint32_t GetU32(std::span<const uint8_t> bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, &bytes[at], 4);
  return v;
}
void Rechecksum(std::span<uint8_t> store) {
  PutU32(store, 12, Crc32(store.subspan(16, GetU32(store, 4))));
}

// A store of 16 + size bytes: header, the records back to back, 0xFF fill,
// and a computed CRC.
Bytes Store(uint32_t size, const std::vector<Bytes>& records) {
  Bytes s(16 + size_t(size), 0xFF);
  const StoreHeader h{kStoreSignature, size, kStoreFormatted, kStoreHealthy, 0xFE, 0x02, 0};
  std::memcpy(s.data(), &h, 16);
  size_t at = 16;
  for (const auto& r : records) {
    std::copy(r.begin(), r.end(), s.begin() + ptrdiff_t(at));
    at += r.size();
  }
  Rechecksum(s);
  return s;
}

HobStoreBytes Hob(const std::vector<Bytes>& records) {
  const Bytes s = Store(kHobStoreSize, records);
  HobStoreBytes h;
  std::copy(s.begin(), s.end(), h.begin());
  return h;
}

// A platform whose primary area holds `store` at `base`.
Platform WithFlash(Bytes store, uint32_t base = kFlashBase) {
  Platform p;
  p.areas[kAreaTypePrimary] = {kEfiSuccess, {{base, store.size()}}};
  p.flash = {{base, std::move(store)}};
  return p;
}

// A platform with the given HOB store (none: it was never made) and no flash
// areas; without the flash-area service every flash lookup reports line 378.
Platform WithHob(std::optional<HobStoreBytes> hob, bool flash_service = true) {
  Platform p;
  p.hob_store = std::move(hob);
  p.flash_ppi_installed = flash_service;
  return p;
}
Platform WithoutFlashService() { return WithHob(FreshHobStore(), false); }

Model Make(Platform p) {
  auto m = Model::Create(std::move(p));
  if (!m) {
    ADD_FAILURE() << m.error;
    std::abort();
  }
  return std::move(*m.value);
}

GetVariableResult Get(Model& m, std::u16string name, const Guid& guid, uint32_t room = 64) {
  auto r = m.GetVariable({name, guid, false, room, Bytes(room, 0xCC)});
  EXPECT_TRUE(r) << r.error;
  return r ? *r : GetVariableResult{};
}

SetVariableResult Set(Model& m, std::u16string name, const Guid& guid, Bytes data,
                      uint32_t attributes = 7) {
  auto r = m.SetVariable({name, guid, attributes, uint32_t(data.size()), data});
  EXPECT_TRUE(r) << r.error;
  return r ? *r : SetVariableResult{};
}

GetNextResult Next(Model& m, std::u16string name, const Guid& guid, uint32_t room = 64) {
  auto r = m.GetNextVariableName({room, NameBuffer(name, room), guid});
  EXPECT_TRUE(r) << r.error;
  return r ? *r : GetNextResult{};
}

std::u16string NameOf(const GetNextResult& r) {
  std::u16string s;
  for (size_t i = 0; i + 1 < r.name_size.value_or(0); i += 2)
    s.push_back(char16_t((*r.name_buffer)[i] | (*r.name_buffer)[i + 1] << 8));
  return s.substr(0, s.find(u'\0'));
}

// Every name an enumeration from the empty name yields, and the status that
// ended it.
std::pair<std::vector<std::u16string>, uint32_t> Enumerate(Model& m) {
  std::vector<std::u16string> names;
  std::u16string name;
  Guid guid = kOther;
  for (int guard = 0; guard < 200; ++guard) {
    auto r = Next(m, name, guid);
    if (r.status != kEfiSuccess) return {names, r.status};
    name = NameOf(r);
    guid = *r.guid;
    names.push_back(name);
  }
  return {names, 0xDEAD};
}

uint8_t StateAt(const Model& m, size_t offset) { return (*m.HobStore())[offset + 2]; }

// ---------------------------------------------------------------------------
// Store format

TEST(Crc32, MatchesKnownVectors) {
  const std::string text = "123456789";
  EXPECT_EQ(Crc32({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), 0xCBF43926u);
  EXPECT_EQ(Crc32(Bytes(1008, 0xFF)), 0x39BB859Cu);
}

TEST(FreshHobStore, HoldsTheStartUpBytes) {
  const HobStoreBytes s = FreshHobStore();
  const Bytes header = {0x24, 0x56, 0x53, 0x53,  // "$VSS"
                        0xF0, 0x03, 0x00, 0x00,  // Size 0x3F0
                        0x5A, 0xFE, 0xFE, 0x02,  // Format, State, Flags, Reserved
                        0x9C, 0x85, 0xBB, 0x39};  // Crc32 0x39BB859C
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 16), header);
  EXPECT_TRUE(std::all_of(s.begin() + 16, s.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(CheckStoreHeader(s), Verdict::kValid);
}

TEST(CheckStoreHeader, GivesTheVerdictOfEachHeaderKind) {
  auto fresh = [] {
    auto s = FreshHobStore();
    return Bytes(s.begin(), s.end());
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    Verdict verdict;
  };
  const Case cases[] = {
      {"fresh", [](Bytes&) {}, Verdict::kValid},
      {"data byte changed", [](Bytes& s) { s[500] = 0; }, Verdict::kInvalid},
      {"data changed, Crc32 0", [](Bytes& s) { s[500] = 0, PutU32(s, 12, 0); }, Verdict::kValid},
      {"Crc32 0 and State 0", [](Bytes& s) { s[9] = 0, PutU32(s, 12, 0); }, Verdict::kValid},
      {"all 0xFF", [](Bytes& s) { std::fill(s.begin(), s.begin() + 16, 0xFF); }, Verdict::kErased},
      {"erased but bytes 10..15 set",
       [](Bytes& s) { std::fill(s.begin(), s.begin() + 10, 0xFF), s[10] = 0, s[15] = 0; },
       Verdict::kErased},
      {"all 0xFF but Format 0x5A",
       [](Bytes& s) { std::fill(s.begin(), s.begin() + 16, 0xFF), s[8] = 0x5A; },
       Verdict::kInvalid},
      {"Format 0x5B", [](Bytes& s) { s[8] = 0x5B; }, Verdict::kInvalid},
      {"Size 0 with a Crc32", [](Bytes& s) { PutU32(s, 4, 0); }, Verdict::kInvalid},
      {"Size past the bytes", [](Bytes& s) { PutU32(s, 4, 1009); }, Verdict::kInvalid},
  };
  for (const auto& c : cases) {
    Bytes s = fresh();
    c.edit(s);
    EXPECT_EQ(CheckStoreHeader(s), c.verdict) << c.what;
  }
}

// One record at offset 16 of a store of `size`, edited by `edit`: does the
// walk keep it, and where does it stop?
TEST(WalkStore, RefusesRecordsThatAreForeignOversizedOrPastTheStore) {
  struct Case {
    const char* what;
    uint32_t store_size;
    uint32_t data_bytes;  // 1-char name, data CRC: 44 + (data_bytes - 4) bytes
    std::function<void(Bytes&)> edit;
    bool kept;
  };
  const Case cases[] = {
      {"2048 bytes", 0x1000, 2008, [](Bytes&) {}, true},
      {"2049 bytes", 0x1000, 2009, [](Bytes&) {}, false},
      {"NameSize 0xFFFFFFF0, DataSize 0x20", 0x1000, 4,
       [](Bytes& s) { PutU32(s, 16 + 8, 0xFFFFFFF0), PutU32(s, 16 + 12, 0x20); }, false},
      {"StartId 0x55AB", 0x1000, 4, [](Bytes& s) { s[16] = 0xAB; }, false},
      {"dead record is still walked", 0x1000, 4, [](Bytes& s) { s[18] = 0x7D; }, true},
      // The bound is header + 16 + Size, 16 bytes beyond the store end.
      {"ends exactly at the checksummed end", 44, 4, [](Bytes&) {}, true},
      {"one byte past the checksummed end", 43, 4, [](Bytes&) {}, false},
  };
  for (const auto& c : cases) {
    Bytes s(16 + 0x1000, 0xFF);
    const Bytes rec = Rec(u"A", kVendor, Bytes(c.data_bytes, 1));
    const StoreHeader h{kStoreSignature, c.store_size, kStoreFormatted, kStoreHealthy, 0xFE, 2, 0};
    std::memcpy(s.data(), &h, 16);
    std::copy(rec.begin(), rec.end(), s.begin() + 16);
    c.edit(s);
    const StoreView v = WalkStore(s, 0x1000);
    EXPECT_EQ(v.records.size(), c.kept ? 1u : 0u) << c.what;
    EXPECT_EQ(v.stop_offset, c.kept ? 16 + rec.size() : 16u) << c.what;
  }
}

TEST(WalkStore, KeepsTheRecordEndingAtTheTopOfTheAddressSpaceAndStopsAfterIt) {
  const Bytes a = Rec(u"A", kVendor, {1}), b = Rec(u"B", kVendor, {2});
  const uint32_t size = uint32_t(a.size() + b.size());  // b ends at header + 16 + Size
  const Bytes s = Store(size, {a, b});
  const StoreView top = WalkStore(s, (uint64_t(1) << 32) - s.size());
  ASSERT_EQ(top.records.size(), 2u);
  EXPECT_EQ(top.records[1].offset, 16 + a.size());
  EXPECT_TRUE(top.ends_at_top);
  // One page lower the same store ends nowhere in particular.
  EXPECT_FALSE(WalkStore(s, (uint64_t(1) << 32) - s.size() - 0x1000).ends_at_top);
}

// ---------------------------------------------------------------------------
// SetVariable

TEST(SetVariable, WritesTheRecordWithBit31Inverted) {
  const Bytes guid(kVendor.begin(), kVendor.end());
  const uint32_t crc = Crc32(Bytes{1, 2, 3, 4});
  const uint8_t c[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  struct Case {
    uint32_t attributes_in;
    uint32_t stored;
    Bytes header;  // StartId .. DataSize, then the GUID, then the rest
    Bytes rest;
  };
  const Case cases[] = {
      {7, 0x80000007,
       {0xAA, 0x55, 0x7F, 0x00,   // StartId, State live, Reserved
        0x07, 0x00, 0x00, 0x80,   // Attributes 0x80000007: a data CRC follows
        0x04, 0x00, 0x00, 0x00,   // NameSize: "A" and its NUL
        0x04, 0x00, 0x00, 0x00},  // DataSize
       {c[0], c[1], c[2], c[3],   // DataCrc32
        0x41, 0x00, 0x00, 0x00,   // u"A"
        0x01, 0x02, 0x03, 0x04}},  // data: 44 bytes in all
      {0x80000007, 7,
       {0xAA, 0x55, 0x7F, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00},
       {0x41, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04}},  // no CRC: 40 bytes
  };
  for (const auto& k : cases) {
    Model m = Make({});
    ASSERT_EQ(Set(m, u"A", kVendor, {1, 2, 3, 4}, k.attributes_in).status, kEfiSuccess);
    Bytes expected = k.header;
    expected.insert(expected.end(), guid.begin(), guid.end());
    expected.insert(expected.end(), k.rest.begin(), k.rest.end());
    const HobStoreBytes& s = *m.HobStore();
    EXPECT_EQ(Bytes(s.begin() + 16, s.begin() + 16 + ptrdiff_t(expected.size())), expected);
    EXPECT_EQ(s[16 + expected.size()], 0xFF);
    EXPECT_EQ(GetU32(s, 12), Crc32(std::span(s).subspan(16, 1008)));

    auto r = Get(m, u"A", kVendor, 4);
    EXPECT_EQ(r.status, kEfiSuccess);
    EXPECT_EQ(r.attributes, k.stored);
    EXPECT_EQ(*r.data, (Bytes{1, 2, 3, 4}));
  }
}

TEST(SetVariable, SupersedesTheOlderHobCopy) {
  Model m = Make({});
  ASSERT_EQ(Set(m, u"A", kVendor, {1}).status, kEfiSuccess);
  ASSERT_EQ(Set(m, u"A", kVendor, {2, 2}).status, kEfiSuccess);
  EXPECT_EQ(StateAt(m, 16), 0x7D);
  EXPECT_EQ(StateAt(m, 16 + 41), 0x7F);
  EXPECT_EQ(CheckStoreHeader(*m.HobStore()), Verdict::kValid);
  auto r = Get(m, u"A", kVendor);
  EXPECT_EQ(r.data_size, 2u);
  EXPECT_EQ(r.data->at(0), 2);
  // Another GUID is another variable: nothing is superseded.
  ASSERT_EQ(Set(m, u"A", kOther, {3}).status, kEfiSuccess);
  EXPECT_EQ(StateAt(m, 16 + 41), 0x7F);
}

// The fresh store has 992 bytes of room; a 1-char name with a data CRC takes
// 40 bytes plus the data.
TEST(SetVariable, FitsRecordsUpToTheStoreEndAndRefusesTheFirstThatDoesNot) {
  struct Case {
    uint32_t data_bytes;
    uint32_t status;
  };
  for (const Case c : {Case{951, kEfiSuccess}, Case{952, kEfiSuccess}, Case{953, kEfiOutOfResources},
                       Case{1000, kEfiOutOfResources}}) {
    Model m = Make(WithFlash(Store(64, {})));
    const HobStoreBytes before = *m.HobStore();
    auto r = Set(m, u"A", kVendor, Bytes(c.data_bytes, 0x11));
    EXPECT_EQ(r.status, c.status) << c.data_bytes;
    if (c.status != kEfiSuccess) {
      EXPECT_EQ(r.asserts, Reports{k706});
      EXPECT_EQ(*m.HobStore(), before);
      continue;
    }
    EXPECT_TRUE(r.asserts.empty());
    const HobStoreBytes& s = *m.HobStore();
    EXPECT_TRUE(std::all_of(s.begin() + 1008, s.end(), [](uint8_t b) { return b == 0xFF; }));
    // Whatever is left, even the 1 byte after the 951-byte write, holds no
    // other record.
    auto again = Set(m, u"B", kVendor, {});
    EXPECT_EQ(again.status, kEfiOutOfResources);
    EXPECT_EQ(again.asserts, Reports{k706});
  }
}

TEST(SetVariable, RefusesADataSizeTooBigForTheStoreBeforeReadingData) {
  Model m = Make(WithFlash(Store(64, {})));
  auto r = m.SetVariable({u"A", kVendor, 7, 0xFFFFFFFF, Bytes(4, 0)});
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->status, kEfiOutOfResources);
  EXPECT_EQ(r->asserts, Reports{k706});
}

TEST(SetVariable, WritesAtTheFirstRecordTheWalkRefuses) {
  const Bytes good = Rec(u"A", kVendor, {1});
  Bytes oversized = Rec(u"Z", kVendor, {9});
  PutU32(oversized, 8, 0xFFFFFFF0);
  // Oversized: the new record lands on top of it.
  Model m = Make(WithHob(Hob({good, oversized})));
  ASSERT_EQ(Set(m, u"B", kVendor, {2}).status, kEfiSuccess);
  EXPECT_EQ((*m.HobStore())[16 + good.size() + 36], 'B');
  EXPECT_EQ(Get(m, u"B", kVendor).status, kEfiSuccess);

  // A record at 900 claiming 200 bytes reaches past the HOB: the write
  // position is 900, and the room test decides with 108 bytes left.
  Bytes tail = Rec(u"T", kVendor, Bytes(160, 0));
  tail.resize(40);
  const HobStoreBytes damaged = Hob({Rec(u"A", kVendor, Bytes(844, 1)), tail});
  Model fits = Make(WithHob(damaged));
  ASSERT_EQ(Set(fits, u"B", kVendor, Bytes(68, 2)).status, kEfiSuccess);  // 108 bytes
  EXPECT_EQ((*fits.HobStore())[900 + 36], 'B');
  Model too_big = Make(WithHob(damaged));
  EXPECT_EQ(Set(too_big, u"B", kVendor, Bytes(69, 2)).status, kEfiOutOfResources);
}

TEST(SetVariable, RefusesBadArgumentsAndUnusableStores) {
  HobStoreBytes corrupt = FreshHobStore();
  corrupt[600] = 0;
  HobStoreBytes oversize = FreshHobStore();  // 16 + 1009 does not fit the HOB
  PutU32(oversize, 4, 1009), PutU32(oversize, 12, 0);
  struct Case {
    const char* what;
    std::optional<HobStoreBytes> hob;
    SetVariableCall call;
    uint32_t status;
    Reports asserts;  // the flash-area service is missing: 378 shows each lookup
  };
  const Case cases[] = {
      {"null name", FreshHobStore(), {std::nullopt, kVendor, 7, 1, Bytes{1}}, kEfiInvalidParameter, {}},
      {"null GUID", FreshHobStore(), {u"A", std::nullopt, 7, 1, Bytes{1}}, kEfiInvalidParameter, {}},
      {"null data", FreshHobStore(), {u"A", kVendor, 7, 1, std::nullopt}, kEfiInvalidParameter, {}},
      {"empty name", FreshHobStore(), {u"", kVendor, 7, 1, Bytes{1}}, kEfiInvalidParameter, {k378}},
      {"no HOB store", std::nullopt, {u"A", kVendor, 7, 1, Bytes{1}}, kEfiOutOfResources, {k378}},
      {"corrupt store", corrupt, {u"A", kVendor, 7, 1, Bytes{1}}, kEfiUnsupported, {k378}},
      {"Size past the HOB", oversize, {u"A", kVendor, 7, 1, Bytes{1}}, kEfiUnsupported, {k378}},
      {"valid", FreshHobStore(), {u"A", kVendor, 7, 1, Bytes{1}}, kEfiSuccess, {k378, k378}},
  };
  for (const auto& c : cases) {
    Model m = Make(WithHob(c.hob, false));
    auto r = m.SetVariable(c.call);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->asserts, c.asserts) << c.what;
    if (c.status != kEfiSuccess) {
      EXPECT_EQ(m.HobStore(), c.hob) << c.what;
    }
  }
}

TEST(SetVariable, EmptyDataWritesARecordThatReadsButIsNeverListed) {
  Model m = Make(WithFlash(Store(64, {Rec(u"F", kVendor, {5})})));
  ASSERT_EQ(Set(m, u"A", kVendor, {}, 7).status, kEfiSuccess);
  EXPECT_EQ(GetU32(*m.HobStore(), 16 + 4), 7u);  // bit 31 cleared: no CRC word
  EXPECT_EQ((*m.HobStore())[16 + 36], 0xFF);     // 32 + NameSize 4
  auto r = Get(m, u"A", kVendor, 8);
  EXPECT_EQ(r.status, kEfiSuccess);
  EXPECT_EQ(r.data_size, 0u);
  EXPECT_EQ(*r.data, Bytes(8, 0xCC));
  // The HOB store has a live record, so enumeration stays there and finds
  // nothing with data.
  EXPECT_EQ(Enumerate(m), std::make_pair(std::vector<std::u16string>{}, kEfiNotFound));
}

TEST(ResetRequest, OnceWrittenHidesAndDeniesEverything) {
  Model m = Make(WithFlash(Store(64, {Rec(u"F", kVendor, {5})})));
  ASSERT_EQ(Set(m, u"A", kVendor, {1}).status, kEfiSuccess);
  ASSERT_EQ(Set(m, u"ResetNVRam", guids::kResetRequestVar, {}).status, kEfiSuccess);
  const HobStoreBytes before = *m.HobStore();
  EXPECT_EQ(Set(m, u"B", kVendor, {1}).status, kEfiAccessDenied);
  EXPECT_EQ(Set(m, u"", kVendor, {1}).status, kEfiAccessDenied);
  EXPECT_EQ(Get(m, u"A", kVendor).status, kEfiNotFound);
  EXPECT_EQ(Get(m, u"F", kVendor).status, kEfiNotFound);
  EXPECT_EQ(Get(m, u"ResetNVRam", guids::kResetRequestVar).status, kEfiNotFound);
  EXPECT_EQ(Next(m, u"", kVendor).status, kEfiNotFound);
  EXPECT_EQ(*m.HobStore(), before);
}

TEST(ResetRequest, InFlashAlsoDenies) {
  Model m = Make(WithFlash(Store(64, {Rec(u"ResetNVRam", guids::kResetRequestVar, {1})})));
  EXPECT_EQ(Set(m, u"A", kVendor, {1}).status, kEfiAccessDenied);
  // Under another GUID the name means nothing.
  Model other = Make(WithFlash(Store(64, {Rec(u"ResetNVRam", kVendor, {1})})));
  EXPECT_EQ(Set(other, u"A", kVendor, {1}).status, kEfiSuccess);
}

// ---------------------------------------------------------------------------
// GetVariable

TEST(GetVariable, DefaultSettingsBootHidesVariablesBeforeAnyCheck) {
  Platform p = WithoutFlashService();
  p.boot_mode = kBootWithDefaultSettings;
  Model m = Make(std::move(p));
  auto null_name = m.GetVariable({std::nullopt, std::nullopt, true, std::nullopt, std::nullopt});
  ASSERT_TRUE(null_name);
  EXPECT_EQ(null_name->status, kEfiNotFound);
  EXPECT_TRUE(null_name->asserts.empty());  // no lookup ran
  ASSERT_EQ(Set(m, u"A", kVendor, {1}).status, kEfiSuccess);
  EXPECT_EQ(Get(m, u"A", kVendor).status, kEfiNotFound);
  EXPECT_EQ(NameOf(Next(m, u"", kVendor)), u"A");
}

TEST(GetVariable, RefusesNullArgumentsWithoutALookup) {
  Model m = Make(WithoutFlashService());
  const GetVariableCall calls[] = {
      {std::nullopt, kVendor, false, 4, Bytes(4)},
      {u"A", std::nullopt, false, 4, Bytes(4)},
      {u"A", kVendor, false, std::nullopt, Bytes(4)},
  };
  for (const auto& c : calls) {
    auto r = m.GetVariable(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, kEfiInvalidParameter);
    EXPECT_TRUE(r->asserts.empty());
  }
}

TEST(GetVariable, NegotiatesTheSizeBeforeTouchingData) {
  Model m = Make(WithFlash(Store(64, {})));
  ASSERT_EQ(Set(m, u"A", kVendor, {1, 2, 3, 4}).status, kEfiSuccess);
  ASSERT_EQ(Set(m, u"E", kVendor, {}).status, kEfiSuccess);
  struct Case {
    std::u16string name;
    uint32_t size_in;
    bool data_null;
    uint32_t status;
    uint32_t size_out;
  };
  const Case cases[] = {
      {u"A", 0, false, kEfiBufferTooSmall, 4}, {u"A", 3, false, kEfiBufferTooSmall, 4},
      {u"A", 4, false, kEfiSuccess, 4},        {u"A", 4, true, kEfiInvalidParameter, 4},
      {u"A", 0, true, kEfiBufferTooSmall, 4},  {u"E", 0, true, kEfiSuccess, 0},
  };
  for (const auto& c : cases) {
    const Bytes buffer(6, 0xCC);
    auto r = m.GetVariable({c.name, kVendor, false, c.size_in,
                            c.data_null ? std::nullopt : std::optional(buffer)});
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->data_size, c.size_out);
    if (r->status != kEfiSuccess) {
      EXPECT_FALSE(r->attributes);
      if (!c.data_null) {
        EXPECT_EQ(*r->data, buffer);
      }
    } else if (!c.data_null) {
      EXPECT_EQ(*r->data, (Bytes{1, 2, 3, 4, 0xCC, 0xCC}));
      EXPECT_EQ(r->attributes, 0x80000007u);
    }
  }
  auto no_attributes = m.GetVariable({u"A", kVendor, true, 4, Bytes(4)});
  ASSERT_TRUE(no_attributes);
  EXPECT_EQ(no_attributes->status, kEfiSuccess);
  EXPECT_FALSE(no_attributes->attributes);
}

TEST(GetVariable, BadDataCrcInHobMarksTheRecordAndUncoversTheFlashCopy) {
  Bytes bad = Rec(u"X", kVendor, {0xBB});
  bad[32] ^= 1;  // DataCrc32
  Platform p = WithFlash(Store(64, {Rec(u"X", kVendor, {0xAA})}));
  p.hob_store = Hob({bad});
  Model m = Make(std::move(p));

  auto r = m.GetVariable({u"X", kVendor, false, 4, Bytes(4, 0xCC)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, kEfiNotFound);
  EXPECT_EQ(r->data_size, 4u);
  EXPECT_EQ(*r->data, Bytes(4, 0xCC));
  EXPECT_FALSE(r->attributes);
  EXPECT_EQ(StateAt(m, 16), 0x7B);
  EXPECT_EQ(CheckStoreHeader(*m.HobStore()), Verdict::kValid);

  auto again = Get(m, u"X", kVendor);
  EXPECT_EQ(again.status, kEfiSuccess);
  EXPECT_EQ(again.data->at(0), 0xAA);
}

TEST(GetVariable, NeverTestsTheDataCrcOfAnEmptyRecord) {
  Bytes empty = Rec(u"E", kVendor, {}, 0x80000007);
  PutU32(empty, 32, 0x12345678);  // a CRC word that no empty data matches
  Model m = Make(WithHob(Hob({empty})));
  auto r = Get(m, u"E", kVendor);
  EXPECT_EQ(r.status, kEfiSuccess);
  EXPECT_EQ(r.data_size, 0u);
  EXPECT_EQ(r.attributes, 0x80000007u);
  EXPECT_EQ(StateAt(m, 16), 0x7F);
}

TEST(GetVariable, BadDataCrcInFlashOnlyAnswersNotFound) {
  Bytes bad = Rec(u"X", kVendor, {0xBB});
  bad[32] ^= 1;
  Model m = Make(WithFlash(Store(64, {bad})));
  const HobStoreBytes before = *m.HobStore();
  EXPECT_EQ(Get(m, u"X", kVendor).status, kEfiNotFound);
  EXPECT_EQ(*m.HobStore(), before);
}

TEST(GetVariable, SearchesTheHobStoreFirstAndEmptyNamesTakeTheFirstLiveRecord) {
  Bytes dead = Rec(u"D", kVendor, {0xDD});
  dead[2] = 0x7D;
  Platform p = WithFlash(Store(128, {dead, Rec(u"X", kVendor, {0xAA}), Rec(u"F", kOther, {0xFF})}));
  p.hob_store = Hob({dead, Rec(u"X", kVendor, {0xBB}), Rec(u"H", kOther, {0x11})});
  Model m = Make(std::move(p));
  EXPECT_EQ(Get(m, u"X", kVendor).data->at(0), 0xBB);
  EXPECT_EQ(Get(m, u"F", kOther).data->at(0), 0xFF);
  EXPECT_EQ(Get(m, u"X", kOther).status, kEfiNotFound);
  EXPECT_EQ(Get(m, u"D", kVendor).status, kEfiNotFound);
  EXPECT_EQ(Get(m, u"", kOther).data->at(0), 0xBB);  // whatever the GUID

  // A HOB store corrupted by someone else is as good as none.
  HobStoreBytes corrupt = *m.HobStore();
  corrupt[900] = 0;
  ASSERT_TRUE(m.OverwriteHobStore(corrupt));
  EXPECT_EQ(Get(m, u"X", kVendor).data->at(0), 0xAA);
  EXPECT_EQ(Get(m, u"H", kOther).status, kEfiNotFound);
  EXPECT_EQ(Get(m, u"", kVendor).data->at(0), 0xAA);
  EXPECT_EQ(Set(m, u"N", kVendor, {1}).status, kEfiUnsupported);
}

TEST(GetVariable, ComparesStoredNamesOnlyWithinNameSize) {
  Bytes no_nul = Rec(u"AB", kVendor, {1});  // NameSize 6 -> 4: "AB" without NUL
  PutU32(no_nul, 8, 4);
  no_nul.erase(no_nul.begin() + 36 + 4, no_nul.begin() + 36 + 6);
  Bytes padded = EncodeLiveRecord(Bytes{'C', 0, 0, 0, 0, 0, 0, 0}, kVendor, 0x80000007, Bytes{2});
  Model m = Make(WithFlash(Store(128, {no_nul, padded})));
  EXPECT_EQ(Get(m, u"AB", kVendor).status, kEfiNotFound);
  EXPECT_EQ(Get(m, u"", kVendor).data->at(0), 1);  // the empty name reads no name
  EXPECT_EQ(Get(m, u"C", kVendor).data->at(0), 2);
  EXPECT_EQ(Get(m, u"C\0junk", kVendor).data->at(0), 2);  // the caller's name ends at its NUL
}

// ---------------------------------------------------------------------------
// GetNextVariableName

TEST(GetNextVariableName, NeverCrossesFromTheHobStoreIntoFlash) {
  Platform p = WithFlash(Store(128, {Rec(u"F1", kVendor, {1}), Rec(u"F2", kOther, {2})}));
  p.hob_store = Hob({Rec(u"H1", kVendor, {1}), Rec(u"H2", kOther, {2})});
  Model m = Make(std::move(p));
  EXPECT_EQ(Enumerate(m), std::make_pair(std::vector<std::u16string>{u"H1", u"H2"}, kEfiNotFound));
  // Given a flash variable, it goes on through flash.
  auto r = Next(m, u"F1", kVendor);
  EXPECT_EQ(NameOf(r), u"F2");
  EXPECT_EQ(r.guid, kOther);
  EXPECT_EQ(Next(m, u"F2", kOther).status, kEfiNotFound);
  EXPECT_EQ(Next(m, u"F2", kVendor).status, kEfiNotFound);  // no such variable
}

TEST(GetNextVariableName, ListsFlashLiveRecordsWithDataWhenTheHobStoreHasNone) {
  Bytes dead = Rec(u"D", kVendor, {1});
  dead[2] = 0x7B;
  Bytes bad = Rec(u"B", kVendor, {1});
  bad[32] ^= 1;
  Model m = Make(WithFlash(
      Store(256, {Rec(u"E", kVendor, {}), dead, Rec(u"X", kVendor, {1}), bad, Rec(u"Y", kOther, {2})})));
  const HobStoreBytes before = *m.HobStore();
  EXPECT_EQ(Enumerate(m), std::make_pair(std::vector<std::u16string>{u"X", u"Y"}, kEfiNotFound));
  EXPECT_EQ(*m.HobStore(), before);
}

TEST(GetNextVariableName, SkipsAndMarksBadHobRecords) {
  Bytes bad = Rec(u"A", kVendor, {1});
  bad[32] ^= 1;
  Model m = Make(WithHob(Hob({bad, Rec(u"B", kVendor, {2})})));
  auto r = Next(m, u"", kVendor);
  EXPECT_EQ(NameOf(r), u"B");
  EXPECT_EQ(StateAt(m, 16), 0x7B);
  EXPECT_EQ(CheckStoreHeader(*m.HobStore()), Verdict::kValid);
}

TEST(GetNextVariableName, NeedsABufferOfTheWholeNameSize) {
  Model m = Make(WithHob(Hob({Rec(u"AB", kOther, {1})})));  // NameSize 6
  for (uint32_t room : {5u, 6u}) {
    const Bytes buffer = NameBuffer(u"", 8);
    auto r = m.GetNextVariableName({room, buffer, kVendor});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name_size, 6u);
    if (room == 5) {
      EXPECT_EQ(r->status, kEfiBufferTooSmall);
      EXPECT_EQ(*r->name_buffer, buffer);
      EXPECT_EQ(r->guid, kVendor);
    } else {
      EXPECT_EQ(r->status, kEfiSuccess);
      EXPECT_EQ(*r->name_buffer, (Bytes{'A', 0, 'B', 0, 0, 0, 0xCC, 0xCC}));
      EXPECT_EQ(r->guid, kOther);
    }
  }
}

TEST(GetNextVariableName, RefusesNullArguments) {
  Model m = Make(WithHob(Hob({Rec(u"A", kVendor, {1})}), false));
  struct Case {
    GetNextCall call;
    uint32_t status;
    Reports asserts;
  };
  const Case cases[] = {
      {{std::nullopt, NameBuffer(u"", 8), kVendor}, kEfiInvalidParameter, {}},
      {{8, std::nullopt, kVendor}, kEfiInvalidParameter, {}},
      // The lookup refuses a null GUID even for the empty name.
      {{8, NameBuffer(u"", 8), std::nullopt}, kEfiInvalidParameter, {k378}},
      {{8, NameBuffer(u"Q", 8), kVendor}, kEfiNotFound, {k378, k378}},
  };
  for (const auto& c : cases) {
    auto r = m.GetNextVariableName(c.call);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->asserts, c.asserts);
  }
}

// A record ending at 2^32 has a successor address of 0: lookups and
// enumeration both reach it, and nothing comes after it.
TEST(GetNextVariableName, ReachesTheLastRecordBelowFourGiBAndEndsThere) {
  const Bytes a = Rec(u"A", kVendor, {1}), b = Rec(u"B", kVendor, {2});
  const Bytes s = Store(uint32_t(a.size() + b.size()), {a, b});
  Model m = Make(WithFlash(s, uint32_t((uint64_t(1) << 32) - s.size())));
  EXPECT_EQ(NameOf(Next(m, u"A", kVendor)), u"B");
  auto r = Get(m, u"B", kVendor);
  EXPECT_EQ(r.status, kEfiSuccess);
  EXPECT_EQ(r.data->at(0), 2);
  EXPECT_EQ(Next(m, u"B", kVendor).status, kEfiNotFound);
  EXPECT_EQ(Get(m, u"C", kVendor).status, kEfiNotFound);
}

// ---------------------------------------------------------------------------
// Flash store discovery and its reports

TEST(FlashDiscovery, AcceptsOnlyASoundHealthyStoreInAnExactArea) {
  const Bytes good = Store(64, {Rec(u"F", kVendor, {7})});
  auto edited = [&](std::function<void(Bytes&)> edit) {
    Bytes s = good;
    edit(s);
    return WithFlash(s);
  };
  constexpr uint32_t kTop = uint32_t((uint64_t(1) << 32) - 80);
  struct Case {
    const char* what;
    Platform platform;
    bool found;
    Reports first_call, second_call;  // each call looks up twice: reset gate, then the name
  };
  Platform fallback_only;
  fallback_only.areas[kAreaTypeFallback] = {kEfiSuccess, {{kFlashBase, good.size()}}};
  fallback_only.flash = {{kFlashBase, good}};
  Platform two_entries = WithFlash(good);
  two_entries.areas[kAreaTypePrimary].entries.push_back({kFlashBase, good.size()});
  Platform query_error = WithFlash(good);
  query_error.areas[kAreaTypePrimary].status = kEfiNotFound;
  Platform base_zero = WithFlash(good);
  base_zero.areas[kAreaTypePrimary].entries[0].base = 0x100000000ull;  // low 32 bits: 0
  Platform wraps = WithFlash(good, kTop);
  wraps.areas[kAreaTypePrimary].entries[0].length = 81;
  Platform short_area = WithFlash(good);
  short_area.areas[kAreaTypePrimary].entries[0].length = good.size() - 1;
  Platform unsized = edited([](Bytes& s) { PutU32(s, 4, 0xFFFFFFFF), PutU32(s, 12, 0); });
  unsized.areas[kAreaTypePrimary].entries[0].length = 0x100000000ull - kFlashBase;

  const Case cases[] = {
      {"primary", WithFlash(good), true, {}, {}},
      {"ends at 2^32", WithFlash(good, kTop), true, {}, {}},
      {"Crc32 0", edited([](Bytes& s) { s[70] = 0, PutU32(s, 12, 0); }), true, {}, {}},
      {"fallback", fallback_only, true, {k319}, {}},
      {"no service", WithoutFlashService(), false, {k378, k378}, {k378, k378}},
      {"no areas", {}, false, {k319, k319, k319, k319}, {k319, k319, k319, k319}},
      {"two entries", two_entries, false, {k319, k319}, {k319, k319}},
      {"query error", query_error, false, {k319, k319, k319, k319}, {k319, k319, k319, k319}},
      {"base 0", base_zero, false, {k319, k319}, {k319, k319}},
      {"area wraps", wraps, false, {k319, k319}, {k319, k319}},
      {"store past area", short_area, false, {k319, k319}, {k319, k319}},
      {"Size 0xFFFFFFFF", unsized, false, {k319, k319}, {k319, k319}},
      {"State 0xFF", edited([](Bytes& s) { s[9] = 0xFF; }), false, {k319, k319}, {k319, k319}},
      {"Flags bit 0", edited([](Bytes& s) { s[10] = 0xFF; }), false, {k319, k319}, {k319, k319}},
      {"bad CRC", edited([](Bytes& s) { s[70] = 0; }), false, {k319, k319}, {k319, k319}},
  };
  for (const auto& c : cases) {
    auto created = Model::Create(c.platform);
    ASSERT_TRUE(created) << c.what << ": " << created.error;
    Model& m = *created;
    auto first = Get(m, u"F", kVendor);
    EXPECT_EQ(first.status, c.found ? kEfiSuccess : kEfiNotFound) << c.what;
    EXPECT_EQ(first.asserts, c.first_call) << c.what;
    EXPECT_EQ(Get(m, u"F", kVendor).asserts, c.second_call) << c.what;
  }
}

TEST(FlashDiscovery, WithoutACacheHobRetriesOnEveryLookup) {
  Platform p;
  p.areas[kAreaTypeFallback] = {kEfiSuccess, {{kFlashBase, 80}}};
  p.flash = {{kFlashBase, Store(64, {Rec(u"F", kVendor, {7})})}};
  struct Case {
    uint32_t failing;
    Reports first_call, second_call;
  };
  for (const Case& c : {Case{Platform::kAlways, {k319, k319}, {k319, k319}},
                       Case{1, {k319, k319}, {}}, Case{0, {k319}, {}}}) {
    p.failing_cache_creations = c.failing;
    Model m = Make(p);
    auto first = Get(m, u"F", kVendor);
    EXPECT_EQ(first.status, kEfiSuccess);
    EXPECT_EQ(first.asserts, c.first_call) << c.failing;
    EXPECT_EQ(Get(m, u"F", kVendor).asserts, c.second_call) << c.failing;
  }
}

TEST(FlashDiscovery, HobHitsNeedNoFlash) {
  Model m = Make(WithHob(Hob({Rec(u"H", kVendor, {1})}), false));
  auto r = Get(m, u"H", kVendor);
  EXPECT_EQ(r.status, kEfiSuccess);
  EXPECT_EQ(r.asserts, Reports{k378});  // the reset gate's lookup only
}

// ---------------------------------------------------------------------------
// Inputs the module could not survive

TEST(Model, RefusesInputsThatWouldFaultTheModule) {
  Platform unbacked;
  unbacked.areas[kAreaTypePrimary] = {kEfiSuccess, {{kFlashBase, 0x100}}};
  auto no_flash = Model::Create(unbacked);
  EXPECT_FALSE(no_flash);
  EXPECT_NE(no_flash.error.find("type 11 at 0xFFF00000"), std::string::npos) << no_flash.error;

  Platform overlap;
  overlap.flash = {{0x1000, Bytes(0x100)}, {0x10F0, Bytes(0x10)}};
  EXPECT_FALSE(Model::Create(overlap));

  Model m = Make(WithHob(Hob({Rec(u"A", kVendor, {1, 2, 3, 4})})));
  EXPECT_FALSE(m.GetVariable({u"A", kVendor, false, 8, Bytes(2)}));
  EXPECT_FALSE(m.GetNextVariableName({8, Bytes{'A', 0}, kVendor}));  // no NUL in the buffer
  EXPECT_FALSE(m.GetNextVariableName({8, Bytes(2, 0), kVendor}));   // 4-byte name, 2-byte buffer
  EXPECT_FALSE(m.SetVariable({u"B", kVendor, 7, 8, Bytes(2)}));
}

}  // namespace
}  // namespace kiv::varmodel
