/*
 * Drives the reference model through hand-built platforms and compares its answers with expected
 * statuses, output buffers, assertion reports and HOB store bytes. Small builders turn records
 * into sealed store images, wrap those in a Platform and create a Model; thin wrappers then issue
 * service calls with buffers that match the sizes they claim. State carries over between calls on
 * one Model, so the order of calls within a test matters, and tests that need a clean start create
 * a new Model. Assertion reports double as a lookup counter: with the flash-area service missing,
 * a lookup that reaches flash leaves one report.
 */
#include "address_space.h"
#include "guids.h"
#include "varmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kiv::model {
namespace {

// Two distinct vendor GUIDs let the tests show that a variable is identified by name and GUID
// together, not by name alone.
const Guid kVendor = GuidOf("11111111-2222-3333-4444-555555555555");
const Guid kOther = GuidOf("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
// Lies 1 MiB below 2^32, so the small stores mapped here stay clear of the top of the address
// space; tests about that boundary pass their own base.
constexpr uint32_t kFlashBase = 0xFFF00000;
// The module's reports: QueryArea answered an error, no flash-area service,
// no room in the HOB store.
const AssertReport& kQuery = kReportQueryArea;
// Appears once for each lookup that reaches flash while the service is missing, so the number of
// copies in a result tells how many such lookups ran.
const AssertReport& kNoPpi = kReportLocateFlashArea;
const AssertReport& kFull = kReportNoRoom;
using Reports = std::vector<AssertReport>;
using Bytes = std::vector<uint8_t>;
using namespace efi;
using store::Crc32;
using store::PutLe32;

// The attributes are in stored form, unlike those given to Set: bit 31 set means a DataCrc32 word
// sits at offset 32 and the name starts at 36. A one-letter name with one data byte therefore
// takes 32 + 4 + 4 + 1 = 41 bytes. The record comes out live with a matching CRC; tests that want
// a bad one flip a bit afterwards.
Bytes Rec(std::u16string_view name, const Guid& guid, Bytes data, uint32_t attributes = 0x80000007) {
  return store::EncodeLiveRecord(store::NameBytes(name), guid, attributes, data);
}

// Dereferences the optional unchecked, so at + 4 must lie within bytes.
uint32_t GetU32(std::span<const uint8_t> bytes, size_t at) { return *store::GetLe32(bytes, at); }
bool Valid(std::span<const uint8_t> store) {
  return store::CheckStoreHeader(store).verdict == store::Verdict::Valid;
}

// A store of 16 + size bytes: header, the records back to back, 0xFF fill,
// and a computed CRC.
Bytes Store(uint32_t size, const std::vector<Bytes>& records) {
  // The records' total length must not exceed size, because the copy below does no bounds check.
  // One 41-byte record fits in Store(64), two need at least 82.
  Bytes s(16 + size_t(size), 0xFF);
  store::WriteStoreHeader(s, store::NewStoreHeader(size));
  size_t at = 16;
  for (const auto& r : records) {
    std::copy(r.begin(), r.end(), s.begin() + ptrdiff_t(at));
    at += r.size();
  }
  // Sealing has to come after the records are in place, since the CRC covers them. A test that
  // edits the returned bytes therefore leaves a stale CRC, unless it also writes 0 to the CRC
  // field at offset 12.
  EXPECT_TRUE(store::SealStore(s));
  return s;
}

// Damaged records go in before sealing, so the store as a whole still passes its checks and only
// the record itself is bad.
HobStoreBytes Hob(const std::vector<Bytes>& records) {
  const Bytes s = Store(KIV_HOB_VARIABLE_STORE_RECORD_BYTES, records);
  HobStoreBytes h;
  std::copy(s.begin(), s.end(), h.begin());
  return h;
}

// A platform whose primary area holds `store` at `base`.
Platform WithFlash(Bytes store, uint32_t base = kFlashBase) {
  Platform p;
  // The area is exactly as long as the store, the tightest length that is accepted. It must be set
  // before the next line moves the store away, or size() would no longer give its length.
  p.areas[FLASH_AREA_TYPE_PRIMARY] = {kSuccess, {{base, store.size()}}};
  p.flash = {{base, std::move(store)}};
  return p;
}

// A platform with the given HOB store (none: it was never made) and no flash
// areas; without the flash-area service every flash lookup reports kNoPpi.
Platform WithHob(std::optional<HobStoreBytes> hob, bool flash_service = true) {
  // With the service present but no areas known to it, a flash lookup finds no store and makes no
  // report; with the service absent it finds none either but reports kNoPpi.
  Platform p;
  p.hob_store = std::move(hob);
  p.flash_ppi_installed = flash_service;
  return p;
}
Platform WithoutFlashService() { return WithHob(store::FreshHobStore(), false); }

// For platforms that must be accepted. There is no Model to return when Create refuses, so the
// whole test program stops; tests that expect a refusal call Model::Create themselves.
Model Make(Platform p) {
  auto m = Model::Create(std::move(p));
  if (!m) {
    ADD_FAILURE() << m.error;
    std::abort();
  }
  return std::move(*m.value);
}

// The room serves both as *DataSize and as the real buffer length, so the claim cannot exceed the
// buffer. The 0xCC fill makes bytes the service left alone recognisable. The check is EXPECT, not
// ASSERT, because a fatal assertion cannot be used in a function that returns a value.
GetVariableResult Get(Model& m, std::u16string name, const Guid& guid, uint32_t room = 64) {
  auto r = m.GetVariable({name, guid, false, room, Bytes(room, 0xCC)});
  EXPECT_TRUE(r) << r.error;
  return r ? *r : GetVariableResult{};
}

// The default 7 is the caller's form: for non-empty data the service flips bit 31 and stores
// 0x80000007, which adds a data CRC.
SetVariableResult Set(Model& m, std::u16string name, const Guid& guid, Bytes data,
                      uint32_t attributes = 7) {
  auto r = m.SetVariable({name, guid, attributes, uint32_t(data.size()), data});
  EXPECT_TRUE(r) << r.error;
  return r ? *r : SetVariableResult{};
}

// The room counts bytes, not characters: 64 holds at most 31 characters and the NUL. A longer name
// would be truncated by NameBuffer.
GetNextResult Next(Model& m, std::u16string name, const Guid& guid, uint32_t room = 64) {
  auto r = m.GetNextVariableName({room, NameBuffer(name, room), guid});
  EXPECT_TRUE(r) << r.error;
  return r ? *r : GetNextResult{};
}

// The reported size can exceed the buffer after a kBufferTooSmall answer, hence the clamp before
// taking the span. The result must hold a name buffer.
std::u16string NameOf(const GetNextResult& r) {
  const size_t size = std::min<size_t>(r.name_size.value_or(0), r.name_buffer->size());
  return store::ReadStoredName(std::span(*r.name_buffer).first(size)).units;
}

// Every name an enumeration from the empty name yields, and the status that
// ended it.
std::pair<std::vector<std::u16string>, uint32_t> Enumerate(Model& m) {
  // An empty name starts the listing whatever GUID comes with it, so kOther is an arbitrary start.
  // After that, the name and GUID of one answer are the input of the next call.
  std::vector<std::u16string> names;
  std::u16string name;
  Guid guid = kOther;
  // A listing that kept returning to the same variable would not end by itself; after 200 steps
  // the impossible status 0xDEAD makes the comparison fail instead of hanging.
  for (int guard = 0; guard < 200; ++guard) {
    auto r = Next(m, name, guid);
    if (r.status != kSuccess) return {names, r.status};
    name = NameOf(r);
    guid = *r.guid;
    names.push_back(name);
  }
  return {names, 0xDEAD};
}

// The offset is that of the record within the store data, so the first record is at 16, right
// after the store header. The HOB store must exist.
uint8_t StateAt(const Model& m, size_t offset) {
  return (*m.HobStore())[offset + offsetof(VAR_RECORD_HEADER, State)];
}

// ---------------------------------------------------------------------------
// SetVariable

TEST(SetVariable, WritesTheRecordWithBit31Inverted) {
  // The expected bytes are spelled out by hand and not built with EncodeLiveRecord, so that a
  // layout mistake in the encoder cannot hide itself.
  const Bytes guid(kVendor.begin(), kVendor.end());
  const uint32_t crc = Crc32(Bytes{1, 2, 3, 4});
  // The CRC word is stored little-endian, low byte first.
  const uint8_t c[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  struct Case {
    uint32_t attributes_in;
    uint32_t stored;
    Bytes header;  // StartId .. DataSize, then the GUID, then the rest
    Bytes rest;
  };
  // The two cases are mirror images: 7 is stored as 0x80000007 and gains a CRC word, 0x80000007 is
  // stored as 7 and has none, which moves the name from offset 36 to 32.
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
    ASSERT_EQ(Set(m, u"A", kVendor, {1, 2, 3, 4}, k.attributes_in).status, kSuccess);
    Bytes expected = k.header;
    expected.insert(expected.end(), guid.begin(), guid.end());
    expected.insert(expected.end(), k.rest.begin(), k.rest.end());
    const HobStoreBytes& s = *m.HobStore();
    EXPECT_EQ(Bytes(s.begin() + 16, s.begin() + 16 + ptrdiff_t(expected.size())), expected);
    // The byte right after the record is still fill, so the write did not run past the record's
    // end.
    EXPECT_EQ(s[16 + expected.size()], 0xFF);
    // The store CRC at offset 12 covers the record area from offset 16 on, not the store header,
    // and has to be renewed by the write.
    EXPECT_EQ(GetU32(s, 12), Crc32(std::span(s).subspan(16, KIV_HOB_VARIABLE_STORE_RECORD_BYTES)));

    auto r = Get(m, u"A", kVendor, 4);
    EXPECT_EQ(r.status, kSuccess);
    // A reader gets the stored attributes with bit 31 flipped, not the value the writer passed.
    EXPECT_EQ(r.attributes, k.stored);
    EXPECT_EQ(*r.data, (Bytes{1, 2, 3, 4}));
  }
}

TEST(SetVariable, SupersedesTheOlderHobCopy) {
  Model m = Make({});
  ASSERT_EQ(Set(m, u"A", kVendor, {1}).status, kSuccess);
  ASSERT_EQ(Set(m, u"A", kVendor, {2, 2}).status, kSuccess);
  // The first record spans 41 bytes from offset 16, so the second starts at 57. The old copy keeps
  // its bytes and only its State changes, which is enough for lookups to pass over it.
  EXPECT_EQ(StateAt(m, 16), VAR_SUPERSEDED_RECORD_STATE);
  EXPECT_EQ(StateAt(m, 16 + 41), VAR_STATE_VALID);
  // Both the new record and the State change alter bytes under the store CRC, so a valid header
  // here shows that the CRC was recomputed after the last of them.
  EXPECT_EQ(Valid(*m.HobStore()), true);
  auto r = Get(m, u"A", kVendor);
  EXPECT_EQ(r.data_size, 2u);
  EXPECT_EQ(r.data->at(0), 2);
  // Another GUID is another variable: nothing is superseded.
  ASSERT_EQ(Set(m, u"A", kOther, {3}).status, kSuccess);
  // The copy at 57 belongs to kVendor, and writing the same name under kOther must leave it live.
  EXPECT_EQ(StateAt(m, 16 + 41), VAR_STATE_VALID);
}

// The fresh store has 992 bytes of room; a 1-char name with a data CRC takes
// 40 bytes plus the data.
TEST(SetVariable, FitsRecordsUpToTheRecordStartLimitAndRefusesTheFirstThatDoesNot) {
  struct Case {
    uint32_t data_bytes;
    uint32_t status;
  };
  for (const Case c : {Case{951, kSuccess}, Case{952, kSuccess}, Case{953, kOutOfResources},
                       Case{1000, kOutOfResources}}) {
    // An empty but valid flash store lets lookups in flash end without a report, so kFull is the
    // only report that can show up here.
    Model m = Make(WithFlash(Store(64, {})));
    // A copy, not a reference: HobStore() refers to the model's own bytes, which a faulty refusal
    // would change along with it.
    const HobStoreBytes before = *m.HobStore();
    auto r = Set(m, u"A", kVendor, Bytes(c.data_bytes, 0x11));
    EXPECT_EQ(r.status, c.status) << c.data_bytes;
    if (c.status != kSuccess) {
      EXPECT_EQ(r.asserts, Reports{kFull});
      EXPECT_EQ(*m.HobStore(), before);
      continue;
    }
    EXPECT_TRUE(r.asserts.empty());
    const HobStoreBytes& s = *m.HobStore();
    // The largest record takes 40 + 952 = 992 bytes and ends at 16 + 992 = 1008, so the last 16
    // bytes of the 1024 must still be fill.
    EXPECT_TRUE(std::all_of(s.begin() + 1008, s.end(), [](uint8_t b) { return b == 0xFF; }));
    // Whatever is left, even the 1 byte after the 951-byte write, holds no
    // other record.
    auto again = Set(m, u"B", kVendor, {});
    // Even a record with no data needs 36 bytes, a 32-byte header and the 4-byte name, and the two
    // successful writes leave 1 and 0 bytes.
    EXPECT_EQ(again.status, kOutOfResources);
    EXPECT_EQ(again.asserts, Reports{kFull});
  }
}

TEST(SetVariable, RefusesADataSizeTooBigForTheStoreBeforeReadingData) {
  Model m = Make(WithFlash(Store(64, {})));
  // The buffer holds 4 bytes while the call claims 0xFFFFFFFF, so reading the data first would
  // give an error result instead of a status. The record length must also not be summed in 32
  // bits: 40 + 0xFFFFFFFF would wrap to 39 and seem to fit.
  auto r = m.SetVariable({u"A", kVendor, 7, 0xFFFFFFFF, Bytes(4, 0)});
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->status, kOutOfResources);
  EXPECT_EQ(r->asserts, Reports{kFull});
}

TEST(SetVariable, WritesAtTheFirstRecordTheWalkRefuses) {
  const Bytes good = Rec(u"A", kVendor, {1});
  Bytes oversized = Rec(u"Z", kVendor, {9});
  // Offset 8 is NameSize. The store is sealed after this edit, so its CRC matches and the walk
  // stops at this record rather than the store being refused.
  PutLe32(oversized, 8, 0xFFFFFFF0);
  // Oversized: the new record lands on top of it.
  Model m = Make(WithHob(Hob({good, oversized})));
  ASSERT_EQ(Set(m, u"B", kVendor, {2}).status, kSuccess);
  // The new record starts at 16 + 41 = 57, where the refused one began, and its name follows 36
  // bytes later.
  EXPECT_EQ((*m.HobStore())[16 + good.size() + 36], 'B');
  EXPECT_EQ(Get(m, u"B", kVendor).status, kSuccess);

  // A record at 900 claiming 200 bytes reaches past the HOB: the write
  // position is 900, and the room test decides with 108 bytes left.
  Bytes tail = Rec(u"T", kVendor, Bytes(160, 0));
  tail.resize(40);
  // The first record takes 40 + 844 = 884 bytes, which puts the damaged one at 16 + 884 = 900.
  // Room ends at 1008, leaving 108: 40 + 68 fits exactly and 40 + 69 does not.
  const HobStoreBytes damaged = Hob({Rec(u"A", kVendor, Bytes(844, 1)), tail});
  Model fits = Make(WithHob(damaged));
  ASSERT_EQ(Set(fits, u"B", kVendor, Bytes(68, 2)).status, kSuccess);  // 108 bytes
  EXPECT_EQ((*fits.HobStore())[900 + 36], 'B');
  Model too_big = Make(WithHob(damaged));
  EXPECT_EQ(Set(too_big, u"B", kVendor, Bytes(69, 2)).status, kOutOfResources);
}

TEST(SetVariable, RefusesBadArgumentsAndUnusableStores) {
  HobStoreBytes corrupt = store::FreshHobStore();
  // Byte 600 is fill in an empty store, but the store CRC covers it, so this one change makes the
  // whole store unusable.
  corrupt[600] = 0;
  HobStoreBytes oversize = store::FreshHobStore();  // 16 + 1009 does not fit the HOB
  // Offset 4 is Size and offset 12 the CRC. A CRC of 0 turns the CRC check off, so the store is
  // refused for its Size alone.
  PutLe32(oversize, 4, 1009), PutLe32(oversize, 12, 0);
  struct Case {
    const char* what;
    std::optional<HobStoreBytes> hob;
    SetVariableCall call;
    uint32_t status;
    Reports asserts;  // the flash-area service is missing: kNoPpi shows each lookup
  };
  // The report counts pin the order of the checks. Null arguments are refused before a lookup; the
  // reset gate then makes one lookup; the empty name and the unusable store are refused after it;
  // a valid write makes a second lookup for an older copy.
  const Case cases[] = {
      {"null name", store::FreshHobStore(), {std::nullopt, kVendor, 7, 1, Bytes{1}}, kInvalidParameter, {}},
      {"null GUID", store::FreshHobStore(), {u"A", std::nullopt, 7, 1, Bytes{1}}, kInvalidParameter, {}},
      {"null data", store::FreshHobStore(), {u"A", kVendor, 7, 1, std::nullopt}, kInvalidParameter, {}},
      {"empty name", store::FreshHobStore(), {u"", kVendor, 7, 1, Bytes{1}}, kInvalidParameter, {kNoPpi}},
      {"no HOB store", std::nullopt, {u"A", kVendor, 7, 1, Bytes{1}}, kOutOfResources, {kNoPpi}},
      {"corrupt store", corrupt, {u"A", kVendor, 7, 1, Bytes{1}}, kUnsupported, {kNoPpi}},
      {"Size past the HOB", oversize, {u"A", kVendor, 7, 1, Bytes{1}}, kUnsupported, {kNoPpi}},
      {"valid", store::FreshHobStore(), {u"A", kVendor, 7, 1, Bytes{1}}, kSuccess, {kNoPpi, kNoPpi}},
  };
  for (const auto& c : cases) {
    Model m = Make(WithHob(c.hob, false));
    auto r = m.SetVariable(c.call);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->asserts, c.asserts) << c.what;
    if (c.status != kSuccess) {
      // A refused call must leave the store byte for byte as it was, including one that was
      // already corrupt or absent.
      EXPECT_EQ(m.HobStore(), c.hob) << c.what;
    }
  }
}

