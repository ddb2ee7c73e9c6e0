// JSON store descriptions: what they build, what describing an image gives
// back, and how a bad value is reported.
#include "description.h"

#include <gtest/gtest.h>

#include "tool_test_support.h"

namespace kiv::vss {
namespace {

using namespace store;

const Guid kVendor = GuidOf("6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35");

RecordDesc Rec(std::u16string name, std::vector<uint8_t> data, uint32_t attributes = kAttrNvBsRt) {
  RecordDesc r;
  r.name = std::move(name);
  r.guid = kVendor;
  r.attributes = attributes;
  r.data = std::move(data);
  return r;
}

std::vector<uint8_t> Build(const StoreDesc& desc) {
  auto built = BuildStore(desc);
  EXPECT_TRUE(built) << built.error;
  return built ? built.value->bytes : std::vector<uint8_t>{};
}

std::vector<uint8_t> Rebuild(const Json& json) {
  auto d = ReadDescription(json, ".");
  EXPECT_TRUE(d) << d.error;
  if (!d) return {};
  auto bytes = BuildDescribed(*d.value);
  EXPECT_TRUE(bytes) << bytes.error;
  return bytes ? *bytes.value : std::vector<uint8_t>{};
}

// A store of two good records around whatever the case puts in the middle.
StoreDesc Around(RecordDesc middle, uint32_t size = KIV_HOB_VARIABLE_STORE_RECORD_BYTES) {
  StoreDesc s;
  s.data_size = size;
  s.records = {Rec(u"Lang", {'e', 'n', 'g'}), std::move(middle), Rec(u"Timeout", {5, 0})};
  return s;
}

std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t at, std::vector<uint8_t> with) {
  std::copy(with.begin(), with.end(), bytes.begin() + at);
  return bytes;
}

TEST(DescribeStore, RebuildsDamagedStoresByteForByte) {
  RecordDesc bad_crc = Rec(u"Config", {1, 2, 3, 4}, kAttrNvBsRt | VAR_ATTR_DATA_CRC);
  bad_crc.bad_data_crc = true;
  RecordDesc no_nul = Rec(u"NoNul", {9});
  no_nul.omit_name_nul = true;
  RecordDesc bad_start = Rec(u"Start", {7});
  bad_start.start_id = 0x1234;
  RecordDesc too_big = Rec(u"Big", {1, 2});
  too_big.data_size = 0x10000;
  RecordDesc odd_name = Rec(u"Odd", {3});
  odd_name.name_size = 7;
  RecordDesc dead = Rec(u"Old", {1}, VAR_ATTR_DATA_CRC);
  dead.state = VAR_DATA_BAD_RECORD_STATE;
  dead.reserved = 0x5A;

  StoreDesc bad_header = Around(Rec(u"X", {1}));
  bad_header.crc_mode = CrcMode::Bad;
  bad_header.flags = 0xFF;
  bad_header.state = 0x00;
  StoreDesc zero_crc = Around(Rec(u"X", {1}));
  zero_crc.crc_mode = CrcMode::Zero;
  zero_crc.signature = 0x12345678;
  StoreDesc cut = Around(Rec(u"X", {1}));
  cut.area_size = 100;  // ends inside the third record
  StoreDesc padded = Around(Rec(u"X", {1}), 200);
  padded.area_size = 8192;
  StoreDesc records_past_size = Around(Rec(u"X", {1}), 40);
  StoreDesc gap = Around(Rec(u"X", {1}));
  gap.records[2].offset = 0x200;  // erased bytes before it

  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"states, reserved byte, data CRC words", Build(Around(dead))},
      {"data CRC word that does not match", Build(Around(bad_crc))},
      {"name without its NUL", Build(Around(no_nul))},
      {"record with a foreign StartId", Build(Around(bad_start))},
      {"DataSize above the record limit", Build(Around(too_big))},
      {"odd NameSize", Build(Around(odd_name))},
      {"bad store CRC, odd state and flags", Build(bad_header)},
      {"zero CRC, foreign signature", Build(zero_crc)},
      {"area cut short", Build(cut)},
      {"area padded past the store", Build(padded)},
      {"records past the store's Size", Build(records_past_size)},
      {"erased gap before a record", Build(gap)},
      {"name with a lone surrogate", Build(Around(Rec(u"A\xD800", {1})))},
      {"erased flash", std::vector<uint8_t>(64, 0xFF)},
      {"stray bytes in the erased tail", Patched(Build(Around(Rec(u"X", {1}))), 600, {0, 1, 2})},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto json = DescribeStore(bytes);
    ASSERT_TRUE(json) << json.error;
    EXPECT_EQ(Rebuild(*json.value), bytes) << json.value->dump(2);
  }
}

