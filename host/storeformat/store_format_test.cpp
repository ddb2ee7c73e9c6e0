// The store format's rules, each pinned by the bytes it applies to.
#include "store_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace kiv::vss {
namespace {

using Bytes = std::vector<uint8_t>;
const Guid kVendor = GuidOf("11111111-2222-3333-4444-555555555555");

// The CRC-32 bit by bit, written apart from the table-driven one.
uint32_t BitwiseCrc32(std::span<const uint8_t> bytes) {
  // The register starts at all ones and is complemented at the end, so an empty span gives
  // ~0xFFFFFFFF, which is 0, the value the Crc32 test expects for no bytes.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The low bit picks the mask: 0u - 1 is all ones and lets the polynomial through, 0u - 0 is
    // zero and leaves a plain shift. Both reads of crc on the right see the value before this
    // step's shift.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }

// A record with a 1-character name, `data_bytes` data bytes and a data CRC:
// 40 + data_bytes bytes.
Bytes Rec(std::u16string_view name, Bytes data, uint32_t attributes = 0x80000007) {
  // The stated length comes from 32 header bytes, a 4-byte CRC word, 4 name bytes (one unit and
  // its NUL) and the data. Attributes with bit 31 clear drop the CRC word, so Rec(u"A", {1, 2, 3,
  // 4}, 7) is 40 bytes rather than 44.
  return EncodeLiveRecord(NameBytes(name), kVendor, attributes, data);
}

// A store of Size `size` holding `records` from offset 16, erased after
// them, with a computed CRC; `bytes` (at least 16 + size) is its length.
Bytes Store(uint32_t size, const std::vector<Bytes>& records, size_t bytes = 0) {
  // The longer of the two lengths wins, so a caller can leave erased room past 16 + Size. Records
  // that overrun Size need that room, as the loop below copies them whole: Store(43, {a}, 0x100)
  // puts a 44-byte record where Size allows 43.
  Bytes s(std::max<size_t>(bytes, 16 + size_t(size)), 0xFF);
  WriteStoreHeader(s, NewStoreHeader(size));
  size_t at = 16;
  for (const Bytes& r : records) {
    std::copy(r.begin(), r.end(), s.begin() + ptrdiff_t(at));
    at += r.size();
  }
  // Sealing comes last because the CRC covers the records just copied, and it gets only the first
  // 16 + Size bytes so that the extra room does not count as part of the store.
  EXPECT_TRUE(SealStore(std::span(s).first(16 + size_t(size))));
  return s;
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
  // The two writes overlap: bytes 3 and 4 become EF BE, then the 32-bit write sets byte 3 to 01
  // and leaves BE standing.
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
  EXPECT_EQ(Crc32(Bytes(kHobStoreSize, 0xFF)), 0x39BB859Cu);
}

TEST(FreshHobStore, HoldsTheStartUpBytes) {
  const HobStoreBytes s = FreshHobStore();
  const Bytes header = {0x24, 0x56, 0x53, 0x53,   // "$VSS"
                        0xF0, 0x03, 0x00, 0x00,   // Size 0x3F0
                        0x5A, 0xFE, 0xFE, 0x02,   // Format, State, Flags, Reserved
                        0x9C, 0x85, 0xBB, 0x39};  // Crc32 0x39BB859C
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 16), header);
  EXPECT_TRUE(std::all_of(s.begin() + 16, s.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(CheckStoreHeader(s).verdict, Verdict::Valid);
}

TEST(SealStore, RewritesTheCrcOverSizeBytesOrRefuses) {
  HobStoreBytes s = FreshHobStore();
  s[500] = 0;
  EXPECT_EQ(CheckStoreHeader(s).verdict, Verdict::Invalid);
  auto crc = SealStore(s);
  ASSERT_TRUE(crc) << crc.error;
  // The CRC starts at offset 16, past its own field at 12, so storing it does not change it and
  // StoreCrc gives the same value afterwards.
  EXPECT_EQ(*crc, Crc32(std::span(s).subspan(16, kHobStoreSize)));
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
    // Looked up as a substring of the reported reason, so a row pins only the words that tell its
    // rule apart.
    std::string reason;
  };
  // The rows with two things wrong fix the order: signature and format are judged before a zero
  // Crc32 ends the check, and a zero Crc32 ends it before Size is compared with the bytes. An
  // erased header is told by offsets 0 to 9 alone, since writing 10 to 15 leaves it Erased. Size
  // 1009 fails because 16 + 1009 is 1025, one more than the 1024 bytes given.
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
  // In 32 bits this total would come out as 0x30 and look like a small record: 0xFFFFFFF0 + 0x20
  // is 0x100000010, and the header adds 0x20.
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
  // The CRC word sits at offset 32, between the header and the name, low byte first; it covers the
  // four data bytes only.
  expected.insert(expected.end(), {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16),
                                   uint8_t(crc >> 24),  // DataCrc32
                                   0x41, 0x00, 0x00, 0x00,  // u"A"
                                   0x01, 0x02, 0x03, 0x04});  // data: 44 bytes in all
  EXPECT_EQ(Rec(u"A", {1, 2, 3, 4}), expected);