TEST(SetVariable, EmptyDataWritesARecordThatReadsButIsNeverListed) {
  Model m = Make(WithFlash(Store(64, {Rec(u"F", kVendor, {5})})));
  ASSERT_EQ(Set(m, u"A", kVendor, {}, 7).status, kSuccess);
  // Attributes 7 would normally be stored as 0x80000007, but with no data there is nothing to
  // check, so bit 31 stays clear and the record is just 36 bytes.
  EXPECT_EQ(GetU32(*m.HobStore(), 16 + 4), 7u);  // bit 31 cleared: no CRC word
  EXPECT_EQ((*m.HobStore())[16 + 36], 0xFF);     // 32 + NameSize 4
  auto r = Get(m, u"A", kVendor, 8);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.data_size, 0u);
  EXPECT_EQ(*r.data, Bytes(8, 0xCC));
  // The HOB store has a live record, so enumeration stays there and finds
  // nothing with data.
  EXPECT_EQ(Enumerate(m), std::make_pair(std::vector<std::u16string>{}, kNotFound));
}

TEST(ResetRequest, OnceWrittenHidesAndDeniesEverything) {
  Model m = Make(WithFlash(Store(64, {Rec(u"F", kVendor, {5})})));
  ASSERT_EQ(Set(m, u"A", kVendor, {1}).status, kSuccess);
  // This write succeeds because the gate is tested before the record exists. The record has no
  // data, so its mere presence is what counts from now on.
  ASSERT_EQ(Set(m, u"ResetNVRam", guids::kResetRequestVar, {}).status, kSuccess);
  const HobStoreBytes before = *m.HobStore();
  EXPECT_EQ(Set(m, u"B", kVendor, {1}).status, kAccessDenied);
  // The empty name gives kAccessDenied and not kInvalidParameter, so the reset gate comes before
  // the name check.
  EXPECT_EQ(Set(m, u"", kVendor, {1}).status, kAccessDenied);
  EXPECT_EQ(Get(m, u"A", kVendor).status, kNotFound);
  EXPECT_EQ(Get(m, u"F", kVendor).status, kNotFound);
  EXPECT_EQ(Get(m, u"ResetNVRam", guids::kResetRequestVar).status, kNotFound);
  EXPECT_EQ(Next(m, u"", kVendor).status, kNotFound);
  EXPECT_EQ(*m.HobStore(), before);
}