TEST(DescribeStore, NamesTheDamageItCarries) {
  RecordDesc bad_crc = Rec(u"Config", {1, 2, 3, 4}, kAttrNvBsRt | VAR_ATTR_DATA_CRC);
  bad_crc.bad_data_crc = true;
  bad_crc.state = VAR_SUPERSEDED_RECORD_STATE;
  auto json = DescribeStore(Build(Around(bad_crc)));
  ASSERT_TRUE(json) << json.error;
  const Json& r = (*json.value)["variables"][1];
  EXPECT_EQ(r["name"], "Config");
  EXPECT_EQ(r["attributes"], "0x00000007");
  EXPECT_EQ(r["state"], "SUPERSEDED");
  char word[16];
  std::snprintf(word, sizeof word, "0x%08X", Crc32(std::vector<uint8_t>{1, 2, 3, 4}) ^ 1);
  EXPECT_EQ(r["data_crc"], word);
  EXPECT_EQ((*json.value)["variables"][0]["data"], Json({{"text", "eng"}}));
}

TEST(DescribeStore, RefusesBytesWithoutAStoreHeader) {
  auto json = DescribeStore(std::vector<uint8_t>(10, 0));
  EXPECT_FALSE(json);
  EXPECT_EQ(json.error, "10 bytes hold no 16-byte store header");
}

using InScratchFolder = test::ScratchDirectory;

