/*
 * Takes described stores through a full round trip: a description is built into bytes, the bytes
 * are parsed and walked, and the records found are compared with the description. Small helpers
 * keep the descriptions short. One fixture holds a healthy four-record store that the field,
 * lookup and rendering tests share, while the damage and top-of-memory tests describe stores of
 * their own. State names and the UTF-8/UTF-16 conversions are tested without a store.
 */
#include "store_image.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::store {
namespace {

// Records carry kGuidA unless told otherwise. No record here carries kGuidB, so a lookup under it
// must find nothing.
const Guid kGuidA = GuidOf("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
const Guid kGuidB = GuidOf("01234567-89AB-CDEF-0123-456789ABCDEF");

using namespace std::literals;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A failed build is recorded but does not end the test: gtest's ASSERT macros need a void
// function, so this uses EXPECT and returns an empty store. Tests therefore assert the record
// count before they index records.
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

TEST(BuildStore, RefusesImageItCannotMake) {
  StoreDesc tiny;
  tiny.area_size = 8;
  EXPECT_NE(BuildStore(tiny).error.find("smaller than the 16-byte"), std::string::npos);

  StoreDesc huge;  // a computed CRC would need all 4 GiB
  // Header and Size come to 0x10000000F bytes, so the small area_size below does not help while a
  // CRC has to be computed.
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
  void SetUp() override {
    // The sv suffix keeps the NUL inside the literal, giving four data bytes; a plain C string
    // would end after "eng".
    RecordDesc old_lang = Rec(u"Lang", kAttrNvBsRt, Bytes("eng\0"sv), kGuidA);
    old_lang.state = VAR_SUPERSEDED_RECORD_STATE;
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
  ASSERT_EQ(parsed.flash.header.verdict, Verdict::Valid) << parsed.flash.header.Reason();
  ASSERT_EQ(parsed.walk.records.size(), 4u) << parsed.walk.stop.Reason();
  // Header, name with NUL, then data: Boot is 36 + 10 + 4 = 50 with its CRC word, and Lang is 32 +
  // 10 + 4 = 46 without one. Timeout has no data but keeps its CRC word.
  const std::vector<uint64_t> totals = {50, 46, 36 + 16, 46};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Record& r = parsed.walk.records[i];
    const RecordDesc& s = desc.records[i];
    EXPECT_EQ(r.offset, built.record_offsets[i]);
    EXPECT_EQ(r.header.StartId, VAR_START_ID);
    EXPECT_EQ(r.header.State, s.state);
    EXPECT_EQ(r.header.Attributes, s.attributes);
    EXPECT_EQ(r.stored_name.units, s.name);
    EXPECT_TRUE(r.stored_name.terminated);
    EXPECT_EQ(r.header.NameSize, 2 * s.name.size() + 2);
    EXPECT_EQ(r.Vendor(), s.guid);
    EXPECT_EQ(r.data, s.data);
    EXPECT_EQ(r.total_size, totals[i]);
    EXPECT_EQ(r.HasDataCrc(), (s.attributes & VAR_ATTR_DATA_CRC) != 0);
    EXPECT_TRUE(r.DataIntact());
  }
  EXPECT_EQ(parsed.walk.records[1].offset, 16u + 50u);
  // Records are packed without alignment, so the tail begins at 16 + 50 + 46 + 52 + 46 = 210,
  // which is 0xD2.
  EXPECT_EQ(parsed.walk.stop.Reason(), "erased tail at offset 0xD2");
}

// The superseded Lang comes first in the walk, so a lookup that ignored State would return "eng".
// "Lan" and "Langs" catch prefix matches in both directions.
TEST_F(StoreWithFourRecords, FindLiveStepsOverSupersededRecord) {
  const Record* lang = parsed.FindLive(u"Lang", kGuidA);
  ASSERT_NE(lang, nullptr);
  EXPECT_EQ(lang->data, Bytes("fra\0"sv));
  EXPECT_EQ(parsed.FindLive(u"Lang", kGuidB), nullptr);
  EXPECT_EQ(parsed.FindLive(u"Lan", kGuidA), nullptr);
  EXPECT_EQ(parsed.FindLive(u"Langs", kGuidA), nullptr);
}

TEST_F(StoreWithFourRecords, RenderListsRecordsThenVerdict) {
  std::string text = RenderStore(parsed);
  // The DataCrc column: checked, no CRC word, a CRC word and no data.
  for (const char* want : {"0x000010  0xFFF80010  VALID", "SUPERSEDED", "0x80000007  ok",
                           "0x00000007  -", "0x80000007  empty",
                           "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "Timeout",
                           "walk: 4 records (3 live)", "header: Valid", "flash store: acceptable"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_LT(text.find("Timeout"), text.find("header:"));
}

// Each record is still sound enough for the walk to get past it, so the damage has to show in the
// record itself. The lying record goes last so that the two extra bytes it claims fall in the 0xFF
// fill and not in another record.
TEST(ParseStore, RecordDamageShowsInRecord) {
  RecordDesc bad_crc = Rec(u"Boot", 0x80000007, {1, 2, 3, 4});
  bad_crc.bad_data_crc = true;
  RecordDesc no_nul = Rec(u"Boot", kAttrNvBsRt, {9});
  no_nul.omit_name_nul = true;
  RecordDesc lying = Rec(u"Boot", kAttrNvBsRt, {5});
  lying.data_size = 3;  // claims two bytes beyond those written
  RecordDesc padded = Rec(u"Pad", kAttrNvBsRt, {6, 6, 6});
  // The stated 10 + 1 equals the 8 + 3 bytes written, so the total stays 43 and the walk still
  // lands on the next record.
  padded.name_size = 10, padded.data_size = 1;  // two data bytes after the NUL count as name
  RecordDesc word = Rec(u"Boot", 0x80000007, {7});
  word.data_crc_word = 0x12345678;
  StoreDesc desc;
  desc.records = {bad_crc, no_nul, padded, word, lying};
  ParsedStore p = ParseStore(Build(desc).bytes);

  const std::vector<Record>& records = p.walk.records;
  ASSERT_EQ(records.size(), 5u) << p.walk.stop.Reason();
  EXPECT_FALSE(records[0].DataIntact());
  EXPECT_EQ(records[1].header.NameSize, 8u);
  EXPECT_FALSE(records[1].stored_name.terminated);
  EXPECT_EQ(records[1].stored_name.units, u"Boot");
  // The units read "Boot", yet without a NUL within NameSize the name matches nothing.
  EXPECT_FALSE(records[1].HasName(u"Boot"));
  // Bytes after the NUL within NameSize do not change the name.
  EXPECT_TRUE(records[2].HasName(u"Pad"));
  EXPECT_EQ(records[2].data, std::vector<uint8_t>{6});
  EXPECT_EQ(p.FindLive(u"Pad", kGuidA), &records[2]);
  EXPECT_EQ(records[3].header.DataCrc32, 0x12345678u);
  EXPECT_FALSE(records[3].DataIntact());
  EXPECT_EQ(records[4].data, (std::vector<uint8_t>{5, 0xFF, 0xFF}));
  EXPECT_NE(RenderStore(p).find("BAD"), std::string::npos);
}

TEST(Names, StateNamesAndUtfConversions) {
  // 0x7D is 0x7F with bit 0x02 cleared, and 0x7B is 0x7F with bit 0x04 cleared. 0x3F has no name
  // and is shown as hex.
  EXPECT_EQ(StateName(0x7F), "VALID");
  EXPECT_EQ(StateName(0x7D), "SUPERSEDED");
  EXPECT_EQ(StateName(0x7B), "DATA_BAD");
  EXPECT_EQ(StateName(0x3F), "0x3F");

  // These cover UTF-8 sequences of one to four bytes; the last string puts a surrogate pair
  // between plain units.
  for (std::u16string s : {u"Boot", u"Gr\u00F6\u00DFe", u"\u20AC", u"x\U0001F600y"}) {
    std::string utf8 = Utf8FromUtf16(s);
    auto back = Utf16FromUtf8(utf8);
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(*back.value, s);
  }
  EXPECT_EQ(Utf8FromUtf16(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // A lone surrogate has no UTF-8 form and becomes U+FFFD.
  EXPECT_EQ(Utf8FromUtf16(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  // In order: an overlong form, a cut-off sequence, an encoded surrogate, an impossible lead byte,
  // a value above U+10FFFF, and a continuation byte with no lead.
  for (std::string bad : {"\xC0\xAF", "ab\xE2\x82", "\xED\xA0\x80", "\xFF", "\xF4\x90\x80\x80",
                          "\x80"})
    EXPECT_FALSE(Utf16FromUtf8(bad)) << bad;
  EXPECT_NE(Utf16FromUtf8("ab\xE2\x82").error.find("byte 2"), std::string::npos);
}

TEST(ParseStore, ListsARecordThatEndsAtTheTopOfMemoryAndStopsThere) {
  StoreDesc desc;
  desc.records = {Rec(u"First", 7, {1}), Rec(u"Top", 7, {2, 3})};
  uint32_t records = uint32_t(RecordBytes(desc.records[0]).size() + RecordBytes(desc.records[1]).size());
  desc.data_size = records;  // the last record fills the area to its last byte
  desc.area_size = 16 + records;
  auto built = Build(desc);
  // The records take 45 and 42 bytes, so the image is 103 bytes and the base 0xFFFFFF99. The last
  // record then ends exactly at 4 GiB, where a 32-bit end address would wrap to 0.
  uint32_t base = uint32_t(0x100000000ull - built.bytes.size());
  ParsedStore s = ParseStore(built.bytes, base);
  ASSERT_EQ(s.walk.records.size(), 2u) << s.walk.stop.Reason();
  EXPECT_TRUE(s.walk.records[1].HasName(u"Top"));
  EXPECT_EQ(s.walk.stop.end, WalkEnd::kAtTop) << s.walk.stop.Reason();
  EXPECT_NE(s.FindLive(u"Top", kGuidA), nullptr);
}

}  // namespace
}  // namespace kiv::store