TEST(ResetRequest, InFlashAlsoDenies) {
  Model m = Make(WithFlash(Store(64, {Rec(u"ResetNVRam", guids::kResetRequestVar, {1})})));
  // The request may live in either store, and the HOB store is empty here, so the denial comes
  // from the flash record.
  EXPECT_EQ(Set(m, u"A", kVendor, {1}).status, kAccessDenied);
  // Under another GUID the name means nothing.
  Model other = Make(WithFlash(Store(64, {Rec(u"ResetNVRam", kVendor, {1})})));
  EXPECT_EQ(Set(other, u"A", kVendor, {1}).status, kSuccess);
}

// ---------------------------------------------------------------------------
// GetVariable

TEST(GetVariable, DefaultSettingsBootHidesVariablesBeforeAnyCheck) {
  Platform p = WithoutFlashService();
  p.boot_mode = BOOT_WITH_DEFAULT_SETTINGS;
  Model m = Make(std::move(p));
  // With every argument null the answer is still kNotFound, so the boot mode is tested ahead of
  // the argument checks.
  auto null_name = m.GetVariable({std::nullopt, std::nullopt, true, std::nullopt, std::nullopt});
  ASSERT_TRUE(null_name);
  EXPECT_EQ(null_name->status, kNotFound);
  EXPECT_TRUE(null_name->asserts.empty());  // no lookup ran
  ASSERT_EQ(Set(m, u"A", kVendor, {1}).status, kSuccess);
  EXPECT_EQ(Get(m, u"A", kVendor).status, kNotFound);
  // The boot mode affects GetVariable alone: SetVariable stored the record and enumeration still
  // names it.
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
    EXPECT_EQ(r->status, kInvalidParameter);
    EXPECT_TRUE(r->asserts.empty());
  }
}