TEST_F(InScratchFolder, DataKindsAndCrcFieldsBuildTheirBytes) {
  Write("blob.bin", std::string("\x01\x02\x00\x03", 4));
  auto json = ParseJson(R"({"variables": [
      {"name": "T", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"text": "ab"}},
      {"name": "U", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"utf16": "ab"},
       "attributes": "0x80000003", "data_crc": false},
      {"name": "F", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"file": "blob.bin"},
       "data_crc": "0x12345678", "state": "DATA_BAD"},
      {"name": "H", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"hex": "0a 0B"},
       "data_crc": true, "state": 61}]})");
  ASSERT_TRUE(json) << json.error;
  auto d = ReadDescription(*json.value, dir);
  ASSERT_TRUE(d) << d.error;
  auto bytes = BuildDescribed(*d.value);
  ASSERT_TRUE(bytes) << bytes.error;
  const ParsedStore s = ParseStore(*bytes.value);
  const std::vector<Record>& records = s.walk.records;
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(s.flash.header.header.Size, bytes.value->size() - 16)
      << "by default Size covers the records";
  EXPECT_TRUE(s.flash.header.verdict == Verdict::Valid) << s.flash.header.Reason();

  EXPECT_EQ(records[0].data, (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(records[0].header.Attributes, kAttrNvBsRt);
  EXPECT_EQ(records[1].data, (std::vector<uint8_t>{'a', 0, 'b', 0}));
  EXPECT_EQ(records[1].header.Attributes, 3u);
  EXPECT_EQ(records[2].data, (std::vector<uint8_t>{1, 2, 0, 3}));
  EXPECT_EQ(records[2].header.DataCrc32, 0x12345678u);
  EXPECT_EQ(records[2].header.State, VAR_DATA_BAD_RECORD_STATE);
  EXPECT_EQ(records[3].data, (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_TRUE(records[3].HasDataCrc() && records[3].DataIntact());
  EXPECT_EQ(records[3].header.State, 61);
}

TEST_F(InScratchFolder, BadValuesAreNamedByTheirPath) {
  const std::string guid = R"("guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35")";
  auto var = [&](const std::string& fields) {
    return R"({"variables": [{"name": "A", )" + guid + "}, {\"name\": \"B\", " + guid + ", " +
           fields + "}]}";
  };
  const std::pair<std::string, std::string> cases[] = {
      {R"({"variables": [{"name": "A", "guid": "6F2B9C41-7D3E"}]})",
       "variables[0].guid: not a GUID: \"6F2B9C41-7D3E\""},
      {var(R"("state": 300)"), "variables[1].state: 300 is out of range (at most 255)"},
      {var(R"("state": "LIVE")"), "variables[1].state: unknown state \"LIVE\""},
      {var(R"("attributes": "0x1FFFFFFFF")"),
       "variables[1].attributes: '0x1FFFFFFFF' is out of range (at most 0xFFFFFFFF)"},
      {var(R"("attributes": -1)"), "variables[1].attributes: -1 is negative"},
      {var(R"("attributes": 1.5)"), "variables[1].attributes: 1.5 is not a whole number"},
      {var(R"("colour": 1)"), "variables[1].colour: unknown field"},
      {var(R"("data": {"hex": "abc"})"), "variables[1].data.hex: odd number of hex digits"},
      {var(R"("data": {"hex": "zz"})"), "variables[1].data.hex: 'z' at character 1 is not a hex"},
      {var(R"("data": {"base64": "AA=="})"), "variables[1].data.base64: unknown kind of data"},
      {var(R"("data": {"hex": "00", "text": "a"})"), "variables[1].data: expected one of"},
      {var(R"("data": {"file": "none.bin"})"),
       "variables[1].data.file: " + (dir / "none.bin").string() +
           ": cannot open: No such file or directory"},
      {var(R"("oversized": true)"),
       "variables[1].oversized: the record's header states 36 bytes, within the 2048-byte "
       "record limit"},
      {var(R"("offset": 16)"),
       "variables[1].offset: 0x10 lies inside variables[0] (\"A\", bytes 0x10 to 0x33)"},
      {R"({"variables": [{"name": "A", )" + guid + R"(}, {"name": "B", )" + guid +
           R"(, "offset": 256}, {"name": "C", )" + guid + R"(, "offset": 128}]})",
       "variables[2].offset: 0x80 lies before the end of variables[1] (\"B\", bytes 0x100 to "
       "0x123): records are listed in store order"},
      {var(R"("data_crc": "yes")"), "variables[1].data_crc: 'yes' is not a number"},
      {R"({"variables": [{"guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35"}]})",
       "variables[0].name: missing"},
      {var(R"("name_hex": "4100")"), "variables[1].name: give name or name_hex, not both"},
      {R"({"crc": "sometimes"})", "crc: 'sometimes' is not a number"},
      {R"({"area_size": 8})", "area_size: 8 is smaller than the 16-byte store header"},
      {R"({"size": 4294967296})", "size: 4294967296 is out of range (at most 4294967295)"},
      {R"({"variables": {}})", "variables: expected an array"},
      {R"([1, 2])", "expected an object, got [1,2]"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto json = ParseJson(text);
    ASSERT_TRUE(json) << json.error;
    auto d = ReadDescription(*json.value, dir);
    EXPECT_FALSE(d);
    EXPECT_TRUE(d.error.starts_with(message)) << d.error;
    EXPECT_EQ(d.error.find('\n'), std::string::npos) << d.error;
  }
}

// Size counts the header's 16 bytes out of the flash area, as any reader of
// the store takes it, unless the description gives it.
TEST(ReadDescription, SizeFillsTheAreaUnlessGiven) {
  const std::string record =
      R"({"name": "A", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"text": "x"}})";
  const std::pair<std::string, uint32_t> cases[] = {
      {R"({"variables": [)" + record + "]}", 37},
      {R"({"area_size": 4096, "variables": [)" + record + "]}", 4080},
      {R"({"area_size": 4096, "size": 100, "variables": [)" + record + "]}", 100},
  };
  for (const auto& [text, size] : cases) {
    SCOPED_TRACE(text);
    auto d = ReadDescription(*ParseJson(text), ".");
    ASSERT_TRUE(d) << d.error;
    EXPECT_EQ(d->data_size, size);
  }
}

// A record the walk stops at for its size is built as described, with a
// warning unless the description says it is meant.
TEST(ReadDescription, WarnsOfARecordAboveTheLimitUnlessMarked) {
  auto record = [](const std::string& fields) {
    return R"({"variables": [{"name": "Big", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", )" +
           fields + "}]}";
  };
  const std::string big_data = R"("data": {"hex": ")" + std::string(2 * 2010, '0') + R"("})";
  const std::pair<std::string, size_t> cases[] = {
      {record(big_data), 1},
      {record(big_data + R"(, "oversized": true)"), 0},
      {record(R"("data_size": 5000)"), 1},  // what the header states counts
      {record(R"("data": {"hex": ")" + std::string(2 * 2008, '0') + R"("})"), 0},  // 2048 bytes
  };
  for (const auto& [text, count] : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    std::vector<std::string> warnings;
    auto d = ReadDescription(*ParseJson(text), ".", &warnings);
    ASSERT_TRUE(d) << d.error;
    EXPECT_EQ(warnings.size(), count);
    for (const std::string& w : warnings)
      EXPECT_TRUE(w.starts_with("variables[0] (\"Big\"): its header states ")) << w;
  }
}

TEST(ParseJson, NamesTheLineAndColumnOfASyntaxError) {
  auto json = ParseJson("{\n  \"size\": 12,\n  oops\n}");
  EXPECT_FALSE(json);
  EXPECT_TRUE(json.error.starts_with("malformed JSON: parse error at line 3, column 3")) << json.error;
}

}  // namespace
}  // namespace kiv::vss
