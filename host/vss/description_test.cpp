// JSON store descriptions: what they build, what describing an image gives
// back, and how a bad value is reported.
#include "description.h"

#include <gtest/gtest.h>

#include "tool_test_support.h"

namespace kiv::vss {
namespace {

using namespace store;

// The JSON texts in the tests below spell the same GUID out, so records built either way carry one
// vendor. Records sharing a store are therefore told apart by name alone.
const Guid kVendor = GuidOf("6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35");

// Sets just the fields a sound record needs. What a case leaves alone (StartId, state, the size
// fields) keeps the RecordDesc defaults, so each damaged record differs from a good one only in
// the fields its case assigns afterwards.
RecordDesc Rec(std::u16string name, std::vector<uint8_t> data, uint32_t attributes = kAttrNvBsRt) {
  RecordDesc r;
  r.name = std::move(name);
  r.guid = kVendor;
  r.attributes = attributes;
  r.data = std::move(data);
  return r;
}

// Calls the store builder directly, without going through JSON, so the bytes a round trip is
// compared with do not depend on the description code under test. A failed build is recorded as a
// test failure and gives an empty vector; ASSERT cannot be used here because it needs a function
// returning void.
std::vector<uint8_t> Build(const StoreDesc& desc) {
  auto built = BuildStore(desc);
  EXPECT_TRUE(built) << built.error;
  return built ? built.value->bytes : std::vector<uint8_t>{};
}

std::vector<uint8_t> Rebuild(const Json& json) {
  auto d = ReadDescription(json);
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

// Overwrites in place and never grows the image, so `at` plus the length of `with` must stay
// within `bytes`. The image is taken by value, leaving the caller's copy as it was.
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
  auto json = kiv::json::Parse(R"({"variables": [
      {"name": "T", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"text": "ab"}},
      {"name": "U", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"utf16": "ab"},
       "attributes": "0x80000003", "data_crc": false},
      {"name": "F", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"file": "blob.bin"},
       "data_crc": "0x12345678", "state": "DATA_BAD"},
      {"name": "H", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"hex": "0a 0B"},
       "data_crc": true, "state": 61}]})");
  ASSERT_TRUE(json) << json.error;
  auto d = ReadDescription(*json.value, {.folder = dir});
  ASSERT_TRUE(d) << d.error;
  auto bytes = BuildDescribed(*d.value);
  ASSERT_TRUE(bytes) << bytes.error;
  const ParsedStore s = ParseStore(*bytes.value);
  const std::vector<Record>& records = s.walk.records;
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(s.flash.header.header.Size, bytes.value->size() - 16)
      << "by default the store ends with its Size";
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
    auto json = kiv::json::Parse(text);
    ASSERT_TRUE(json) << json.error;
    auto d = ReadDescription(*json.value, {.folder = dir});
    EXPECT_FALSE(d);
    EXPECT_TRUE(d.error.starts_with(message)) << d.error;
    EXPECT_EQ(d.error.find('\n'), std::string::npos) << d.error;
  }
}

// Without a size the store fills its area; without an area either, Size
// covers the records and the 16 erased bytes that an outside parser, which
// counts the header in Size, takes off the store's end. A Size or an area
// that leaves fewer after the last record is warned of, naming the record
// that parser loses and the least size that keeps it.
TEST(ReadDescription, SizeLeavesSixteenErasedBytesAfterTheRecordsOrWarns) {
  auto store = [](const std::string& header) {
    return "{" + header + R"("variables": [
        {"name": "First", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"text": "a"}},
        {"name": "Last", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"text": "b"}}]})";
  };
  // The records end at 0x68: 16 + 45 + 43 bytes.
  const struct {
    std::string text;
    std::optional<uint64_t> area;  // --size
    uint32_t size;
    std::string warning;  // empty: none
  } cases[] = {
      {store(""), {}, 0x68, ""},
      {store(R"("area_size": 4096, )"), {}, 4080, ""},
      {store(R"("area_size": 120, )"), {}, 104, ""},
      {store(R"("size": 104, )"), {}, 104, ""},
      {store(""), 120, 104, ""},
      {store(R"("size": 88, )"), {}, 88,
       "size: fewer than 16 erased bytes follow variables[1] (\"Last\", bytes 0x3D to 0x67) "
       "before the store's end at 0x68: an outside parser that counts the 16-byte header in Size "
       "reads the store as ending at 0x58 and loses that record (size 104 or more keeps it)"},
      {store(R"("area_size": 110, )"), {}, 94,
       "area_size: fewer than 16 erased bytes follow variables[1] (\"Last\", bytes 0x3D to 0x67) "
       "before the store's end at 0x6E: an outside parser that counts the 16-byte header in Size "
       "reads the store as ending at 0x5E and loses that record (area_size 120 or more keeps "
       "it)"},
      {store(""), 104, 88, "--size: fewer than 16 erased bytes follow variables[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30) + (c.area ? " --size " + std::to_string(*c.area) : ""));
    std::vector<std::string> warnings;
    auto d = ReadDescription(*kiv::json::Parse(c.text),
                             {.warnings = &warnings, .area_size = c.area});
    ASSERT_TRUE(d) << d.error;
    EXPECT_EQ(d->data_size, c.size);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    }
  }
}