TEST(GetVariable, NegotiatesTheSizeBeforeTouchingData) {
  Model m = Make(WithFlash(Store(64, {})));
  ASSERT_EQ(Set(m, u"A", kVendor, {1, 2, 3, 4}).status, kSuccess);
  ASSERT_EQ(Set(m, u"E", kVendor, {}).status, kSuccess);
  struct Case {
    std::u16string name;
    uint32_t size_in;
    bool data_null;
    uint32_t status;
    uint32_t size_out;
  };
  // The size is compared before the Data pointer is looked at: null Data with size 0 gives
  // kBufferTooSmall, as a caller asking for the size expects, and becomes kInvalidParameter only
  // once the size is enough. For the empty record size 0 is already enough, so null Data succeeds.
  const Case cases[] = {
      {u"A", 0, false, kBufferTooSmall, 4}, {u"A", 3, false, kBufferTooSmall, 4},
      {u"A", 4, false, kSuccess, 4},        {u"A", 4, true, kInvalidParameter, 4},
      {u"A", 0, true, kBufferTooSmall, 4},  {u"E", 0, true, kSuccess, 0},
  };
  for (const auto& c : cases) {
    const Bytes buffer(6, 0xCC);
    auto r = m.GetVariable({c.name, kVendor, false, c.size_in,
                            c.data_null ? std::nullopt : std::optional(buffer)});
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->data_size, c.size_out);
    if (r->status != kSuccess) {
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
  EXPECT_EQ(no_attributes->status, kSuccess);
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
  // The call that discovers the bad CRC does not go on to flash itself. It marks the HOB record
  // and answers kNotFound with the outputs untouched; the next lookup skips the marked record and
  // reaches the flash copy.
  EXPECT_EQ(r->status, kNotFound);
  EXPECT_EQ(r->data_size, 4u);
  EXPECT_EQ(*r->data, Bytes(4, 0xCC));
  EXPECT_FALSE(r->attributes);
  EXPECT_EQ(StateAt(m, 16), VAR_DATA_BAD_RECORD_STATE);
  EXPECT_EQ(Valid(*m.HobStore()), true);

  auto again = Get(m, u"X", kVendor);
  EXPECT_EQ(again.status, kSuccess);
  EXPECT_EQ(again.data->at(0), 0xAA);
}

TEST(GetVariable, NeverTestsTheDataCrcOfAnEmptyRecord) {
  // Built directly because SetVariable clears bit 31 for empty data and so would not write such a
  // record.
  Bytes empty = Rec(u"E", kVendor, {}, 0x80000007);
  PutLe32(empty, 32, 0x12345678);  // a CRC word that no empty data matches
  Model m = Make(WithHob(Hob({empty})));
  auto r = Get(m, u"E", kVendor);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.data_size, 0u);
  EXPECT_EQ(r.attributes, 0x80000007u);
  EXPECT_EQ(StateAt(m, 16), VAR_STATE_VALID);
}