  Bytes plain = Rec(u"A", {1, 2, 3, 4}, 7);  // no CRC word: 40 bytes
  ASSERT_EQ(plain.size(), 40u);
  EXPECT_EQ(Bytes(plain.begin() + 32, plain.end()), (Bytes{0x41, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(ReadRecordHeader(plain, 0)->attributes, 7u);
}

TEST(EncodeRecord, WritesTheDamageItIsGiven) {
  const Bytes name = NameBytes(u"AB", false), data = {9, 8};
  // NameSize claims 100 bytes and DataSize 32 where 4 and 2 follow, and the StartId is not 0x55AA.
  // The encoder must keep such values as given, since RecordBytes in varstore.cpp relies on that
  // to write damaged records.
  RecordHeader h{0x1234, 0x3F, 0x5A, kAttrDataCrc, 100, 0x20, kVendor};
  const Bytes r = EncodeRecord({h, name, data, 0xDEADBEEF});
  ASSERT_EQ(r.size(), 36u + 4 + 2);  // the bytes given, whatever the sizes claim
  EXPECT_EQ(ReadRecordHeader(r, 0), h);
  EXPECT_EQ(GetLe32(r, 32), 0xDEADBEEFu);
  EXPECT_EQ(Bytes(r.begin() + 36, r.end()), (Bytes{'A', 0, 'B', 0, 9, 8}));
}

TEST(StoredName, EndsAtTheFirstNulWithinTheBytes) {
  // The units are what precedes the NUL, and terminated tells a name that ends in one from a name
  // the bytes cut off, which can give the same units: compare the two Lang rows.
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

// One table for every walk: each row builds a store, walks it, and says how
// many records the walk visits, why it ends and where.
TEST(WalkStore, EndsAtTheFirstRecordAnyRuleRefuses) {
  // Placed at offset 16 this record ends at 60 (0x3C), and a second one after it ends at 104
  // (0x68), the two offsets that recur in the table.
  const Bytes a = Rec(u"A", {1, 2, 3, 4});  // 44 bytes
  auto sized = [](uint64_t total) {         // a record of exactly `total` bytes
    return Rec(u"B", Bytes(total - 40, 0x11));
  };
  // The record comes in by value, so patching it leaves the shared a intact. Offset 0 holds
  // StartId, State and Reserved, 8 holds NameSize and 12 DataSize.
  auto with = [](Bytes r, size_t at, uint32_t v) {
    PutLe32(r, at, v);
    return r;
  };
  const uint64_t kTop = uint64_t(1) << 32;
  struct Case {
    const char* what;
    Bytes store;
    WalkOptions options;
    size_t visited;
    WalkEnd end;
    uint64_t stop_offset;
    std::string reason;
  };
  const Bytes two = Store(88, {a, a});          // the second ends at 16 + Size
  // Size 60 lets the checksummed bytes run to 76, while the second record starts at 60 and its
  // header alone ends at 92. Visiting it and leaving it out therefore end the walk for different
  // reasons at the same offset.
  const Bytes at_end = Store(60, {a, a}, 0x100);  // the second begins at header + Size
  // The walk uses two limits. A record may begin only where its offset is not above Size, and it
  // must end by 16 + Size: with Size 50 the first record fits (60 against 66), but the next would
  // begin at 60, past 50. The record limit lets 2048 bytes through and refuses 2049. With base at
  // 4 GiB less 104, the last record's final byte is at 0xFFFFFFFF, so it is visited and ends the
  // walk; one byte higher, it is refused.
  const Case cases[] = {
      {"empty store", Store(kHobStoreSize, {}), {}, 0, WalkEnd::kForeignStartId, 16,
       "erased tail at offset 0x10"},
      {"records, then the erased tail", Store(kHobStoreSize, {a, a}), {}, 2,
       WalkEnd::kForeignStartId, 16 + 88, "erased tail at offset 0x68"},
      {"foreign StartId", Store(kHobStoreSize, {a, with(a, 0, 0x1234)}), {}, 1,
       WalkEnd::kForeignStartId, 60, "no record at offset 0x3C (StartId 0x1234)"},
      {"dead records are walked", Store(kHobStoreSize, {with(a, 0, 0x7D55AA)}), {}, 1,
       WalkEnd::kForeignStartId, 60, ""},
      {"2048 bytes", Store(0x1000, {a, sized(2048)}), {}, 2, WalkEnd::kForeignStartId,
       60 + 2048, "erased tail at offset 0x83C"},
      {"2049 bytes", Store(0x1000, {a, sized(2049)}), {}, 1, WalkEnd::kOversized, 60,
       "record at offset 0x3C is 2049 bytes, above 2048"},
      {"sizes that wrap in 32 bits", Store(0x1000, {with(with(a, 8, 0xFFFFFFF0), 12, 0x20)}), {},
       0, WalkEnd::kOversized, 16, "is 4294967348 bytes, above 2048"},
      // header + 16 + Size is where the checksummed bytes end.
      {"ending exactly at 16 + Size", Store(44, {a}, 0x100), {}, 1, WalkEnd::kBeyondEnd, 60,
       "reached the store end (no record begins past Size 0x2C; the next would be at 0x3C)"},
      {"one byte past 16 + Size", Store(43, {a}, 0x100), {}, 0, WalkEnd::kPastStoreBytes, 16,
       "record at offset 0x10 reaches past the store's bytes (to 0x3C, they end at 0x3B)"},
      {"header past 16 + Size", Store(30, {a}, 0x100), {}, 0, WalkEnd::kPastStoreBytes, 16,
       "(to 0x30, they end at 0x2E)"},
      {"beginning at the store end, visited", at_end, {}, 1, WalkEnd::kPastStoreBytes, 60,
       "record at offset 0x3C reaches past the store's bytes (to 0x5C, they end at 0x4C)"},
      {"beginning at the store end, not visited", at_end, {.end_included = false}, 1,
       WalkEnd::kBeyondEnd, 60, "reached the store end (this walk visits no record at Size 0x3C itself)"},
      {"beginning beyond the store end", Store(50, {a, a}, 0x100), {}, 1, WalkEnd::kBeyondEnd, 60,
       "reached the store end (no record begins past Size 0x32; the next would be at 0x3C)"},
      {"bytes cut short", Bytes(two.begin(), two.end() - 1), {}, 1, WalkEnd::kPastBytes, 60,
       "record at offset 0x3C reaches past the 103 bytes of the area"},
      {"ending at 4 GiB", two, {.base = kTop - two.size()}, 2, WalkEnd::kAtTop, 104,
       "record at offset 0x3C ends at the top of the address space"},
      {"one page below 4 GiB", two, {.base = kTop - two.size() - 0x1000}, 2, WalkEnd::kBeyondEnd,
       104, "no record begins past Size 0x58; the next would be at 0x68"},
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
    // Records are packed with no padding, so each must begin where the one before ended, the first
    // right after the header.
    uint64_t next = 16;
    for (const WalkedRecord& r : w.records) {
      EXPECT_EQ(r.offset, next);
      next += r.total_size;
    }
  }
}

TEST(WalkStore, DecodesEachRecordItVisits) {
  Bytes bad = Rec(u"B", {5, 6});
  // Flipping one bit of the stored word leaves the data alone but must make DataIntact fail. It is
  // done before Store seals, so the store CRC still matches.
  bad[32] ^= 1;  // DataCrc32
  Bytes empty = Rec(u"E", {});
  PutLe32(empty, 32, 0x12345678);  // a CRC word no empty data could match
  const Bytes s = Store(0x100, {Rec(u"A", {1, 2, 3}), Rec(u"P", {4}, 7), bad, empty});
  const StoreWalk w = WalkStore(s, {});
  ASSERT_EQ(w.records.size(), 4u) << w.stop.Reason();
  const WalkedRecord& a = w.records[0];
  EXPECT_EQ(a.header.vendor_guid, kVendor);
  EXPECT_TRUE(a.Live());
  EXPECT_EQ(a.total_size, 43u);
  EXPECT_EQ(a.data_crc, Crc32(Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(a.name.begin(), a.name.end()), NameBytes(u"A"));
  EXPECT_EQ(Bytes(a.data.begin(), a.data.end()), (Bytes{1, 2, 3}));
  EXPECT_TRUE(a.DataIntact());
  EXPECT_FALSE(w.records[1].data_crc);
  EXPECT_EQ(Bytes(w.records[1].data.begin(), w.records[1].data.end()), Bytes{4});
  EXPECT_FALSE(w.records[2].DataIntact());
  // No data counts as intact whatever the CRC word says, even though the CRC of no bytes is 0 and
  // 0x12345678 is stored.
  EXPECT_TRUE(w.records[3].DataIntact());
}

// Whatever the bytes, the walk stays inside them and inside 16 + Size.
TEST(WalkStore, StaysInsideRandomAndTruncatedBytes) {
  uint32_t seed = 20240601;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  // The lambda returns void because the ASSERT macros need that; a failing one leaves only the
  // lambda, and the rounds go on.
  auto check = [](std::span<const uint8_t> bytes, uint64_t base) {
    const StoreWalk w = WalkStore(bytes, {.base = base});
    // Size is read here from the bytes themselves, not from the walk, and held in 64 bits so that
    // 16 + Size cannot wrap. Under 16 bytes there is no header and the limit is the byte count.
    const uint64_t size = bytes.size() >= 16 ? *GetLe32(bytes, 4) : 0;
    const uint64_t limit = std::min<uint64_t>(bytes.size(), 16 + size);
    for (const WalkedRecord& r : w.records) {
      ASSERT_LE(r.offset + r.total_size, limit);
      ASSERT_LE(r.total_size, kMaxRecordSize);
      ASSERT_LE(base + r.offset + r.total_size, uint64_t(1) << 32);
      ASSERT_EQ(r.data.size(), r.header.data_size);
    }
    ASSERT_FALSE(w.stop.Reason().empty());
  };
  for (int round = 0; round < 3000; ++round) {
    Bytes b(next() % 700);
    for (auto& x : b) x = uint8_t(next() >> 24);
    if (b.size() >= 16 && next() % 2) {  // a plausible header, so that the walk goes on
      StoreHeader h = NewStoreHeader(next() % 2 ? next() : next() % 800);
      WriteStoreHeader(b, h);
    }
    // Purely random bytes would seldom carry a StartId, so one is planted where the walk begins
    // and at steps of 16 to 79 bytes after. The loop bound keeps the writes at 8 and 12 within the
    // buffer. Sizes under 40 keep some records small enough to visit.
    for (size_t at = 16; at + 16 <= b.size(); at += 16 + next() % 64) {  // record starts
      PutLe16(b, at, kRecordStartId);
      if (next() % 2) PutLe32(b, at + 8, next() % 40);
      if (next() % 2) PutLe32(b, at + 12, next() % 40);
    }
    check(b, 0xFFFFF000);
  }
  const Bytes s = Store(0x60, {Rec(u"A", {1, 2, 3, 4}), Rec(u"B", {5}, 7)});
  // Size stays 0x60 while the prefix grows from 0 to 112 bytes, so the cut falls at each place in
  // the header and both records in turn.
  for (size_t n = 0; n <= s.size(); ++n) check(std::span(s).first(n), 0);
}

TEST(CheckFlashStore, RefusesWhatTheModuleWouldNotTake) {
  auto edited = [](std::function<void(Bytes&)> edit) {
    // The record takes offsets 16 to 56, so byte 70, which rows below clear, is erased space:
    // clearing it changes the CRC and no record.
    Bytes s = Store(0x100, {Rec(u"F", {7})});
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
  // The area is checked before the header verdict: an erased header reads as Size 0xFFFFFFFF and
  // is refused for not fitting 272 bytes, not for being erased. The Size 0xFFFFFFFF row gets past
  // that with an area of ~0ull. State and Flags can be edited without resealing, since the CRC
  // starts at offset 16, so those rows reach the later rules.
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
      {"Flags bit 0", edited([](Bytes& s) { s[10] = 0xFF; }), 0x110, FlashRefusal::kNotForFlash,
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

TEST(IndexCache, RoundTripsAndReadsOnlyWhatTheBytesHold) {
  const IndexCache c{3, 1, 0xFFF80100, 0xFFF80010, {0xFFF80010, 0xFFF80042, 0xFFF80070}};
  Bytes area = BuildIndexCache(c);
  // A fixed part of 12 bytes plus 122 slots of 4 bytes make 500; the area has this length whether
  // 3 entries are given or 130.
  ASSERT_EQ(area.size(), 500u);
  EXPECT_EQ(Bytes(area.begin(), area.begin() + 16),
            (Bytes{3, 0,                    // Count
                   1, 0,                    // Complete
                   0x00, 0x01, 0xF8, 0xFF,  // EndPtr
                   0x10, 0x00, 0xF8, 0xFF,  // StartPtr
                   0x10, 0x00, 0xF8, 0xFF}));  // Entries[0]
  auto back = ParseIndexCache(area);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->count, 3);
  EXPECT_EQ(back->complete, 1);
  EXPECT_EQ(back->end_ptr, 0xFFF80100u);
  EXPECT_EQ(back->start_ptr, 0xFFF80010u);
  EXPECT_EQ(back->entries, c.entries);

  area[0] = 200;  // Count past the 122 slots
  EXPECT_EQ(ParseIndexCache(area)->entries.size(), 122u);
  area[0] = 5;
  // Count is capped by the bytes as well as by the slots: with Count 5 and 21 bytes, 9 remain
  // after the fixed part, room for two entries and a stray byte.
  EXPECT_EQ(ParseIndexCache(std::span(area).first(21))->entries,
            (std::vector<uint32_t>{0xFFF80010, 0xFFF80042}));
  EXPECT_FALSE(ParseIndexCache(std::span(area).first(11)));
  IndexCache over;
  over.entries.assign(130, 7);
  EXPECT_EQ(BuildIndexCache(over).size(), 500u);
}

}  // namespace
}  // namespace kiv::vss
