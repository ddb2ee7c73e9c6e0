// The store format's rules, each pinned by the bytes it applies to. The
// stores are described for the store builder where a row is a store with
// damage of a kind, so that one table holds both the rule and the builder's
// way of writing that damage.
#include "store_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "address_space.h"
#include "store_image.h"

namespace kiv::store {
namespace {

using Bytes = std::vector<uint8_t>;
const Guid kVendor = GuidOf("11111111-2222-3333-4444-555555555555");

// The CRC-32 bit by bit, written apart from the table-driven one.
uint32_t BitwiseCrc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }

// The bytes of a described store; a description the builder refuses fails
// the test.
Bytes Described(const StoreDesc& desc) {
  auto built = BuildStore(desc);
  EXPECT_TRUE(built) << built.error;
  return built ? built->bytes : Bytes{};
}

// The bytes of a live record as the module writes it: with a 1-character
// name and a data CRC, 40 + data bytes.
Bytes Rec(std::u16string_view name, Bytes data, uint32_t attributes = 0x80000007) {
  return EncodeLiveRecord(NameBytes(name), kVendor, attributes, data);
}

// The description of such a record, for the store builder.
RecordDesc Var(std::u16string name, Bytes data, uint32_t attributes = 0x80000007) {
  return {.name = std::move(name), .guid = kVendor, .attributes = attributes,
          .data = std::move(data)};
}

TEST(LittleEndian, ReadsAndWritesOnlyWithinTheBytes) {
  Bytes b = {0x78, 0x56, 0x34, 0x12, 0xAA};
  EXPECT_EQ(GetLe32(b, 0), 0x12345678u);
  EXPECT_EQ(GetLe32(b, 1), 0xAA123456u);
  EXPECT_EQ(GetLe16(b, 3), 0xAA12u);
  EXPECT_FALSE(GetLe32(b, 2));
  EXPECT_FALSE(GetLe16(b, 4));
  EXPECT_FALSE(GetLe32(b, ~uint64_t(0)));  // an offset that wraps is no offset
  EXPECT_FALSE(PutLe32(b, 2, 0));
  EXPECT_FALSE(PutLe16(b, 4, 0));
  EXPECT_EQ(b, (Bytes{0x78, 0x56, 0x34, 0x12, 0xAA})) << "a refused write wrote";
  EXPECT_TRUE(PutLe16(b, 3, 0xBEEF));
  EXPECT_TRUE(PutLe32(b, 0, 0x01020304));
  EXPECT_EQ(b, (Bytes{0x04, 0x03, 0x02, 0x01, 0xBE}));
}

// Lengths 0 to 9 take every remainder a loop over words could leave.
TEST(Crc32, MatchesTheBitwiseCrcAndTheKnownVectors) {
  const Bytes sample = {0x00, 0xFF, 0x55, 0xAA, 0x12, 0x80, 0x01, 0x7F, 0xC3};
  for (size_t n = 0; n <= sample.size(); ++n) {
    const auto part = std::span(sample).first(n);
    EXPECT_EQ(Crc32(part), BitwiseCrc32(part)) << n << " bytes";
  }
  EXPECT_EQ(Crc32({}), 0u);
  EXPECT_EQ(Crc32(Text("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32(Bytes(KIV_HOB_VARIABLE_STORE_RECORD_BYTES, 0xFF)), 0x39BB859Cu);
}

TEST(FreshHobStore, HoldsTheStartUpBytesAsTheBuilderDoesByDefault) {
  const HobStoreBytes s = FreshHobStore();
  const Bytes header = {0x24, 0x56, 0x53, 0x53,   // "$VSS"
                        0xF0, 0x03, 0x00, 0x00,   // Size 0x3F0
                        0x5A, 0xFE, 0xFE, 0x02,   // Format, State, Flags, Reserved
                        0x9C, 0x85, 0xBB, 0x39};  // Crc32 0x39BB859C
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 16), header);
  EXPECT_TRUE(std::all_of(s.begin() + 16, s.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(BuildStore({})->bytes, Bytes(s.begin(), s.end()));

  const ParsedStore p = ParseStore(s);
  EXPECT_EQ(p.flash.header.verdict, Verdict::Valid);
  EXPECT_TRUE(p.flash.acceptable()) << p.flash.Reason();
  EXPECT_TRUE(p.walk.records.empty());
  EXPECT_EQ(p.walk.stop.Reason(), "erased tail at offset 0x10");
}

TEST(SealStore, RewritesTheCrcOverSizeBytesOrRefuses) {
  HobStoreBytes s = FreshHobStore();
  s[500] = 0;
  EXPECT_EQ(CheckStoreHeader(s).verdict, Verdict::Invalid);
  auto crc = SealStore(s);
  ASSERT_TRUE(crc) << crc.error;
  EXPECT_EQ(*crc, Crc32(std::span(s).subspan(16, KIV_HOB_VARIABLE_STORE_RECORD_BYTES)));
  EXPECT_EQ(StoreCrc(s), *crc);
  EXPECT_EQ(GetLe32(s, 12), *crc);
  EXPECT_EQ(CheckStoreHeader(s).verdict, Verdict::Valid);
  EXPECT_FALSE(StoreCrc(std::span(s).first(1023)));  // Size runs one byte past
  EXPECT_EQ(SealStore(std::span(s).first(1000)).error, "Size 0x3F0 runs past the 1000 bytes of the area");
  EXPECT_EQ(SealStore(std::span(s).first(15)).error, "15 bytes hold no 16-byte store header");
}

// Each row edits a fresh HOB store (or gives other bytes) and names the rule
// that decides, in the order the rules are tried.
TEST(CheckStoreHeader, DecidesByTheFirstRuleThatApplies) {
  auto erased_header = [](Bytes& s) { std::fill(s.begin(), s.begin() + 16, 0xFF); };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    Verdict verdict;
    HeaderRule rule;
    std::string reason;
  };
  const Case cases[] = {
      {"fresh", [](Bytes&) {}, Verdict::Valid, HeaderRule::kCrcMatches,
       "CRC-32 0x39BB859C matches"},
      {"data byte changed", [](Bytes& s) { s[500] = 0; }, Verdict::Invalid,
       HeaderRule::kCrcMismatch, "does not match stored 0x39BB859C"},
      {"data changed, Crc32 0", [](Bytes& s) { s[500] = 0, PutLe32(s, 12, 0); }, Verdict::Valid,
       HeaderRule::kNotChecksummed, "not checksummed (Crc32 is 0)"},
      {"Crc32 0 and State 0", [](Bytes& s) { s[9] = 0, PutLe32(s, 12, 0); }, Verdict::Valid,
       HeaderRule::kNotChecksummed, ""},
      {"Crc32 0, Size past the bytes", [](Bytes& s) { PutLe32(s, 4, 0x1000), PutLe32(s, 12, 0); },
       Verdict::Valid, HeaderRule::kNotChecksummed, ""},
      {"all 0xFF", erased_header, Verdict::Erased, HeaderRule::kErased, "erased header"},
      {"erased, bytes 10 to 15 written",
       [&](Bytes& s) { erased_header(s), s[10] = 0, s[11] = 0, PutLe32(s, 12, 0x12345678); },
       Verdict::Erased, HeaderRule::kErased, ""},
      {"erased but Format 0x5A", [&](Bytes& s) { erased_header(s), s[8] = 0x5A; },
       Verdict::Invalid, HeaderRule::kPartlyErased, "Format 0x5A"},
      {"erased but Size 0x3F0", [&](Bytes& s) { erased_header(s), PutLe32(s, 4, 0x3F0); },
       Verdict::Invalid, HeaderRule::kPartlyErased, "Size 0x3F0"},
      {"erased but State 0xFE", [&](Bytes& s) { erased_header(s), s[9] = 0xFE; },
       Verdict::Invalid, HeaderRule::kPartlyErased, "State 0xFE are not all erased"},
      {"foreign signature", [](Bytes& s) { PutLe32(s, 0, 0x12345678); }, Verdict::Invalid,
       HeaderRule::kSignature, "signature is 0x12345678, not 0x53535624"},
      {"foreign signature, Crc32 0", [](Bytes& s) { PutLe32(s, 0, 0x12345678), PutLe32(s, 12, 0); },
       Verdict::Invalid, HeaderRule::kSignature, ""},
      {"Format 0x5B", [](Bytes& s) { s[8] = 0x5B; }, Verdict::Invalid, HeaderRule::kFormat,
       "format is 0x5B, not 0x5A"},
      {"unformatted, Crc32 0", [](Bytes& s) { s[8] = 0xFF, PutLe32(s, 12, 0); }, Verdict::Invalid,
       HeaderRule::kFormat, "format is 0xFF"},
      {"Size 0 with a Crc32", [](Bytes& s) { PutLe32(s, 4, 0); }, Verdict::Invalid,
       HeaderRule::kCrcMismatch, "CRC-32 0x00000000 does not match stored 0x39BB859C"},
      {"Size one past the bytes", [](Bytes& s) { PutLe32(s, 4, 1009); }, Verdict::Invalid,
       HeaderRule::kSizePastBytes, "Size 0x3F1 runs past the 1024 bytes of the area"},
      {"15 bytes", [](Bytes& s) { s.resize(15); }, Verdict::Invalid, HeaderRule::kNoHeader,
       "the 15-byte area is smaller than the 16-byte header"},
      {"header alone, Size 1", [](Bytes& s) { s.resize(16), PutLe32(s, 4, 1); }, Verdict::Invalid,
       HeaderRule::kSizePastBytes, "Size 0x1 runs past the 16 bytes"},
      // The builder's ways of writing a store's CRC and its area.
      {"described with a bad CRC", [](Bytes& s) { s = Described({.crc_mode = CrcMode::Bad}); },
       Verdict::Invalid, HeaderRule::kCrcMismatch, "does not match stored"},
      {"described with a zero CRC over zeroed data",
       [](Bytes& s) { s = Described({.crc_mode = CrcMode::Zero, .fill = 0x00}); }, Verdict::Valid,
       HeaderRule::kNotChecksummed, ""},
      {"described with a CRC word of its own",
       [](Bytes& s) { s = Described({.crc_mode = CrcMode::Explicit, .crc_value = 0x12345678}); },
       Verdict::Invalid, HeaderRule::kCrcMismatch, "does not match stored 0x12345678"},
      {"described with an area shorter than Size",
       [](Bytes& s) { s = Described({.area_size = 512}); }, Verdict::Invalid,
       HeaderRule::kSizePastBytes, "Size 0x3F0 runs past the 512 bytes of the area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HobStoreBytes fresh = FreshHobStore();
    Bytes s(fresh.begin(), fresh.end());
    c.edit(s);
    const HeaderCheck check = CheckStoreHeader(s);
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.rule, c.rule);
    EXPECT_NE(check.Reason().find(c.reason), std::string::npos) << check.Reason();
  }
}

TEST(RecordTotalSize, CountsTheCrcWordAndNeverWraps) {
  EXPECT_EQ(RecordTotalSize(0x80000007, 10, 4), 50u);
  EXPECT_EQ(RecordTotalSize(0x00000007, 10, 4), 46u);
  EXPECT_EQ(RecordTotalSize(7, 0xFFFFFFF0, 0x20), 0x100000030u);
  EXPECT_EQ(RecordTotalSize(0x80000000, 0xFFFFFFFF, 0xFFFFFFFF), 36 + 2 * 0xFFFFFFFFull);
}

TEST(EncodeRecord, LaysOutHeaderCrcWordNameAndData) {
  const uint32_t crc = Crc32(Bytes{1, 2, 3, 4});
  Bytes expected = {0xAA, 0x55, 0x7F, 0x00,   // StartId, State live, Reserved
                    0x07, 0x00, 0x00, 0x80,   // Attributes 0x80000007: a data CRC follows
                    0x04, 0x00, 0x00, 0x00,   // NameSize: "A" and its NUL
                    0x04, 0x00, 0x00, 0x00};  // DataSize
  expected.insert(expected.end(), kVendor.begin(), kVendor.end());
  expected.insert(expected.end(), {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16),
                                   uint8_t(crc >> 24),  // DataCrc32
                                   0x41, 0x00, 0x00, 0x00,  // u"A"
                                   0x01, 0x02, 0x03, 0x04});  // data: 44 bytes in all
  EXPECT_EQ(Rec(u"A", {1, 2, 3, 4}), expected);

  Bytes plain = Rec(u"A", {1, 2, 3, 4}, 7);  // no CRC word: 40 bytes
  ASSERT_EQ(plain.size(), 40u);
  EXPECT_EQ(Bytes(plain.begin() + 32, plain.end()), (Bytes{0x41, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(ReadRecordHeader(plain, 0)->Attributes, 7u);
}

TEST(EncodeRecord, WritesTheDamageItIsGiven) {
  const Bytes name = NameBytes(u"AB", false), data = {9, 8};
  const VAR_RECORD_HEADER h{0x1234, 0x3F, 0x5A, VAR_ATTR_DATA_CRC, 100, 0x20, EfiGuid(kVendor),
                            0xDEADBEEF};
  const Bytes r = EncodeRecord({h, name, data});
  Bytes expected = {0x34, 0x12, 0x3F, 0x5A,   // StartId, State, Reserved as given
                    0x00, 0x00, 0x00, 0x80,   // Attributes: a CRC word follows
                    0x64, 0x00, 0x00, 0x00,   // NameSize 100, whatever the name holds
                    0x20, 0x00, 0x00, 0x00};  // DataSize 0x20
  expected.insert(expected.end(), kVendor.begin(), kVendor.end());
  expected.insert(expected.end(), {0xEF, 0xBE, 0xAD, 0xDE,   // DataCrc32 as given
                                   'A', 0, 'B', 0, 9, 8});    // the bytes given
  EXPECT_EQ(r, expected);
}

TEST(StoredName, EndsAtTheFirstNulWithinTheBytes) {
  struct Case {
    Bytes bytes;
    std::u16string units;
    bool terminated;
  };
  const Case cases[] = {
      {NameBytes(u"Lang"), u"Lang", true},
      {NameBytes(u"Lang", false), u"Lang", false},
      {{'A', 0, 0, 0, 'j', 0, 0, 0}, u"A", true},   // padding after the NUL
      {{'A', 0, 'B'}, u"A", false},                  // half a unit is no unit
      {{0, 0}, u"", true},
      {{}, u"", false},
  };
  for (const Case& c : cases) {
    const StoredName n = ReadStoredName(c.bytes);
    EXPECT_EQ(n.units, c.units);
    EXPECT_EQ(n.terminated, c.terminated);
  }
}

// One table for every walk: each row describes a store, walks it, and says
// how many records the walk visits, why it ends and where.
TEST(WalkStore, EndsAtTheFirstRecordAnyRuleRefuses) {
  const RecordDesc a = Var(u"A", {1, 2, 3, 4});  // 44 bytes
  auto sized = [](uint64_t total) {             // a record of exactly `total` bytes
    return Var(u"B", Bytes(total - 40, 0x11));
  };
  auto with = [](RecordDesc r, const std::function<void(RecordDesc&)>& damage) {
    damage(r);
    return r;
  };
  const RecordDesc foreign = with(a, [](RecordDesc& r) { r.start_id = 0x1234; });
  const RecordDesc superseded =
      with(a, [](RecordDesc& r) { r.state = VAR_SUPERSEDED_RECORD_STATE; });
  const RecordDesc wrapping =
      with(a, [](RecordDesc& r) { r.name_size = 0xFFFFFFF0, r.data_size = 0x20; });
  const uint64_t kTop = kAddressSpaceEnd;
  struct Case {
    const char* what;
    Bytes store;
    WalkOptions options;
    size_t visited;
    WalkEnd end;
    uint64_t stop_offset;
    std::string reason;
  };
  // The second ends at 16 + Size.
  const Bytes two = Described({.data_size = 88, .records = {a, a}});
  // The second begins at the record start limit, header + Size.
  const Bytes at_limit = Described({.data_size = 60, .records = {a, a}, .area_size = 0x100});
  const Case cases[] = {
      {"empty store", Described({}), {}, 0, WalkEnd::kForeignStartId, 16,
       "erased tail at offset 0x10"},
      {"records, then the erased tail", Described({.records = {a, a}}), {}, 2,
       WalkEnd::kForeignStartId, 16 + 88, "erased tail at offset 0x68"},
      {"foreign StartId", Described({.records = {a, foreign}}), {}, 1, WalkEnd::kForeignStartId,
       60, "no record at offset 0x3C (StartId 0x1234)"},
      {"dead records are walked", Described({.records = {superseded}}), {}, 1,
       WalkEnd::kForeignStartId, 60, ""},
      {"2048 bytes", Described({.data_size = 0x1000, .records = {a, sized(2048)}}), {}, 2,
       WalkEnd::kForeignStartId, 60 + 2048, "erased tail at offset 0x83C"},
      {"2049 bytes", Described({.data_size = 0x1000, .records = {a, sized(2049)}}), {}, 1,
       WalkEnd::kOversized, 60, "record at offset 0x3C is 2049 bytes, above 2048"},
      {"sizes that wrap in 32 bits", Described({.data_size = 0x1000, .records = {wrapping}}), {},
       0, WalkEnd::kOversized, 16, "is 4294967348 bytes, above 2048"},
      // header + 16 + Size is where the checksummed bytes end.
      {"ending exactly at 16 + Size",
       Described({.data_size = 44, .records = {a}, .area_size = 0x100}), {}, 1,
       WalkEnd::kPastStartLimit, 60,
       "reached the record start limit (no record begins past Size 0x2C; the next would be at "
       "0x3C)"},
      {"one byte past 16 + Size",
       Described({.data_size = 43, .records = {a}, .area_size = 0x100}), {}, 0,
       WalkEnd::kPastStoreBytes, 16,
       "record at offset 0x10 reaches past the store's bytes (to 0x3C, they end at 0x3B)"},
      {"header past 16 + Size", Described({.data_size = 30, .records = {a}, .area_size = 0x100}),
       {}, 0, WalkEnd::kPastStoreBytes, 16, "(to 0x30, they end at 0x2E)"},
      {"beginning at the record start limit, visited", at_limit, {}, 1, WalkEnd::kPastStoreBytes,
       60, "record at offset 0x3C reaches past the store's bytes (to 0x5C, they end at 0x4C)"},
      {"beginning at the record start limit, not visited", at_limit, {.limit_included = false}, 1,
       WalkEnd::kPastStartLimit, 60,
       "reached the record start limit at Size 0x3C (this walk visits no record there)"},
      {"beginning beyond the record start limit",
       Described({.data_size = 50, .records = {a, a}, .area_size = 0x100}), {}, 1,
       WalkEnd::kPastStartLimit, 60,
       "reached the record start limit (no record begins past Size 0x32; the next would be at "
       "0x3C)"},
      {"bytes cut short", Described({.data_size = 88, .records = {a, a}, .area_size = 103}), {}, 1,
       WalkEnd::kPastBytes, 60, "record at offset 0x3C reaches past the 103 bytes of the area"},
      {"ending at 4 GiB", two, {.base = kTop - two.size()}, 2, WalkEnd::kAtTop, 104,
       "record at offset 0x3C ends at the top of the address space"},
      {"one page below 4 GiB", two, {.base = kTop - two.size() - 0x1000}, 2,
       WalkEnd::kPastStartLimit, 104, "no record begins past Size 0x58; the next would be at 0x68"},
      {"running past 4 GiB", two, {.base = kTop - two.size() + 1}, 1, WalkEnd::kPastTop, 60,
       "record at offset 0x3C: the next record address wraps past 0xFFFFFFFF"},
      {"no header", Bytes(15, 0xFF), {}, 0, WalkEnd::kNoHeader, 0, "no store header to walk from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StoreWalk w = WalkStore(c.store, c.options);
    EXPECT_EQ(w.records.size(), c.visited);
    EXPECT_EQ(w.stop.end, c.end) << w.stop.Reason();
    EXPECT_EQ(w.stop.offset, c.stop_offset) << w.stop.Reason();
    EXPECT_NE(w.stop.Reason().find(c.reason), std::string::npos) << w.stop.Reason();
    uint64_t next = 16;
    for (const Record& r : w.records) {
      EXPECT_EQ(r.offset, next);
      next += r.total_size;
    }
  }
}

TEST(WalkStore, DecodesEachRecordItVisits) {
  RecordDesc bad = Var(u"B", {5, 6});
  bad.bad_data_crc = true;
  RecordDesc empty = Var(u"E", {});
  empty.data_crc_word = 0x12345678;  // a CRC word no empty data could match
  const Bytes s =
      Described({.data_size = 0x100, .records = {Var(u"A", {1, 2, 3}), Var(u"P", {4}, 7), bad,
                                                 empty}});
  const StoreWalk w = WalkStore(s, {});
  ASSERT_EQ(w.records.size(), 4u) << w.stop.Reason();
  const Record& a = w.records[0];
  EXPECT_EQ(a.Vendor(), kVendor);
  EXPECT_TRUE(a.Live());
  EXPECT_EQ(a.total_size, 43u);
  EXPECT_TRUE(a.HasDataCrc());
  EXPECT_EQ(a.header.DataCrc32, Crc32(Bytes{1, 2, 3}));
  EXPECT_EQ(a.name, NameBytes(u"A"));
  EXPECT_TRUE(a.HasName(u"A"));
  EXPECT_EQ(a.data, (Bytes{1, 2, 3}));
  EXPECT_TRUE(a.DataIntact());
  EXPECT_FALSE(w.records[1].HasDataCrc());
  EXPECT_EQ(w.records[1].header.DataCrc32, 0u);  // no word: its bytes are the name's
  EXPECT_EQ(w.records[1].data, Bytes{4});
  EXPECT_FALSE(w.records[2].DataIntact());
  EXPECT_TRUE(w.records[3].DataIntact());
}

// Whatever the bytes, the parse stays inside them: every walked record lies
// within both the store's bytes and the area, below 4 GiB, and the table of
// them renders.
void ExpectSaneParse(std::span<const uint8_t> bytes, uint32_t base) {
  const ParsedStore p = ParseStore(bytes, base);
  RenderStore(p);
  const uint64_t size = bytes.size() >= 16 ? *GetLe32(bytes, 4) : 0;
  const uint64_t limit = std::min<uint64_t>(bytes.size(), 16 + size);
  uint64_t next = 16;
  for (const Record& r : p.walk.records) {
    ASSERT_EQ(r.offset, next);
    ASSERT_LE(r.offset + r.total_size, limit);
    ASSERT_LE(r.total_size, VAR_RECORD_MAX);
    ASSERT_LE(base + r.offset + r.total_size, kAddressSpaceEnd);
    ASSERT_EQ(r.data.size(), r.header.DataSize);
    next += r.total_size;
  }
  ASSERT_FALSE(p.walk.stop.Reason().empty());
}

TEST(WalkStore, StaysInsideRandomAndTruncatedBytes) {
  std::mt19937 rng(20240601);
  for (int round = 0; round < 3000; ++round) {
    Bytes b(rng() % 700);
    for (auto& x : b) x = uint8_t(rng());
    if (b.size() >= 16 && rng() % 2)  // a plausible header, so that the walk goes on
      WriteStoreHeader(b, NewStoreHeader(rng() % 2 ? uint32_t(rng()) : uint32_t(rng() % 800)));
    for (size_t at = 16; at + 16 <= b.size(); at += 16 + rng() % 64) {  // record starts
      PutLe16(b, at, VAR_START_ID);
      if (rng() % 2) PutLe32(b, at + 8, rng() % 40);
      if (rng() % 2) PutLe32(b, at + 12, rng() % 40);
    }
    ExpectSaneParse(b, 0xFFFFF000);
  }
  const Bytes s = Described({.data_size = 0x60, .records = {Var(u"A", {1, 2, 3, 4}),
                                                            Var(u"B", {5}, 7)}});
  for (size_t n = 0; n <= s.size(); ++n) ExpectSaneParse(std::span(s).first(n), 0);
}

TEST(CheckFlashStore, RefusesWhatTheModuleWouldNotTake) {
  auto edited = [](std::function<void(Bytes&)> edit) {
    Bytes s = Described({.data_size = 0x100, .records = {Var(u"F", {7})}});
    edit(s);
    return s;
  };
  struct Case {
    const char* what;
    Bytes store;
    uint64_t area;
    FlashRefusal refusal;
    std::string reason;
  };
  const Case cases[] = {
      {"healthy store", edited([](Bytes&) {}), 0x110, FlashRefusal::kNone, ""},
      {"area longer than the store", edited([](Bytes&) {}), 0x1000, FlashRefusal::kNone, ""},
      {"Crc32 0", edited([](Bytes& s) { s[70] = 0, PutLe32(s, 12, 0); }), 0x110,
       FlashRefusal::kNone, ""},
      {"no header", Bytes(10, 0xFF), 10, FlashRefusal::kNoHeader,
       "the 10-byte area is smaller than the 16-byte header"},
      {"store longer than the area", edited([](Bytes&) {}), 0x10F, FlashRefusal::kSizePastArea,
       "16 + Size 0x100 does not fit in the 271-byte area"},
      {"bad CRC", edited([](Bytes& s) { s[70] = 0; }), 0x110, FlashRefusal::kHeaderNotValid,
       "the header is Invalid: CRC-32"},
      {"erased", Bytes(0x110, 0xFF), 0x110, FlashRefusal::kSizePastArea, ""},
      {"Size 0xFFFFFFFF, Crc32 0", edited([](Bytes& s) { PutLe32(s, 4, ~0u), PutLe32(s, 12, 0); }),
       ~0ull, FlashRefusal::kSizeErased, "Size is 0xFFFFFFFF"},
      {"State 0xFF", edited([](Bytes& s) { s[9] = 0xFF; }), 0x110, FlashRefusal::kNotHealthy,
       "state is 0xFF, not healthy (0xFE)"},
      {"Flags bit 0", edited([](Bytes& s) { s[10] = 0xFF; }), 0x110, FlashRefusal::kUnusable,
       "flags 0xFF have bit 0 set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FlashCheck f = CheckFlashStore(c.store, c.area);
    EXPECT_EQ(f.refusal, c.refusal) << f.Reason();
    EXPECT_EQ(f.acceptable(), c.refusal == FlashRefusal::kNone);
    EXPECT_NE(f.Reason().find(c.reason), std::string::npos) << f.Reason();
  }
}

TEST(IndexCache, ReadsOnlyWhatCountNamesAndTheBytesHold) {
  Bytes area = {3, 0,                    // Count
                1, 0,                    // Complete
                0x00, 0x01, 0xF8, 0xFF,  // EndPtr
                0x10, 0x00, 0xF8, 0xFF,  // StartPtr
                0x10, 0x00, 0xF8, 0xFF,  // Entries[0]
                0x42, 0x00, 0xF8, 0xFF,  // Entries[1]
                0x70, 0x00, 0xF8, 0xFF};  // Entries[2]
  area.resize(VAR_INDEX_CACHE_SIZE, 0);
  auto cache = ParseIndexCache(area);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->count, 3);
  EXPECT_EQ(cache->complete, 1);
  EXPECT_EQ(cache->end_ptr, 0xFFF80100u);
  EXPECT_EQ(cache->start_ptr, 0xFFF80010u);
  EXPECT_EQ(cache->entries, (std::vector<uint32_t>{0xFFF80010, 0xFFF80042, 0xFFF80070}));

  area[0] = 200;  // Count past the slots
  EXPECT_EQ(ParseIndexCache(area)->entries.size(), VAR_INDEX_CAPACITY);
  area[0] = 5;
  EXPECT_EQ(ParseIndexCache(std::span(area).first(21))->entries,
            (std::vector<uint32_t>{0xFFF80010, 0xFFF80042}));
  EXPECT_FALSE(ParseIndexCache(std::span(area).first(11)));
}

}  // namespace
}  // namespace kiv::store