TEST(GetVariable, BadDataCrcInFlashOnlyAnswersNotFound) {
  Bytes bad = Rec(u"X", kVendor, {0xBB});
  bad[32] ^= 1;
  Model m = Make(WithFlash(Store(64, {bad})));
  const HobStoreBytes before = *m.HobStore();
  EXPECT_EQ(Get(m, u"X", kVendor).status, kNotFound);
  // Flash is read-only, so a bad record there cannot be marked, and the HOB store must not be
  // altered in its place.
  EXPECT_EQ(*m.HobStore(), before);
}

TEST(GetVariable, SearchesTheHobStoreFirstAndEmptyNamesTakeTheFirstLiveRecord) {
  Bytes dead = Rec(u"D", kVendor, {0xDD});
  dead[offsetof(VAR_RECORD_HEADER, State)] = VAR_SUPERSEDED_RECORD_STATE;
  // Each record is 41 bytes, so the three take 123 of the 128. The superseded one comes first to
  // show that the walk steps over it, for named and empty lookups alike.
  Platform p = WithFlash(Store(128, {dead, Rec(u"X", kVendor, {0xAA}), Rec(u"F", kOther, {0xFF})}));
  p.hob_store = Hob({dead, Rec(u"X", kVendor, {0xBB}), Rec(u"H", kOther, {0x11})});
  Model m = Make(std::move(p));
  EXPECT_EQ(Get(m, u"X", kVendor).data->at(0), 0xBB);
  EXPECT_EQ(Get(m, u"F", kOther).data->at(0), 0xFF);
  EXPECT_EQ(Get(m, u"X", kOther).status, kNotFound);
  EXPECT_EQ(Get(m, u"D", kVendor).status, kNotFound);
  EXPECT_EQ(Get(m, u"", kOther).data->at(0), 0xBB);  // whatever the GUID

  // A HOB store corrupted by someone else is as good as none.
  HobStoreBytes corrupt = *m.HobStore();
  // The three records end at 16 + 123 = 139, so byte 900 is fill. The records are intact, yet the
  // CRC mismatch rules out the whole store for lookups.
  corrupt[900] = 0;
  ASSERT_TRUE(m.OverwriteHobStore(corrupt));
  EXPECT_EQ(Get(m, u"X", kVendor).data->at(0), 0xAA);
  EXPECT_EQ(Get(m, u"H", kOther).status, kNotFound);
  EXPECT_EQ(Get(m, u"", kVendor).data->at(0), 0xAA);
  EXPECT_EQ(Set(m, u"N", kVendor, {1}).status, kUnsupported);
}

