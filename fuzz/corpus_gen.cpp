// fuzz_corpus_gen: writes the seed corpus, one small input per situation
// the fuzzer should start from (fuzz/corpus holds its output, committed).
//
//   fuzz_corpus_gen OUTDIR
//
// Each seed is a Scenario written with Encode, so it decodes to exactly the
// platform and calls below; the generator checks that it does.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "scenario.h"
#include "store_format.h"

namespace fs = std::filesystem;

namespace kiv::fuzz {
namespace {

// ---- Names, GUIDs and sizes by meaning ----

NameChoice Name(uint8_t pool) { return {pool, {}}; }
// The kRaw selector makes the units carry the name themselves. Seeds use it for names with no
// enumerator below, such as u"V129" or a name made of the units 0xFFFF and 1.
NameChoice RawName(std::u16string units) { return {NameChoice::kRaw, std::move(units)}; }
// The values are positions in the name pool, so their order matters: an enumerator inserted in the
// middle would renumber the ones behind it, and the seeds that use those would select other names.
enum : uint8_t {
  kEmpty,
  kA,
  kB,
  kAB,
  kLang,
  kReset,
  kResetPrefix,
  kResetLonger,
  kV0,
  kV1,
  kV121,
  kV122,
  kBootOrder,
  kC,
  kHighUnit
};
GuidChoice Guid_(uint8_t pool) { return {pool, {}}; }
// Positions in the GUID pool, with the same rule about order. The seed raw-sealed-flash takes
// GuidPool()[0] directly and then looks its record up under kVendorA, so kVendorA has to stay at
// 0.
enum : uint8_t { kVendorA, kVendorB, kVendorC, kResetGuid };
// The first member is the size mode and the second its number. Modes 0 and 4 are given a number
// here. Modes 1 to 3 leave it at 0, because the size is worked out from the variable or the call.
SizeChoice Size(uint32_t v) { return {0, v}; }
SizeChoice Known() { return {1, 0}; }
SizeChoice KnownMinusOne() { return {2, 0}; }
SizeChoice Needed() { return {3, 0}; }
SizeChoice RawSize(uint32_t v) { return {4, v}; }
// The index is read against the field it is stored in, so Pool(1) as a record's attributes has
// nothing to do with Pool(1) as a boot mode or a status.
WordChoice Pool(uint8_t i) { return {i, 0}; }

// The length is a uint8_t, so a plan holds at most 255 real data bytes. A record that claims more
// needs kDamageDataSize and data_size, as in flash-largest-record.
RecordPlan Rec(uint8_t name, uint8_t guid, uint8_t length, uint8_t fill = 0x11,
               uint8_t attributes = 0) {
  RecordPlan r;
  r.name = Name(name);
  r.guid = Guid_(guid);
  r.attributes = Pool(attributes);  // 0: 7, 1: 0x80000007 (with a data CRC)
  r.data_length = length;
  r.data_fill = fill;
  return r;
}

// A record with the name and GUID of the one `back` places before it.
RecordPlan Copy(uint8_t back, uint8_t length, uint8_t fill = 0x33, uint8_t attributes = 0) {
  // The kEmpty and kVendorA passed here are placeholders: both fields are reset below, and copy_of
  // says where the name and GUID come from. Copies may chain. In flash-copies, record 4 is Copy(3,
  // 1) and points to record 1, itself a Copy(1, 3) of record 0, so all three carry the name and
  // GUID of record 0.
  RecordPlan r = Rec(kEmpty, kVendorA, length, fill, attributes);
  r.copy_of = back;
  r.name = {};
  r.guid = {};
  return r;
}
// The damage bit and the state value belong together, so set both when adding a similar helper.
// The bit is or-ed in, which keeps damage the plan already has and lets these helpers be nested.
RecordPlan Dead(RecordPlan r) {
  r.damage |= RecordPlan::kDamageState;
  r.state = VAR_SUPERSEDED_RECORD_STATE;
  return r;
}
// Replaces the attributes the caller chose. With attributes 7 the record would have no data CRC,
// and there would be nothing to spoil.
RecordPlan BadCrc(RecordPlan r) {
  r.attributes = Pool(1);  // 0x80000007: with a data CRC
  r.damage |= RecordPlan::kDamageBadCrc;
  return r;
}
RecordPlan NoNul(RecordPlan r) {
  r.damage |= RecordPlan::kDamageNoNul;
  return r;
}

// With size_mode left at its default, size_value is the free space after the records: 0 makes the
// last record end on the store's last byte. Callers that want another size mode must overwrite
// both fields after this call, as HobStore does.
StorePlan Store(std::vector<RecordPlan> records, uint8_t slack = 32) {
  StorePlan s;
  s.records = std::move(records);
  s.size_value = slack;
  return s;
}

FlashPlan Flash(StorePlan store, uint8_t placement = 0) {
  FlashPlan f;
  f.placement = placement;
  f.store = std::move(store);
  return f;
}

// The parameter order differs from the member order: the two selectors come first here, while
// EntryPlan pairs each selector with its value. Entry(0, 6, 0, 16) becomes {0, 0, 6, 16}, and
// Entry(5, 1, 1) becomes {5, 1, 1, 0}.
EntryPlan Entry(uint8_t base = 0, uint8_t length = 0, uint64_t base_value = 0,
                uint64_t length_value = 0) {
  return {base, base_value, length, length_value};
}
// Without an argument the answer has one entry, Entry(), which selects flash region 0. That fits a
// scenario from WithFlash, whose single region is s.flash[0].
AnswerPlan Success(std::vector<EntryPlan> entries = {Entry()}) {
  return {1, {}, std::move(entries)};
}
// The answer mode is 2 for a plain failure and 3 for one that fills in its outputs as well. The
// entry is part of the plan in both cases. The cast is required, since the conditional gives an
// int and braces refuse to narrow it.
AnswerPlan Failure(uint8_t status_pool = 0, bool with_outputs = false) {
  return {uint8_t(with_outputs ? 3 : 2), Pool(status_pool), {Entry()}};
}

Step Get(NameChoice name, uint8_t guid, SizeChoice size = Known(), uint8_t flags = 0) {
  GetStep g;
  g.name = std::move(name);
  g.guid = Guid_(guid);
  g.size = size;
  g.flags = flags;
  return g;
}
// In the seeds, start 0 opens a walk and 1 carries on from the call before it. Start 2 is the one
// they combine with an explicit name and GUID, to begin at a chosen variable; the others leave
// these at their defaults.
Step Next(uint8_t start, SizeChoice size = Size(64), uint8_t flags = 0, NameChoice name = Name(kA),
          uint8_t guid = kVendorA) {
  NextStep n;
  n.start = start;
  n.size = size;
  n.flags = flags;
  n.name = std::move(name);
  n.guid = Guid_(guid);
  n.fill = 0x5C;
  return n;
}
Step Set(NameChoice name, uint8_t guid, uint32_t size, uint8_t attributes = 0, uint8_t flags = 0) {
  SetStep s;
  s.name = std::move(name);
  s.guid = Guid_(guid);
  s.attributes = Pool(attributes);  // 0: 7, 2: 0x80000007 (no data CRC)
  // The mode follows from the size. Below 256 the value is the size itself, so 60 gives mode 0 and
  // value 60. From 256 to 1055 it is the distance from 256, so 500 gives mode 1 and 244, and 1000
  // gives mode 1 and 744. Larger sizes, such as 0xFFFFFFF0, go unchanged into mode 2.
  s.size_mode = size < 256 ? 0 : size < 1056 ? 1 : 2;
  s.data_value = s.size_mode == 1 ? size - 256 : size;
  s.data_fill = 0x42;
  s.flags = flags;
  return s;
}
Step Corrupt(CorruptStep c) { return c; }
// Another module rebuilds the HOB store from these records, sealed.
Step HobStore(std::vector<RecordPlan> records) {
  CorruptStep c;
  c.mode = 1;
  // This assignment must come before the two below: Store sets size_value to its default slack of
  // 32 and leaves size_mode alone, and assigning the store later would undo both.
  c.store = Store(std::move(records));
  c.store.size_mode = 3;  // the HOB store's own Size
  c.store.size_value = 0;
  return c;
}
Step Enumerate(uint8_t flags = 0) { return EnumerateStep{flags}; }
Step Boot(uint8_t pool) { return BootModeStep{Pool(pool)}; }

// The usual platform: one flash store answered for the primary type.
Scenario WithFlash(StorePlan store, std::vector<Step> steps) {
  // The fallback answer, boot mode and platform bits keep their defaults. Seeds that need
  // something else change the returned Scenario before handing it on.
  Scenario s;
  s.flash = {Flash(std::move(store))};
  s.primary = Success();
  s.steps = std::move(steps);
  return s;
}

std::vector<RecordPlan> ThreeVariables() {
  // Seeds address these records by index, so their order and attributes are fixed. Record 0 has
  // attributes with a data CRC, which flash-bad-data-crc relies on. Record 2 has no data and comes
  // last, which area-ends-at-4gib and flash-record-past-the-store rely on. The name kA exists
  // under kVendorB alone, so a lookup of it under kVendorA misses by its GUID.
  return {Rec(kLang, kVendorA, 4, 'e', 1), Rec(kA, kVendorB, 8, 0x22), Rec(kAB, kVendorA, 0)};
}

// ---- The seeds ----

struct Seed {
  // Becomes the file name, with ".bin" added. It must be unique, because a second seed of the same
  // name would overwrite the first one's file.
  const char* name;
  // Run when Main reaches the seed, so building the list does not build the scenarios.
  std::function<Scenario()> make;
};

const std::vector<Seed>& Seeds() {
  // Built on the first call and kept, so Main can call Seeds() once for its loop and again for the
  // count.
  static const std::vector<Seed> seeds = {
      {"no-flash-get",
       [] {
         Scenario s;
         s.steps = {Get(Name(kA), kVendorA, Size(16)), Next(0)};
         return s;
       }},
      {"flash-read-each",
       [] {
         // The first three reads match the records in order. The fourth asks for a name that is
         // present, but under another GUID.
         return WithFlash(Store(ThreeVariables()),
                          {Get(Name(kLang), kVendorA), Get(Name(kA), kVendorB),
                           Get(Name(kAB), kVendorA, Size(0)), Get(Name(kA), kVendorA)});
       }},
      {"flash-enumerate",
       [] {
         // Four steps for three variables: the last one asks for what follows the final variable.
         return WithFlash(Store(ThreeVariables()), {Next(0), Next(1), Next(1), Next(1)});
       }},
      {"flash-buffer-too-small",
       [] {
         // The read and the enumeration are both made twice, first with a buffer that is short and
         // then with Needed().
         return WithFlash(Store(ThreeVariables()), {Get(Name(kLang), kVendorA, KnownMinusOne()),
                                                    Get(Name(kLang), kVendorA, Needed()),
                                                    Next(0, Size(3)), Next(0, Needed())});
       }},
      {"flash-empty-name",
       [] { return WithFlash(Store(ThreeVariables()), {Get(Name(kEmpty), kVendorC, Size(64))}); }},
      {"flash-full-cache",
       [] {
         StorePlan st;
         st.bulk = 130;
         // The bulk names count up from V0, so V129 is the last of 130. The pool has no entry for
         // it, hence RawName. The name kB is not among them and gives a miss.
         return WithFlash(st, {Get(RawName(u"V129"), kVendorA, Size(4)), Get(Name(kB), kVendorA),
                               Get(Name(kV121), kVendorA), Get(Name(kV122), kVendorA)});
       }},
      {"flash-complete-cache",
       [] {
         StorePlan st;
         st.bulk = 110;
         return WithFlash(st, {Get(Name(kV1), kVendorA), Get(Name(kB), kVendorA),
                               Next(2, Size(64), 0, Name(kV0))});
       }},
      {"hob-write-read",
       [] {
         Scenario s;
         // The second write changes the length from 4 to 8 and the attributes as well, so the read
         // after it can tell the new record from the old one. One variable is left, and the two
         // Next(1) steps ask beyond it.
         s.steps = {Set(Name(kA), kVendorA, 4),
                    Get(Name(kA), kVendorA),
                    Set(Name(kA), kVendorA, 8, 2),
                    Get(Name(kA), kVendorA),
                    Next(0),
                    Next(1),
                    Next(1)};
         return s;
       }},
      {"hob-shadows-flash",
       [] {
         // The flash record has 4 data bytes and the written one 2, so the length read back shows
         // which store answered.
         return WithFlash(Store(ThreeVariables()),
                          {Set(Name(kLang), kVendorA, 2), Get(Name(kLang), kVendorA), Next(0),
                           Next(2, Size(64), 0, Name(kA), kVendorB)});
       }},
      {"hob-fill-up",
       [] {
         Scenario s;
         // The data sizes add up until a write of 1000 is tried on top of 960. The last size is 16
         // short of 2^32: adding 16 bytes of header or name to it in 32 bits would give 0, a size
         // that seems to fit.
         s.steps = {Set(Name(kA), kVendorA, 500), Set(Name(kB), kVendorA, 400),
                    Set(Name(kC), kVendorA, 60), Set(Name(kAB), kVendorA, 1000),
                    Set(Name(kAB), kVendorA, 0xFFFFFFF0u)};
         return s;
       }},
      {"hob-empty-record",
       [] {
         Scenario s;
         s.steps = {Set(Name(kB), kVendorB, 0), Get(Name(kB), kVendorB, Size(0)), Next(0),
                    Set(Name(kEmpty), kVendorB, 1)};
         return s;
       }},
      {"reset-request-in-flash",
       [] {
         auto records = ThreeVariables();
         records.push_back(Rec(kReset, kResetGuid, 0));
         return WithFlash(Store(records),
                          {Get(Name(kLang), kVendorA), Next(0), Set(Name(kA), kVendorA, 4),
                           Get(Name(kReset), kResetGuid)});
       }},
      {"reset-request-written",
       [] {
         Scenario s;
         // Two near misses come before the real request: the right GUID with another name, then
         // the right name with another GUID. The third step writes the exact pair, and the steps
         // after it run with that in place.
         s.steps = {Set(Name(kResetPrefix), kResetGuid, 1),
                    Set(Name(kReset), kVendorA, 1),
                    Set(Name(kReset), kResetGuid, 0),
                    Set(Name(kA), kVendorA, 4),
                    Get(Name(kA), kVendorA),
                    Next(0),
                    Set(Name(kEmpty), kVendorA, 1)};
         return s;
       }},
      {"flash-bad-data-crc",
       [] {
         auto records = ThreeVariables();
         // Works on record 0 because that one has a data CRC; the other two are built without one.
         records[0].damage = RecordPlan::kDamageBadCrc;
         return WithFlash(Store(records), {Get(Name(kLang), kVendorA), Next(0), Next(1)});
       }},
      {"hob-bad-data-crc-sealed",
       [] {
         CorruptStep c;
         c.mode = 0;
         // The first data byte of each: "A" at 16, "B" right after it (44 bytes each:
         // a header with its CRC word, a 1-character name, 4 data bytes).
         constexpr uint16_t kFirstData = kiv::store::kStoreHeaderBytes +
                                         VAR_RECORD_HEADER_CRC_SIZE + 4;
         constexpr uint16_t kRecord = kiv::store::RecordTotalSize(VAR_ATTR_DATA_CRC, 4, 4);
         // In numbers: 16 bytes of store header, 36 of record header and 4 of name put the first
         // data byte at 56, and 44 more give 100 for the second record. The steps must therefore
         // write kA and kB first, in this order and with 4 bytes each, or the edits land
         // elsewhere.
         c.edits = {{kFirstData, 0x99}, {kFirstData + kRecord, 0x99}};
         // Seals the store again after the edits. Otherwise the store's own CRC would no longer
         // match, and the data CRCs of the records would not be what decides.
         c.crc = 1;
         Scenario s;
         s.steps = {Set(Name(kA), kVendorA, 4),
                    Set(Name(kB), kVendorA, 4),
                    Corrupt(c),
                    Get(Name(kA), kVendorA),
                    Next(0),
                    Get(Name(kB), kVendorA)};
         return s;
       }},
      {"hob-corrupted-unsealed",
       [] {
         CorruptStep c;
         // The crc member keeps its default here, so the edit is not sealed. Offset 40 is 24 bytes
         // into the first record, which starts at 16.
         c.edits = {{40, 0}};
         CorruptStep unsigned_;  // then an erased signature, sealed
         // The trailing underscore in the variable's name is needed because unsigned is a keyword.
         // The four edits cover the signature at the start of the store header.
         unsigned_.edits = {{0, 0xFF}, {1, 0xFF}, {2, 0xFF}, {3, 0xFF}};
         unsigned_.crc = 1;
         Scenario s;
         s.steps = {Set(Name(kA), kVendorA, 4), Corrupt(c),         Get(Name(kA), kVendorA),
                    Set(Name(kB), kVendorA, 4), Corrupt(unsigned_), Set(Name(kB), kVendorA, 4)};
         return s;
       }},
      {"hob-size-past-the-hob",
       [] {
         CorruptStep c;
         c.mode = 2;
         // Sealed with the new Size, so the CRC agrees with it and the mismatch with the HOB's
         // real extent is left to be noticed.
         c.size = 1016;
         c.crc = 1;
         Scenario s;
         s.steps = {Set(Name(kA), kVendorA, 4), Corrupt(c), Get(Name(kA), kVendorA),
                    Set(Name(kB), kVendorA, 4), Next(0)};
         return s;
       }},
      {"hob-rebuilt-by-another-module",
       [] {
         CorruptStep c;
         c.mode = 1;
         // Two records share a name and GUID. The first, with 3 bytes, is marked superseded below,
         // and the second, with 5, is live, so the length read shows which one was taken. The
         // write of 2 bytes later adds a third.
         c.store = Store({Rec(kB, kVendorA, 3), Rec(kB, kVendorA, 5), Rec(kC, kVendorC, 0, 0, 1)});
         c.store.records[0].damage = RecordPlan::kDamageState;
         c.store.records[0].state = VAR_SUPERSEDED_RECORD_STATE;
         c.store.size_mode = 3;  // the HOB store's own Size
         c.store.size_value = 0;
         Scenario s;
         s.steps = {Corrupt(c), Get(Name(kB), kVendorA),    Next(0),
                    Next(1),    Set(Name(kB), kVendorA, 2), Next(0)};
         return s;
       }},
      {"default-settings-boot",
       [] {
         Scenario s = WithFlash(
             Store(ThreeVariables()),
             {Get(Name(kLang), kVendorA), Get(Name(kLang), kVendorA, Known(), GetStep::kNameNull),
              Next(0), Set(Name(kB), kVendorB, 4), Get(Name(kB), kVendorB), Boot(0),
              Get(Name(kB), kVendorB)});
         s.boot_mode = Pool(1);
         return s;
       }},
      {"no-flash-area-service",
       [] {
         Scenario s = WithFlash(Store(ThreeVariables()), {Get(Name(kLang), kVendorA), Next(0)});
         // The region and the primary answer are still planned. The service is what is absent, so
         // this differs from no-flash-get, which has no region at all.
         s.platform = Scenario::kNoFlashPpi;
         return s;
       }},
      {"primary-fails-fallback-answers",
       [] {
         Scenario s = WithFlash(Store(ThreeVariables()),
                                {Get(Name(kLang), kVendorA), Get(Name(kA), kVendorB)});
         s.primary = Failure();
         s.fallback = Success();
         return s;
       }},
      {"primary-fails-with-outputs",
       [] {
         Scenario s = WithFlash(Store(ThreeVariables()), {Get(Name(kLang), kVendorA)});
         // The outputs hold the same entry a plain Success() gives, so the status alone tells the
         // two answers apart.
         s.primary = Failure(1, true);
         return s;
       }},
      {"two-entries-then-fallback-region",
       [] {
         Scenario s = WithFlash(Store(ThreeVariables()),
                                {Get(Name(kLang), kVendorA), Get(Name(kB), kVendorC)});
         // Becomes region 1, which Entry(1) in the fallback answer selects. The variable kB under
         // kVendorC exists there and not in region 0, while the primary answer names region 0
         // twice.
         s.flash.push_back(Flash(Store({Rec(kB, kVendorC, 6)})));
         s.primary = Success({Entry(0), Entry(0)});
         s.fallback = Success({Entry(1)});
         return s;
       }},
      {"zero-entries",
       [] {
         Scenario s = WithFlash(Store(ThreeVariables()), {Get(Name(kLang), kVendorA)});
         // The empty braces matter: they pass an empty list, while Success() without an argument
         // would bring in the default entry.
         s.primary = Success({});
         return s;
       }},
      {"area-ends-at-4gib",
       [] {
         StorePlan st = Store(ThreeVariables(), 0);  // records fill the store to its last byte
         Scenario s =
             WithFlash(st, {Get(Name(kAB), kVendorA, Size(8)),
                            Next(2, Size(64), 0, Name(kA), kVendorB), Get(Name(kB), kVendorA)});
         s.flash[0].placement = 1;
         s.primary = Success({Entry(0, 5)});
         return s;
       }},
      {"area-wraps",
       [] {
         Scenario s = WithFlash(Store(ThreeVariables()), {Get(Name(kLang), kVendorA)});
         s.flash[0].placement = 1;
         s.primary = Success({Entry(0, 6, 0, 16)});
         s.fallback = Success({Entry(0, 7, 0, 1)});
         return s;
       }},
      {"area-too-short-or-zero-base",
       [] {
         Scenario s = WithFlash(Store(ThreeVariables()), {Get(Name(kLang), kVendorA)});
         s.primary = Success({Entry(0, 2, 0, 1)});
         s.fallback = Success({Entry(3, 0)});
         return s;
       }},
      {"area-high-base-bits",
       [] {
         Scenario s = WithFlash(Store(ThreeVariables()), {Get(Name(kLang), kVendorA)});
         s.primary = Success({Entry(5, 1, 0x00000001)});
         return s;
       }},
      {"flash-header-refused",
       [] {
         StorePlan st = Store(ThreeVariables());
         // The bits say which header fields are replaced, and the two assignments below give the
         // values.
         st.header_damage = StorePlan::kBadState | StorePlan::kBadFlags;
         st.state = 0xFF;
         st.flags = 0xFF;
         Scenario s = WithFlash(st, {Get(Name(kLang), kVendorA)});
         StorePlan zero = Store(ThreeVariables());
         zero.crc_mode = 1;
         zero.size_mode = 2;
         zero.size_value = 0xFFFFFFFF;
         s.flash.push_back(Flash(zero));
         s.fallback = Success({Entry(1, 4, 0, 0xFFFFFFFFull)});
         return s;
       }},
      {"flash-erased-signature",
       [] {
         // An erased signature over a Size that fits (neither erased nor
         // valid), then an empty store with a CRC, which nothing can match.
         Scenario s;
         FlashPlan erased;
         erased.content = 1;
         erased.raw = Bytes(64, 0xFF);
         // 0x30 is 48, which with the 16 bytes of header makes exactly the 64 bytes of raw. The
         // fill has to come first: this and the two assignments below then change single fields,
         // and the rest, the signature included, stays 0xFF.
         kiv::store::PutLe32(erased.raw, offsetof(VAR_STORE_HEADER, Size), 0x30);
         // A healthy State and Flags.
         erased.raw[offsetof(VAR_STORE_HEADER, State)] = VAR_STORE_HEALTHY;
         erased.raw[offsetof(VAR_STORE_HEADER, Flags)] = KIV_HOB_VARIABLE_STORE_FLAGS;
         FlashPlan empty;
         empty.content = 1;
         VAR_STORE_HEADER header = kiv::store::NewStoreHeader(0);
         // Set to a value other than 0, because a store with CRC 0 is a case of its own, covered
         // by flash-crc-zero-accepted.
         header.Crc32 = 1;
         empty.raw = Bytes(kiv::store::kStoreHeaderBytes);
         kiv::store::WriteStoreHeader(empty.raw, header);
         s.flash = {erased, empty};
         s.primary = Success({Entry(0)});
         s.fallback = Success({Entry(1)});
         s.steps = {Get(Name(kA), kVendorA)};
         return s;
       }},
      {"flash-crc-zero-accepted",
       [] {
         StorePlan st = Store(ThreeVariables());
         st.crc_mode = 1;
         return WithFlash(st, {Get(Name(kA), kVendorB), Next(0)});
       }},
      {"flash-damaged-records",
       [] {
         auto records = ThreeVariables();
         RecordPlan huge = Rec(kB, kVendorA, 2);
         huge.damage = RecordPlan::kDamageNameSize;
         huge.name_size = 0xFFFFFFF0u;
         RecordPlan no_nul = Rec(kC, kVendorA, 2);
         no_nul.damage = RecordPlan::kDamageNoNul;
         // Inserted between the first two records, so a walk has to get past it to reach the rest.
         // The record with the huge name size goes last. The order is then kLang, kC, kA, kAB, kB.
         records.insert(records.begin() + 1, no_nul);
         records.push_back(huge);
         return WithFlash(Store(records), {Get(Name(kC), kVendorA), Get(Name(kB), kVendorA),
                                           Next(0), Next(1), Next(1), Next(1)});
       }},
      {"flash-record-past-the-store",
       [] {
         auto records = ThreeVariables();
         records[2].damage = RecordPlan::kDamageDataSize;
         // The record has no data bytes and the store leaves 4 bytes of slack behind it, so a
         // claim of 100 runs beyond the store's end.
         records[2].data_size = 100;
         StorePlan st = Store(records, 4);
         return WithFlash(st, {Get(Name(kAB), kVendorA), Get(Name(kB), kVendorA)});
       }},
      {"flash-foreign-start-id",
       [] {
         auto records = ThreeVariables();
         // Two fields are replaced, so both bits are needed. The record sits in the middle, and
         // the lookup of kAB concerns the one behind it.
         records[1].damage = RecordPlan::kDamageStartId | RecordPlan::kDamageState;
         records[1].start_id = 0x55AB;
         records[1].state = VAR_DATA_BAD_RECORD_STATE;
         return WithFlash(Store(records), {Get(Name(kAB), kVendorA), Next(0), Next(1)});
       }},
      {"flash-largest-record",
       [] {
         RecordPlan big = Rec(kA, kVendorA, 255);
         big.damage = RecordPlan::kDamageDataSize;
         // A record of the largest size a walk takes, if the bytes were there.
         big.data_size = VAR_RECORD_MAX - VAR_RECORD_HEADER_SIZE - 4;
         return WithFlash(Store({big, Rec(kB, kVendorA, 1)}),
                          {Get(Name(kA), kVendorA, Size(VAR_RECORD_MAX)),
                           Get(Name(kB), kVendorA)});
       }},
      {"raw-sealed-flash",
       [] {
         Scenario s;
         FlashPlan f;
         f.content = 2;
         f.raw = kiv::store::EncodeLiveRecord(kiv::store::NameBytes(u"A"), GuidPool()[0], 7, Bytes{0x33});
         // Sixteen erased bytes leave free space after the record, as Store's slack does for
         // planned records.
         f.raw.insert(f.raw.end(), 16, VAR_ERASED_BYTE);
         // The header, sealed by the decoder.
         f.raw.insert(f.raw.begin(), kiv::store::kStoreHeaderBytes, 0);
         s.flash = {f};
         s.primary = Success();
         s.steps = {Get(Name(kA), kVendorA), Next(0)};
         return s;
       }},
      {"cache-creation-fails-once",
       [] {
         Scenario s = WithFlash(
             Store(ThreeVariables()),
             {Get(Name(kLang), kVendorA), Get(Name(kA), kVendorB), Get(Name(kB), kVendorB)});
         // A small number kept in the bits from kCacheFailShift up, not a flag: the next seeds
         // store 4 and 3 there. A plain assignment is enough because no other platform bit is
         // wanted.
         s.platform = 1 << Scenario::kCacheFailShift;
         return s;
       }},
      {"cache-creation-always-fails",
       [] {
         Scenario s =
             WithFlash(Store(ThreeVariables()), {Get(Name(kLang), kVendorA), Next(0), Next(1)});
         s.platform = 4 << Scenario::kCacheFailShift;
         return s;
       }},
      {"cache-creation-yields-no-hob",
       [] {
         Scenario s = WithFlash(Store(ThreeVariables()),
                                {Get(Name(kLang), kVendorA), Get(Name(kA), kVendorB)});
         s.platform = 3 << Scenario::kCacheFailShift;
         return s;
       }},
      {"hob-store-creation-fails",
       [] {
         Scenario s = WithFlash(Store(ThreeVariables()),
                                {Set(Name(kA), kVendorA, 4), Get(Name(kLang), kVendorA), Next(0)});
         s.platform = 1 << Scenario::kStoreFailShift;
         return s;
       }},
      {"agent-answers-error",
       [] {
         Scenario s = WithFlash(Store(ThreeVariables()),
                                {Get(Name(kLang), kVendorA), Set(Name(kA), kVendorA, 1000)});
         s.platform = Scenario::kNoFlashPpi;
         s.agent_status = Pool(1);
         return s;
       }},
      {"agent-answers-warning",
       [] {
         Scenario s;
         s.agent_status = Pool(2);
         s.steps = {Get(Name(kA), kVendorA), Set(Name(kA), kVendorA, 1000)};
         return s;
       }},
      {"null-pointers",
       [] {
         // The calls mostly null one pointer at a time. A null data pointer is tried with a size
         // above 0 and also with size 0, for Get on kAB, which has no data, and for Set. Those are
         // separate cases, since with size 0 there is nothing to copy.
         return WithFlash(
             Store(ThreeVariables()),
             {Get(Name(kLang), kVendorA, Known(), GetStep::kNameNull),
              Get(Name(kLang), kVendorA, Known(), GetStep::kGuidNull),
              Get(Name(kLang), kVendorA, Known(), GetStep::kSizeNull),
              Get(Name(kLang), kVendorA, Known(), GetStep::kDataNull | GetStep::kAttributesNull),
              Get(Name(kAB), kVendorA, Size(0), GetStep::kDataNull),
              Next(0, Size(64), NextStep::kSizeNull), Next(0, Size(64), NextStep::kNameNull),
              Next(0, Size(64), NextStep::kGuidNull),
              Set(Name(kA), kVendorA, 4, 0, SetStep::kNameNull),
              Set(Name(kA), kVendorA, 4, 0, SetStep::kGuidNull),
              Set(Name(kA), kVendorA, 4, 0, SetStep::kDataNull),
              Set(Name(kA), kVendorA, 0, 0, SetStep::kDataNull)});
       }},
      {"odd-names",
       [] {
         Scenario s = WithFlash(
             Store({Rec(kHighUnit, kVendorA, 2), Rec(kResetLonger, kResetGuid, 2)}),
             {Get(Name(kHighUnit), kVendorA), Get(Name(kA), kVendorA),
              Get(Name(kResetPrefix), kResetGuid), Set(RawName(u"\xFFFF\x0001"), kVendorC, 3),
              Get(RawName(u"\xFFFF\x0001"), kVendorC), Next(0), Next(1)});
         return s;
       }},
      {"read-only-ppi",
       [] {
         return WithFlash(
             Store(ThreeVariables()),
             {Get(Name(kLang), kVendorA, Known(), GetStep::kReadOnly),
              Next(0, Size(64), NextStep::kReadOnly), Next(1, Size(64), NextStep::kReadOnly)});
       }},
      {"raw-sizes",
       [] {
         return WithFlash(Store(ThreeVariables()),
                          {Get(Name(kLang), kVendorA, RawSize(0xFFFFFFFFu)),
                           Next(0, RawSize(0x80000000u)), Set(Name(kA), kVendorA, 0x80000000u)});
       }},
      // Stores a power cut or damage left with records that a lookup of
      // their own name does not find, walked by the harness's enumeration:
      // two live copies, side by side and apart, ...
      {"flash-copies",
       [] {
         // The three records for kA have 2, 3 and 1 data bytes, so the length returned shows which
         // copy answered.
         return WithFlash(Store({Rec(kA, kVendorA, 2), Copy(1, 3), Rec(kB, kVendorA, 1),
                                 Rec(kLang, kVendorB, 4), Copy(3, 1), Rec(kC, kVendorA, 1)}),
                          {Enumerate(), Get(Name(kA), kVendorA, Size(8)),
                           Next(2, Size(64), 0, Name(kA), kVendorA), Next(1),
                           Enumerate(EnumerateStep::kReadOnly)});
       }},
      {"hob-copies",
       [] {
         Scenario s;
         s.steps = {HobStore({Rec(kA, kVendorA, 2), Copy(1, 3), Rec(kB, kVendorA, 1),
                              Rec(kC, kVendorB, 4), Copy(3, 1)}),
                    Enumerate(), Next(2, Size(64), 0, Name(kA), kVendorA),
                    // The write supersedes the first copy: the second is then
                    // the one a lookup finds, and the new record a copy after it.
                    Set(Name(kA), kVendorA, 5), Get(Name(kA), kVendorA, Size(8)), Enumerate()};
         return s;
       }},
      // ... a first copy that is dead, has no data, or fails its data CRC ...
      {"flash-first-copies-damaged",
       [] {
         return WithFlash(
             Store({Dead(Rec(kA, kVendorA, 2)), Rec(kB, kVendorA, 0), BadCrc(Rec(kC, kVendorA, 4)),
                    Copy(3, 1), Copy(3, 1), Copy(3, 1)}),
             {Enumerate(), Get(Name(kA), kVendorA, Size(8)), Get(Name(kB), kVendorA, Size(8)),
              Get(Name(kC), kVendorA, Size(8)), Next(2, Size(64), 0, Name(kB), kVendorA)});
       }},
      {"hob-first-copies-damaged",
       [] {
         Scenario s;
         // The walk marks the copy of C whose data fails on its way, and
         // then finds the later one.
         s.steps = {HobStore({Dead(Rec(kA, kVendorA, 2)), Rec(kB, kVendorA, 0),
                              BadCrc(Rec(kC, kVendorA, 4)), Copy(3, 1), Copy(3, 1), Copy(3, 1)}),
                    Enumerate(), Enumerate(), Get(Name(kC), kVendorA, Size(8))};
         return s;
       }},
      // ... and names no lookup finds: empty, or without their NUL.
      {"flash-odd-names",
       [] {
         return WithFlash(Store({Rec(kEmpty, kVendorA, 1), Rec(kA, kVendorA, 1),
                                 NoNul(Rec(kB, kVendorA, 2)), Rec(kEmpty, kVendorB, 1),
                                 Rec(kC, kVendorA, 1), Copy(3, 2)}),
                          {Enumerate(), Next(0), Next(1), Get(Name(kEmpty), kVendorB, Size(8)),
                           Get(Name(kB), kVendorA, Size(8))});
       }},
      {"hob-odd-names",
       [] {
         Scenario s;
         s.steps = {HobStore({Rec(kEmpty, kVendorA, 1), Rec(kA, kVendorA, 1),
                              NoNul(Rec(kB, kVendorA, 2)), Rec(kC, kVendorA, 1), Copy(2, 2)}),
                    Enumerate(), Set(Name(kB), kVendorA, 1), Enumerate(), Next(0)};
         return s;
       }},
      // The HOB store's walk and the flash store's, each in its own
      // enumeration: the first while the HOB store holds nothing live.
      {"enumerate-each-store",
       [] {
         // The first Enumerate sees an empty HOB store, the second one holding kA, and the third
         // runs after the reset request is written.
         Scenario s = WithFlash(Store({Rec(kA, kVendorA, 1), Copy(1, 2), Rec(kB, kVendorB, 1)}),
                                {Enumerate(), Set(Name(kA), kVendorA, 3), Enumerate(),
                                 Set(Name(kReset), kResetGuid, 0), Enumerate()});
         return s;
       }},
      {"large-flash-store",
       [] {
         // The costliest legitimate calls: a 64 KiB store with a CRC that is
         // rediscovered on every lookup (no cache HOB), and a long walk.
         StorePlan st;
         st.bulk = 163;
         st.size_mode = 2;
         // Size does not count the header, so header and Size together come to exactly
         // kMaxFlashBytes. The 163 bulk records run from V0 to V162, and the lookups ask for a
         // name that is absent and for the last one.
         st.size_value = kMaxFlashBytes - kiv::store::kStoreHeaderBytes;
         Scenario s = WithFlash(st, {Get(Name(kB), kVendorA), Next(2, Size(64), 0, Name(kV122)),
                                     Get(RawName(u"V162"), kVendorA, Size(4))});
         s.platform = 4 << Scenario::kCacheFailShift;
         return s;
       }},
  };
  return seeds;
}

}  // namespace

// The command line, run.
int Main(int argc, char** argv) {
  // Exit codes: 2 for wrong usage or a file system error, 1 for a seed that does not survive
  // encoding and decoding.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_corpus_gen OUTDIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  std::error_code ec;
  // This overload reports through ec and does not throw. Its return value is false for a directory
  // that already exists, so ec is what has to be tested.
  fs::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "fuzz_corpus_gen: cannot create %s: %s\n", argv[1], ec.message().c_str());
    return 2;
  }
  for (const Seed& seed : Seeds()) {
    const Scenario s = seed.make();
    const Bytes bytes = Encode(s);
    // Checked before the file is opened, so a seed that fails leaves its file untouched. Files
    // written for earlier seeds in the same run stay in place.
    if (!(Decode(bytes) == s)) {
      std::fprintf(stderr, "fuzz_corpus_gen: seed %s does not decode to itself\n", seed.name);
      return 1;
    }
    const fs::path file = out / (std::string(seed.name) + ".bin");
    // Replaces a file of the same name. Nothing is deleted from OUTDIR, so the file of a seed that
    // was renamed or dropped remains until it is removed by hand.
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!f) {
      std::fprintf(stderr, "fuzz_corpus_gen: cannot write %s\n", file.c_str());
      return 2;
    }
  }
  std::printf("%zu seeds written to %s\n", Seeds().size(), argv[1]);
  return 0;
}

}  // namespace kiv::fuzz

int main(int argc, char** argv) { return kiv::fuzz::Main(argc, argv); }
