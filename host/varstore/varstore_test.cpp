/*
 * Runs the store builder, the parser and the renderer against one another. A test describes a
 * store, builds its bytes, parses them back and compares the result with the description or with
 * offsets worked out by hand; damage is put in through the description, so a case changes one
 * thing and leaves the other bytes well formed. Two tests go further: one compares a default store
 * with the module's own bytes, the other feeds the parser random and truncated input and checks
 * only that the walk keeps its bounds. The expected texts are part of the checks, so rewording a
 * message in the library means changing them here.
 */
#include "varstore.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace kiv::vss {
namespace {

// Two GUIDs, so that a lookup with the right name and the wrong GUID can be shown to find nothing.
const Guid kGuidA = GuidOf("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
const Guid kGuidB = GuidOf("01234567-89AB-CDEF-0123-456789ABCDEF");

using namespace std::literals;

// Takes a view rather than a C string so that an embedded NUL survives: "eng\0"sv gives four
// bytes, whereas a plain literal would be cut at the NUL and give three.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A failed build is recorded without stopping the test, and an empty store is returned in place of
// dereferencing a missing value. The checks that follow then fail as well, so the first message is
// the one to read.
BuiltStore Build(const StoreDesc& desc) {
  auto built = BuildStore(desc);
  EXPECT_TRUE(built) << built.error;
  return built ? *built.value : BuiltStore{};
}

RecordDesc Rec(std::u16string name, uint32_t attributes, std::vector<uint8_t> data,
               const Guid& guid = kGuidA) {
  RecordDesc r;
  r.name = std::move(name);
  r.attributes = attributes;
  r.data = std::move(data);
  r.guid = guid;
  return r;
}

// Ties the default StoreDesc to the module's fresh store byte for byte. Changing a default in
// StoreDesc breaks this test even when builder and parser still agree with each other.
TEST(BuildStore, FreshHobStoreHasTheModulesBytes) {
  BuiltStore built = Build({});
  const HobStoreBytes fresh = FreshHobStore();
  EXPECT_EQ(built.bytes, std::vector<uint8_t>(fresh.begin(), fresh.end()));

  ParsedStore p = ParseStore(built.bytes);
  EXPECT_EQ(p.verdict, Verdict::Valid) << p.verdict_reason;
  EXPECT_TRUE(p.flash_acceptable) << p.flash_reason;
  EXPECT_TRUE(p.records.empty());
  EXPECT_EQ(p.walk_end, "erased tail at offset 0x10");
}

TEST(BuildStore, RefusesImageItCannotMake) {
  StoreDesc tiny;
  tiny.area_size = 8;
  EXPECT_NE(BuildStore(tiny).error.find("smaller than the 16-byte"), std::string::npos);

  // Size and area_size are separate limits. The area is only 1024 bytes, but a computed CRC covers
  // Size bytes, so the build is refused until the mode no longer needs them.
  StoreDesc huge;  // a computed CRC would need all 4 GiB
  huge.data_size = 0xFFFFFFFF;
  huge.area_size = 1024;
  EXPECT_NE(BuildStore(huge).error.find("build limit"), std::string::npos);

  huge.crc_mode = CrcMode::Zero;  // nothing to checksum: only the area is made
  auto built = BuildStore(huge);
  ASSERT_TRUE(built) << built.error;
  EXPECT_EQ(built.value->bytes.size(), 1024u);
}

// Live and superseded records, with and without data CRC, at a flash address.
class StoreWithFourRecords : public ::testing::Test {
 protected:
  static constexpr uint32_t kBase = 0xFFF80000;
  // Builds before parsing, and keeps the description, the built bytes and the parse result side by
  // side so that tests can compare them by index. The superseded "Lang" comes before the live one,
  // which makes a lookup that ignores the state return the wrong data.
  void SetUp() override {
    RecordDesc old_lang = Rec(u"Lang", kAttrNvBsRt, Bytes("eng\0"sv), kGuidA);
    old_lang.state = kStateSuperseded;
    desc.records = {Rec(u"Boot", 0x80000007, {1, 2, 3, 4}), old_lang,
                    Rec(u"Timeout", 0x80000007, {}), Rec(u"Lang", kAttrNvBsRt, Bytes("fra\0"sv))};
    built = Build(desc);
    parsed = ParseStore(built.bytes, kBase);
  }
  StoreDesc desc;
  BuiltStore built;
  ParsedStore parsed;
};

TEST_F(StoreWithFourRecords, ParseReturnsEveryFieldAsBuilt) {
  ASSERT_EQ(parsed.verdict, Verdict::Valid) << parsed.verdict_reason;
  ASSERT_EQ(parsed.records.size(), 4u) << parsed.walk_end;
  // Header, then name with its NUL, then data. The header takes 36 bytes with a CRC word and 32
  // without: "Boot" is 36 + 10 + 4 = 50, "Lang" is 32 + 10 + 4 = 46, and "Timeout" has a 16-byte
  // name and no data.
  const std::vector<uint64_t> totals = {50, 46, 36 + 16, 46};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const ParsedRecord& r = parsed.records[i];
    const RecordDesc& s = desc.records[i];
    EXPECT_EQ(r.offset, built.record_offsets[i]);
    EXPECT_EQ(r.address, kBase + built.record_offsets[i]);
    EXPECT_EQ(r.start_id, kRecordStartId);
    EXPECT_EQ(r.state, s.state);
    EXPECT_EQ(r.attributes, s.attributes);
    EXPECT_EQ(r.name, s.name);
    EXPECT_TRUE(r.name_terminated);
    EXPECT_EQ(r.name_size, 2 * s.name.size() + 2);
    EXPECT_EQ(r.guid, s.guid);
    EXPECT_EQ(r.data, s.data);
    EXPECT_EQ(r.total_size, totals[i]);
    EXPECT_EQ(r.has_data_crc, (s.attributes & kAttrDataCrc) != 0);
  }
  EXPECT_EQ(parsed.records[0].data_crc_ok, std::optional<bool>(true));
  EXPECT_EQ(parsed.records[1].data_crc_ok, std::nullopt);  // no CRC word
  EXPECT_EQ(parsed.records[2].data_crc_ok, std::nullopt);  // no data to check
  EXPECT_EQ(parsed.records[1].offset, 16u + 50u);
  // The header and the four records add up to 16 + 50 + 46 + 52 + 46 = 210 = 0xD2.
  EXPECT_EQ(parsed.walk_end, "erased tail at offset 0xD2");
}

TEST_F(StoreWithFourRecords, FindLiveStepsOverSupersededRecord) {
  const ParsedRecord* lang = parsed.FindLive(u"Lang", kGuidA);
  ASSERT_NE(lang, nullptr);
  EXPECT_EQ(lang->data, Bytes("fra\0"sv));
  EXPECT_EQ(parsed.FindLive(u"Lang", kGuidB), nullptr);
  // A prefix of the stored name and a longer name that starts with it must both miss, so the
  // comparison has to cover the full length.
  EXPECT_EQ(parsed.FindLive(u"Lan", kGuidA), nullptr);
  EXPECT_EQ(parsed.FindLive(u"Langs", kGuidA), nullptr);
}

TEST_F(StoreWithFourRecords, RenderListsRecordsThenVerdict) {
  std::string text = RenderStore(parsed);
  for (const char* want : {"0x000010  0xFFF80010  VALID", "SUPERSEDED", "0x80000007  ok",
                           "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "Timeout",
                           "walk: 4 records (3 live)", "header: Valid", "flash store: acceptable"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // Tools print this text as it is, so the order counts as well: the table comes before the
  // verdict.
  EXPECT_LT(text.find("Timeout"), text.find("header:"));
}

TEST(ParseStore, RecordDamageShowsInRecord) {
  RecordDesc bad_crc = Rec(u"Boot", 0x80000007, {1, 2, 3, 4});
  bad_crc.bad_data_crc = true;
  RecordDesc no_nul = Rec(u"Boot", kAttrNvBsRt, {9});
  no_nul.omit_name_nul = true;
  // This record has to stay last in the store. The builder places a following record after the
  // bytes really written, while the walk steps by the stated size and would land two bytes inside
  // it.
  RecordDesc lying = Rec(u"Boot", kAttrNvBsRt, {5});
  lying.data_size = 3;  // claims two bytes beyond those written
  RecordDesc padded = Rec(u"Pad", kAttrNvBsRt, {6, 6, 6});
  // The overrides move the border between name and data without changing the sum: 8 + 3 bytes are
  // written and 10 + 1 are stated, 11 both times, so the walk still finds the next record.
  padded.name_size = 10, padded.data_size = 1;  // two data bytes after the NUL count as name
  RecordDesc word = Rec(u"Boot", 0x80000007, {7});
  word.data_crc_word = 0x12345678;
  StoreDesc desc;
  desc.records = {bad_crc, no_nul, padded, word, lying};
  // The built image is a temporary that is gone after this statement; the parsed records hold
  // their bytes in vectors of their own.
  ParsedStore p = ParseStore(Build(desc).bytes);

  ASSERT_EQ(p.records.size(), 5u) << p.walk_end;
  EXPECT_EQ(p.records[0].data_crc_ok, std::optional<bool>(false));
  EXPECT_EQ(p.records[1].name_size, 8u);
  EXPECT_FALSE(p.records[1].name_terminated);
  EXPECT_EQ(p.records[1].name, u"Boot");
  // The name reads as "Boot" for display, yet HasName refuses it because no NUL lies within
  // NameSize. The two answers differ on purpose and should not be merged.
  EXPECT_FALSE(p.records[1].HasName(u"Boot"));
  // Bytes after the NUL within NameSize do not change the name.
  EXPECT_TRUE(p.records[2].HasName(u"Pad"));
  EXPECT_EQ(p.records[2].data, std::vector<uint8_t>{6});
  // Compares addresses: the lookup returns a pointer into the records vector, which is usable only
  // as long as the ParsedStore lives unchanged.
  EXPECT_EQ(p.FindLive(u"Pad", kGuidA), &p.records[2]);
  EXPECT_EQ(p.records[3].stored_data_crc, 0x12345678u);
  EXPECT_EQ(p.records[3].data_crc_ok, std::optional<bool>(false));
  // The two bytes beyond the written one are the store's 0xFF fill, which the parser takes as data
  // because the header claims them.
  EXPECT_EQ(p.records[4].data, (std::vector<uint8_t>{5, 0xFF, 0xFF}));
  EXPECT_NE(RenderStore(p).find("BAD"), std::string::npos);
}

// Each case damages one thing; the parse must show it in the verdict or in
// where and why the walk ended.
TEST(ParseStore, StoreDamageShowsInVerdictAndWalk) {
  struct Case {
    const char* what;
    std::function<void(StoreDesc&)> damage;
    Verdict verdict;
    size_t records;
    std::string reason;  // in the verdict reason for Invalid, else in walk_end
  };
  // Takes off the 32-byte header and the 8 bytes of "Big" with its NUL. A total below 40 would
  // wrap in the unsigned subtraction.
  auto big = [](uint64_t total) {  // a record of exactly `total` bytes
    return Rec(u"Big", kAttrNvBsRt, std::vector<uint8_t>(total - 32 - 8, 0x11));
  };
  // Each case starts from a store that holds one 50-byte record, so a record it adds begins at 16
  // + 50 = 66 = 0x42. The expected count includes that first record, which stays readable in every
  // case, even when the header is Invalid.
  const std::vector<Case> cases = {
      {"bad store CRC", [](StoreDesc& s) { s.crc_mode = CrcMode::Bad; }, Verdict::Invalid, 1,
       "does not match stored"},
      {"zero CRC accepts any data",
       [](StoreDesc& s) { s.crc_mode = CrcMode::Zero, s.fill = 0x00; }, Verdict::Valid, 1,
       "no record at offset 0x42 (StartId 0x0000)"},
      {"explicit CRC checked",
       [](StoreDesc& s) { s.crc_mode = CrcMode::Explicit, s.crc_value = 0x12345678; },
       Verdict::Invalid, 1, "does not match stored 0x12345678"},
      {"2049-byte record ends the walk",
       [&](StoreDesc& s) { s.data_size = 4096, s.records.push_back(big(2049)); },
       Verdict::Valid, 1, "record at offset 0x42 is 2049 bytes, above 2048"},
      {"2048-byte record is walked",
       [&](StoreDesc& s) { s.data_size = 4096, s.records.push_back(big(2048)); },
       Verdict::Valid, 2, "erased tail at offset 0x842"},
      {"sizes that wrap in 32 bits end the walk",
       [](StoreDesc& s) {
         RecordDesc r = Rec(u"Wrap", kAttrNvBsRt, {});
         // In 64 bits the total is 0xFFFFFFF0 + 0x20 + 32 = 4294967344. In 32 bits it would wrap
         // to 48, a believable size that passes the 2048-byte limit, and the walk would go on from
         // a wrong place.
         r.name_size = 0xFFFFFFF0, r.data_size = 0x20;
         s.records.push_back(r);
       },
       Verdict::Valid, 1, "is 4294967344 bytes, above 2048"},
      {"record reaching past the store's bytes",
       [](StoreDesc& s) {
         s.data_size = 100;  // store bytes end at 116; record 2 would end at 66 + 56
         s.records.push_back(Rec(u"A", kAttrNvBsRt, std::vector<uint8_t>(20)));
       },
       Verdict::Valid, 1, "record at offset 0x42 reaches past the store's bytes"},
      {"record beginning exactly at the store end",
       [](StoreDesc& s) {
         // The edge of the rule about where a record may begin: 66 is not past Size 66, so the
         // record is looked at, and its 36 bytes then run beyond the store's end at 82. In the
         // next case 66 is past Size 60, and the walk stops before it looks.
         s.data_size = 66;  // header + Size = 66 = where record 2 begins
         s.records.push_back(Rec(u"A", kAttrNvBsRt, {}));
       },
       Verdict::Valid, 1, "record at offset 0x42 reaches past the store's bytes"},
      {"record beginning beyond the store end",
       [](StoreDesc& s) {
         s.data_size = 60;  // record 1 ends at 66, past header + Size but within 16 + Size
         s.records.push_back(Rec(u"A", kAttrNvBsRt, {}));
       },
       Verdict::Valid, 1, "reached the store end (no record begins past Size 0x3C; the next would be at 0x42)"},
      {"foreign start id ends the walk",
       [](StoreDesc& s) {
         s.records.push_back(Rec(u"A", kAttrNvBsRt, {}));
         s.records.back().start_id = 0x1234;
       },
       Verdict::Valid, 1, "no record at offset 0x42 (StartId 0x1234)"},
      {"Size running past the area",
       [](StoreDesc& s) { s.area_size = 512; }, Verdict::Invalid, 1,
       "Size 0x3F0 runs past the 512 bytes of the area"},
      {"record cut off by the area",
       [](StoreDesc& s) {
         // Without a stored CRC the cut does not make the header Invalid, so the shortage must
         // show up in the walk.
         s.crc_mode = CrcMode::Zero, s.area_size = 100;
         s.records.push_back(Rec(u"Next", kAttrNvBsRt, {1, 2, 3, 4}));  // 0x42..0x70
       },
       Verdict::Valid, 1,
       "record at offset 0x42 reaches past the 100 bytes of the area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreDesc desc;
    desc.records = {Rec(u"Boot", 0x80000007, {1, 2, 3, 4})};  // 50 bytes, at 0x10
    c.damage(desc);
    ParsedStore p = ParseStore(Build(desc).bytes);
    EXPECT_EQ(p.verdict, c.verdict) << p.verdict_reason;
    EXPECT_EQ(p.records.size(), c.records) << p.walk_end;
    // An Invalid verdict carries the message under test; otherwise the reason for the walk's end
    // does.
    const std::string& reason = c.verdict == Verdict::Invalid ? p.verdict_reason : p.walk_end;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    if (c.verdict == Verdict::Invalid) {
      EXPECT_FALSE(p.flash_acceptable);
    }
  }
}

TEST(ParseStore, FlashAcceptanceNamesWhatIsWrong) {
  struct Case {
    const char* what;
    std::function<void(StoreDesc&)> change;
    std::string refusal;  // empty: acceptable
  };
  // Flags and state lie in the 16-byte header, outside the bytes the CRC covers, so those cases
  // are refused for the changed field and not for a checksum. The last case passes the header
  // check, but its 16 + 1008 = 1024 bytes cannot fit in 512.
  const std::vector<Case> cases = {
      {"healthy store", [](StoreDesc&) {}, ""},
      {"not-flash flag", [](StoreDesc& s) { s.flags = 0xFF; }, "bit 0 set"},
      {"unhealthy state", [](StoreDesc& s) { s.state = 0xFF; }, "state is 0xFF"},
      {"bad CRC", [](StoreDesc& s) { s.crc_mode = CrcMode::Bad; }, "header is Invalid"},
      {"valid but larger than the area",
       [](StoreDesc& s) { s.crc_mode = CrcMode::Zero, s.area_size = 512; },
       "16 + Size 0x3F0 does not fit in the 512-byte area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreDesc desc;
    c.change(desc);
    ParsedStore p = ParseStore(Build(desc).bytes);
    EXPECT_EQ(p.flash_acceptable, c.refusal.empty()) << p.flash_reason;
    EXPECT_NE(p.flash_reason.find(c.refusal), std::string::npos) << p.flash_reason;
  }
  // Sixteen erased bytes, as in flash where no store was written, must be refused too.
  EXPECT_FALSE(ParseStore(std::vector<uint8_t>(16, 0xFF)).flash_acceptable);
}

TEST(Names, StateNamesAndUtfConversions) {
  EXPECT_EQ(StateName(0x7F), "VALID");
  EXPECT_EQ(StateName(0x7D), "SUPERSEDED");
  EXPECT_EQ(StateName(0x7B), "DATA_BAD");
  EXPECT_EQ(StateName(0x3F), "0x3F");

  for (std::u16string s : {u"Boot", u"Gr\u00F6\u00DFe", u"\u20AC", u"x\U0001F600y"}) {
    std::string utf8 = Utf8FromUtf16(s);
    auto back = Utf16FromUtf8(utf8);
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(*back.value, s);
  }
  EXPECT_EQ(Utf8FromUtf16(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // A lone surrogate has no UTF-8 form and comes out as the three bytes of U+FFFD, so this
  // conversion cannot be reversed.
  EXPECT_EQ(Utf8FromUtf16(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  // In order: an overlong form, a sequence cut short, an encoded surrogate, a byte that never
  // occurs in UTF-8, a value above U+10FFFF, and a continuation byte with nothing before it.
  for (std::string bad : {"\xC0\xAF", "ab\xE2\x82", "\xED\xA0\x80", "\xFF", "\xF4\x90\x80\x80",
                          "\x80"})
    EXPECT_FALSE(Utf16FromUtf8(bad)) << bad;
  // The offset names the start of the broken sequence, after 'a' and 'b', and not the place where
  // the input ran out.
  EXPECT_NE(Utf16FromUtf8("ab\xE2\x82").error.find("byte 2"), std::string::npos);
}

// Whatever the bytes, the parse stays inside them and every walked record
// lies within both the store's bytes and the area.
void ExpectSaneParse(std::span<const uint8_t> bytes) {
  ParsedStore p = ParseStore(bytes, 0xFFFFF000);
  RenderStore(p);
  // The sum is taken in 64 bits, since a random Size near 4 GiB would wrap and give a limit that
  // is far too small.
  const uint64_t limit = std::min<uint64_t>(bytes.size(), 16 + uint64_t(p.header.size));
  uint64_t next = 16;
  for (const ParsedRecord& r : p.records) {
    // Each record must begin exactly where the one before it ended, so a skipped or overlapping
    // record fails here.
    ASSERT_EQ(r.offset, next);
    ASSERT_LE(r.offset + r.total_size, limit);
    ASSERT_LE(r.total_size, kMaxRecordSize);
    ASSERT_EQ(r.data.size(), r.data_size);
    next += r.total_size;
  }
  ASSERT_FALSE(p.walk_end.empty());
}

TEST(ParseStore, SurvivesRandomAndTruncatedBytes) {
  // The fixed seed repeats the same inputs on each run, so a failing round can be reproduced.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> b(rng() % 700);
    for (auto& x : b) x = uint8_t(rng());
    // Purely random bytes would hardly ever get past the header. About half of the buffers that
    // can hold one get a real header, with a Size that is either anything at all or below 800,
    // close to the buffer's own length.
    if (b.size() >= 16 && rng() % 2)  // plausible header, so the walk goes on
      WriteStoreHeader(b, NewStoreHeader(rng() % 2 ? uint32_t(rng()) : uint32_t(rng() % 800)));
    // Record starts with small sizes at random places.
    for (size_t at = 16; at + 16 <= b.size(); at += 16 + rng() % 64) {
      b[at] = 0xAA, b[at + 1] = 0x55;
      // Clears the upper three bytes of NameSize, and on the next line those of DataSize, leaving
      // values below 40 so that some records fit and the walk moves on.
      if (rng() % 2) b[at + 8] = uint8_t(rng() % 40), b[at + 9] = b[at + 10] = b[at + 11] = 0;
      if (rng() % 2) b[at + 12] = uint8_t(rng() % 40), b[at + 13] = b[at + 14] = b[at + 15] = 0;
    }
    ExpectSaneParse(b);
  }

  StoreDesc desc;
  desc.records = {Rec(u"Boot", 0x80000007, {1, 2, 3, 4}), Rec(u"Lang", 7, Bytes("eng"))};
  BuiltStore built = Build(desc);
  // Tries each prefix from no bytes up to the whole image, so the cut falls once at every position
  // in the header and in both records.
  for (size_t n = 0; n <= built.bytes.size(); ++n) ExpectSaneParse(std::span(built.bytes).first(n));
}

}  // namespace
}  // namespace kiv::vss

namespace kiv::vss {
namespace {

TEST(ParseStore, ListsARecordThatEndsAtTheTopOfMemoryAndStopsThere) {
  StoreDesc desc;
  desc.records = {Rec(u"First", 7, {1}), Rec(u"Top", 7, {2, 3})};
  // The records take 32 + 12 + 1 = 45 and 32 + 8 + 2 = 42 bytes, so the image is 16 + 87 = 103
  // bytes long and leaves no erased tail.
  uint32_t records = uint32_t(RecordBytes(desc.records[0]).size() + RecordBytes(desc.records[1]).size());
  desc.data_size = records;  // the last record fills the area to its last byte
  desc.area_size = 16 + records;
  auto built = Build(desc);
  // Places the image so that its last byte lies at 0xFFFFFFFF: the base is 0xFFFFFF99. The address
  // after the last record is 2^32, which a 32-bit address cannot hold, so the walk has to end
  // there and still keep the record.
  uint32_t base = uint32_t(0x100000000ull - built.bytes.size());
  ParsedStore s = ParseStore(built.bytes, base);
  ASSERT_EQ(s.records.size(), 2u) << s.walk_end;
  EXPECT_TRUE(s.records[1].HasName(u"Top"));
  EXPECT_NE(s.walk_end.find("top of the address space"), std::string::npos) << s.walk_end;
  EXPECT_NE(s.FindLive(u"Top", kGuidA), nullptr);
}

}  // namespace
}  // namespace kiv::vss