TEST(GetVariable, ComparesStoredNamesOnlyWithinNameSize) {
  // With NameSize 4 the stored name ends without a NUL, and comparing further would run into the
  // data, so the lookup must treat it as no match. The two NUL bytes are erased so that the
  // record's length agrees with its sizes and the walk still finds the next record.
  Bytes no_nul = Rec(u"AB", kVendor, {1});  // NameSize 6 -> 4: "AB" without NUL
  PutLe32(no_nul, 8, 4);
  no_nul.erase(no_nul.begin() + 36 + 4, no_nul.begin() + 36 + 6);
  Bytes padded = store::EncodeLiveRecord(Bytes{'C', 0, 0, 0, 0, 0, 0, 0}, kVendor, 0x80000007, Bytes{2});
  Model m = Make(WithFlash(Store(128, {no_nul, padded})));
  EXPECT_EQ(Get(m, u"AB", kVendor).status, kNotFound);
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
  // A live record in the HOB store keeps enumeration there, so the flash names F1 and F2 are not
  // listed even after H2.
  EXPECT_EQ(Enumerate(m), std::make_pair(std::vector<std::u16string>{u"H1", u"H2"}, kNotFound));
  // Given a flash variable, it goes on through flash.
  auto r = Next(m, u"F1", kVendor);
  EXPECT_EQ(NameOf(r), u"F2");
  EXPECT_EQ(r.guid, kOther);
  EXPECT_EQ(Next(m, u"F2", kOther).status, kNotFound);
  // The name exists but under kOther, and a starting point must match in both name and GUID.
  EXPECT_EQ(Next(m, u"F2", kVendor).status, kNotFound);  // no such variable
}

TEST(GetNextVariableName, ListsFlashLiveRecordsWithDataWhenTheHobStoreHasNone) {
  Bytes dead = Rec(u"D", kVendor, {1});
  dead[offsetof(VAR_RECORD_HEADER, State)] = VAR_DATA_BAD_RECORD_STATE;
  Bytes bad = Rec(u"B", kVendor, {1});
  bad[32] ^= 1;
  Model m = Make(WithFlash(
      Store(256, {Rec(u"E", kVendor, {}), dead, Rec(u"X", kVendor, {1}), bad, Rec(u"Y", kOther, {2})})));
  const HobStoreBytes before = *m.HobStore();
  // Three records drop out for different reasons: E has no data, D is not live and B fails its
  // data CRC. X and Y remain, in store order.
  EXPECT_EQ(Enumerate(m), std::make_pair(std::vector<std::u16string>{u"X", u"Y"}, kNotFound));
  EXPECT_EQ(*m.HobStore(), before);
}

TEST(GetNextVariableName, SkipsAndMarksBadHobRecords) {
  Bytes bad = Rec(u"A", kVendor, {1});
  bad[32] ^= 1;
  Model m = Make(WithHob(Hob({bad, Rec(u"B", kVendor, {2})})));
  auto r = Next(m, u"", kVendor);
  EXPECT_EQ(NameOf(r), u"B");
  EXPECT_EQ(StateAt(m, 16), VAR_DATA_BAD_RECORD_STATE);
  // Marking the skipped record changes a State byte under the store CRC, so the CRC has to be
  // renewed even though the caller only asked for a name.
  EXPECT_EQ(Valid(*m.HobStore()), true);
}