// What the module cannot read is built only when the description says it
// is meant: a record above the record limit ("oversized"), a store cut short
// by its area or its Size ("truncated"). A mark on a store without the fault
// is refused too, so that a mark left behind is noticed.
TEST(ReadDescription, RefusesUnreadableStoresUnlessMarkedAsMeant) {
  auto record = [](const std::string& fields) {
    return R"({"name": "B", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", )" + fields + "}";
  };
  const std::string a = record(R"("data": {"text": "x"})");  // 37 bytes, 0x10 to 0x34
  const std::string big = record(R"("data": {"hex": ")" + std::string(2 * 2013, '0') + R"("})");
  const std::string limit = record(R"("data": {"hex": ")" + std::string(2 * 2012, '0') + R"("})");
  auto store = [](const std::string& header, const std::string& records) {
    return "{" + header + R"("variables": [)" + records + "]}";
  };
  const std::pair<std::string, std::string> refused[] = {
      {store("", big),
       "variables[0] (\"B\"): its header states 2049 bytes"},
      {store("", record(R"("data_size": 5000)")),  // what the header states counts
       "variables[0] (\"B\"): its header states 5036 bytes, above the 2048-byte record limit: "
       "the module's walk ends at it, so no record from it on is read (\"oversized\": true says "
       "that is meant)"},
      {store(R"("area_size": 40, )", a),
       "area_size: the store ends at 0x28, inside variables[0] (\"B\", bytes 0x10 to 0x34): the "
       "module's walk ends at it, so no record from it on is read (\"truncated\": true says "
       "that is meant)"},
      {store(R"("area_size": 100, "size": 200, )", a),
       "area_size: the 100-byte area holds only part of the store, whose 16 + Size is 216 bytes: "
       "the module refuses a store that does not fit its area (\"truncated\": true says that is "
       "meant)"},
      {store(R"("size": 20, )", a), "size: the store ends at 0x24, inside variables[0]"},
      {store(R"("truncated": true, )", a),
       "truncated: the store fits its area, and its records fit its Size"},
  };
  for (const auto& [text, fault] : refused) {
    SCOPED_TRACE(text.substr(0, 60));
    auto d = ReadDescription(*kiv::json::Parse(text));
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error.starts_with(fault)) << d.error;
  }
  const std::string built[] = {
      store("", big.substr(0, big.size() - 1) + R"(, "oversized": true})"),
      store("", limit),  // 2048 bytes: at the limit
      store(R"("area_size": 40, "truncated": true, )", a),
      store(R"("size": 20, "truncated": true, )", a),
  };
  for (const std::string& text : built) {
    SCOPED_TRACE(text.substr(0, 60));
    auto d = ReadDescription(*kiv::json::Parse(text));
    EXPECT_TRUE(d) << d.error;
  }
  // --size cuts as area_size does, and is named.
  auto cut = ReadDescription(*kiv::json::Parse(store("", a)), {.area_size = 40});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error.starts_with("--size: the store ends at 0x28, inside variables[0]"))
      << cut.error;
}

// A name long enough to fill a line is shown by its start.
TEST(ReadDescription, NamesARecordByTheStartOfALongName) {
  const std::string name(5000, 'N');
  auto d = ReadDescription(*kiv::json::Parse(
      R"({"variables": [{"name": ")" + name +
      R"(", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35"}]})"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error, "variables[0] (\"" + name.substr(0, 37) +
                         "...\"): its header states 10034 bytes, above the 2048-byte record "
                         "limit: the module's walk ends at it, so no record from it on is read "
                         "(\"oversized\": true says that is meant)");
}

}  // namespace
}  // namespace kiv::vss