TEST(GetNextVariableName, NeedsABufferOfTheWholeNameSize) {
  Model m = Make(WithHob(Hob({Rec(u"AB", kOther, {1})})));  // NameSize 6
  // The real buffer is 8 bytes both times and only the claimed size differs. NameSize 6 counts
  // "AB" and its NUL, so 5 is one byte short; both answers report 6.
  for (uint32_t room : {5u, 6u}) {
    const Bytes buffer = NameBuffer(u"", 8);
    auto r = m.GetNextVariableName({room, buffer, kVendor});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name_size, 6u);
    if (room == 5) {
      EXPECT_EQ(r->status, kBufferTooSmall);
      EXPECT_EQ(*r->name_buffer, buffer);
      EXPECT_EQ(r->guid, kVendor);
    } else {
      EXPECT_EQ(r->status, kSuccess);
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
  // Each call built field by field: GCC 12 takes the nested optionals of a
  // braced table for uninitialised.
  auto call = [](std::optional<uint32_t> size, std::optional<Bytes> buffer,
                 std::optional<Guid> guid) {
    GetNextCall c;
    c.name_size = size;
    c.name_buffer = std::move(buffer);
    c.guid = guid;
    return c;
  };
  // Null size and null buffer are refused before a lookup. The null GUID is refused after the
  // reset gate, which accounts for its one report; the unknown name Q adds a second report when
  // its own lookup reaches flash.
  const std::vector<Case> cases = {
      {call(std::nullopt, NameBuffer(u"", 8), kVendor), kInvalidParameter, {}},
      {call(8, std::nullopt, kVendor), kInvalidParameter, {}},
      // The lookup refuses a null GUID even for the empty name.
      {call(8, NameBuffer(u"", 8), std::nullopt), kInvalidParameter, {kNoPpi}},
      {call(8, NameBuffer(u"Q", 8), kVendor), kNotFound, {kNoPpi, kNoPpi}},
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
  // The store is 16 + 41 + 41 = 98 bytes, so it starts at 0xFFFFFF9E and the last byte of B is at
  // 0xFFFFFFFF. An end test that compares 32-bit addresses could miss B or start over from 0.
  Model m = Make(WithFlash(s, uint32_t(kAddressSpaceEnd - s.size())));
  EXPECT_EQ(NameOf(Next(m, u"A", kVendor)), u"B");
  auto r = Get(m, u"B", kVendor);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.data->at(0), 2);
  EXPECT_EQ(Next(m, u"B", kVendor).status, kNotFound);
  EXPECT_EQ(Get(m, u"C", kVendor).status, kNotFound);
}

// ---------------------------------------------------------------------------
// Flash store discovery and its reports

TEST(FlashDiscovery, AcceptsOnlyASoundHealthyStoreInAnExactArea) {
  const Bytes good = Store(64, {Rec(u"F", kVendor, {7})});
  // Edits a copy after sealing, so a change to the record area leaves the CRC stale, while a
  // change to the header bytes does not affect it and is judged alone.
  auto edited = [&](std::function<void(Bytes&)> edit) {
    Bytes s = good;
    edit(s);
    return WithFlash(s);
  };
  // The store is 16 + 64 = 80 bytes, so this base makes it end exactly at 2^32, which is still
  // allowed.
  constexpr uint32_t kTop = uint32_t(kAddressSpaceEnd - 80);
  struct Case {
    const char* what;
    Platform platform;
    bool found;
    Reports first_call, second_call;  // each call looks up twice: reset gate, then the name
  };
  Platform fallback_only;
  fallback_only.areas[FLASH_AREA_TYPE_FALLBACK] = {kSuccess, {{kFlashBase, good.size()}}};
  fallback_only.flash = {{kFlashBase, good}};
  Platform two_entries = WithFlash(good);
  // The second entry repeats the valid first one, so the number of entries is the sole ground for
  // refusal.
  two_entries.areas[FLASH_AREA_TYPE_PRIMARY].entries.push_back({kFlashBase, good.size()});
  Platform query_error = WithFlash(good);
  query_error.areas[FLASH_AREA_TYPE_PRIMARY].status = kNotFound;
  Platform base_zero = WithFlash(good);
  base_zero.areas[FLASH_AREA_TYPE_PRIMARY].entries[0].base = 0x100000000ull;  // low 32 bits: 0
  Platform wraps = WithFlash(good, kTop);
  // One byte more than fits below 2^32, although the store itself would.
  wraps.areas[FLASH_AREA_TYPE_PRIMARY].entries[0].length = 81;
  Platform short_area = WithFlash(good);
  // The store needs 16 + 64 = 80 bytes and the area offers 79.
  short_area.areas[FLASH_AREA_TYPE_PRIMARY].entries[0].length = good.size() - 1;
  // In 32 bits 16 + 0xFFFFFFFF wraps to 15 and would pass for a tiny store, so the sum must be
  // made wider. The CRC is set to 0 to leave the Size as the reason for refusal.
  Platform unsized = edited([](Bytes& s) { PutLe32(s, 4, 0xFFFFFFFF), PutLe32(s, 12, 0); });
  unsized.areas[FLASH_AREA_TYPE_PRIMARY].entries[0].length = kAddressSpaceEnd - kFlashBase;

  const Case cases[] = {
      {"primary", WithFlash(good), true, {}, {}},
      {"ends at 2^32", WithFlash(good, kTop), true, {}, {}},
      {"Crc32 0", edited([](Bytes& s) { s[70] = 0, PutLe32(s, 12, 0); }), true, {}, {}},
      // A type the service does not serve answers no entries and no error.
      {"fallback", fallback_only, true, {}, {}},
      {"no service", WithoutFlashService(), false, {kNoPpi, kNoPpi}, {kNoPpi, kNoPpi}},
      {"no areas", {}, false, {}, {}},
      {"two entries", two_entries, false, {}, {}},
      {"query error", query_error, false, {kQuery, kQuery}, {kQuery, kQuery}},
      {"base 0", base_zero, false, {}, {}},
      {"area wraps", wraps, false, {}, {}},
      {"store past area", short_area, false, {}, {}},
      {"Size 0xFFFFFFFF", unsized, false, {}, {}},
      {"State 0xFF", edited([](Bytes& s) { s[9] = 0xFF; }), false, {}, {}},
      {"Flags bit 0", edited([](Bytes& s) { s[10] = 0xFF; }), false, {}, {}},
      {"bad CRC", edited([](Bytes& s) { s[70] = 0; }), false, {}, {}},
  };
  for (const auto& c : cases) {
    // Calls Create directly so that a refused platform fails with the name of its case.
    auto created = Model::Create(c.platform);
    ASSERT_TRUE(created) << c.what << ": " << created.error;
    Model& m = *created;
    auto first = Get(m, u"F", kVendor);
    EXPECT_EQ(first.status, c.found ? kSuccess : kNotFound) << c.what;
    EXPECT_EQ(first.asserts, c.first_call) << c.what;
    // Without a known store the reports come back on the second call too, since the search is
    // repeated at each lookup and a failure is not remembered.
    EXPECT_EQ(Get(m, u"F", kVendor).asserts, c.second_call) << c.what;
  }
}

TEST(FlashDiscovery, WithoutACacheHobRetriesOnEveryLookup) {
  // The primary type's failing query is reported at each discovery.
  Platform p;
  p.areas[FLASH_AREA_TYPE_PRIMARY] = {kNotFound, {}};
  p.areas[FLASH_AREA_TYPE_FALLBACK] = {kSuccess, {{kFlashBase, 80}}};
  p.flash = {{kFlashBase, Store(64, {Rec(u"F", kVendor, {7})})}};
  struct Case {
    uint32_t failing;
    Reports first_call, second_call;
  };
  // A call makes two lookups. If the cache is never created, both discover the store again, giving
  // two reports per call. With one failed creation, the second lookup makes the cache and the next
  // call is silent. With none, the first lookup settles it and one report remains.
  for (const Case& c : {Case{Platform::kAlways, {kQuery, kQuery}, {kQuery, kQuery}},
                       Case{1, {kQuery, kQuery}, {}}, Case{0, {kQuery}, {}}}) {
    p.failing_cache_creations = c.failing;
    Model m = Make(p);
    auto first = Get(m, u"F", kVendor);
    EXPECT_EQ(first.status, kSuccess);
    EXPECT_EQ(first.asserts, c.first_call) << c.failing;
    EXPECT_EQ(Get(m, u"F", kVendor).asserts, c.second_call) << c.failing;
  }
}

TEST(FlashDiscovery, HobHitsNeedNoFlash) {
  Model m = Make(WithHob(Hob({Rec(u"H", kVendor, {1})}), false));
  auto r = Get(m, u"H", kVendor);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.asserts, Reports{kNoPpi});  // the reset gate's lookup only
}

// ---------------------------------------------------------------------------
// Inputs the module could not survive

TEST(Model, RefusesInputsThatWouldFaultTheModule) {
  Platform unbacked;
  // The area promises 0x100 bytes but no flash region is mapped, so looking for a store header
  // there would read unbacked memory.
  unbacked.areas[FLASH_AREA_TYPE_PRIMARY] = {kSuccess, {{kFlashBase, 0x100}}};
  auto no_flash = Model::Create(unbacked);
  EXPECT_FALSE(no_flash);
  EXPECT_NE(no_flash.error.find("type 11 at 0xFFF00000"), std::string::npos) << no_flash.error;

  Platform overlap;
  // The first region ends at 0x1100 and the second covers 0x10F0 to 0x1100, so they share 16
  // bytes.
  overlap.flash = {{0x1000, Bytes(0x100)}, {0x10F0, Bytes(0x10)}};
  EXPECT_FALSE(Model::Create(overlap));

  Model m = Make(WithHob(Hob({Rec(u"A", kVendor, {1, 2, 3, 4})})));
  // The claimed 8 bytes are enough for the 4-byte value, so the service would go on to write 4
  // bytes into a 2-byte buffer.
  EXPECT_FALSE(m.GetVariable({u"A", kVendor, false, 8, Bytes(2)}));
  EXPECT_FALSE(m.GetNextVariableName({8, Bytes{'A', 0}, kVendor}));  // no NUL in the buffer
  EXPECT_FALSE(m.GetNextVariableName({8, Bytes(2, 0), kVendor}));   // 4-byte name, 2-byte buffer
  // Unlike the oversized request that is refused for lack of room, 8 bytes do fit the store, so
  // the data would be read past the end of the 2-byte buffer.
  EXPECT_FALSE(m.SetVariable({u"B", kVendor, 7, 8, Bytes(2)}));
}

}  // namespace
}  // namespace kiv::model
