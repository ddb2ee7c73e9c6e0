// Our volumes as an outside parser reads them (UEFIExtract, Debian's
// uefitool-cli): the volumes mkte builds must show valid header checksums,
// valid header and data checksums for every file, each PEIM with its
// dependency and TE sections, each TE image adjusted to run exactly where it
// lies, and in the variable store volume every live variable of the sample
// store with its name, GUID, attributes and a valid data CRC.
//
// The parser writes FILE.report.txt (`report`) and FILE.dump/ with an
// info.txt of "Key: value" lines per element (`all`); the checks match the
// lines that carry the facts, not its layout around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "text.h"
#include "tool_test_support.h"
#include "volume.h"

namespace {

using kiv::test::Bytes;
using kiv::test::ToolRun;
namespace fs = std::filesystem;

// One element of the dump: its folder and its info.txt, field by field.
struct Element {
  fs::path dir;
  std::string text;
  std::map<std::string, std::string> fields;  // the first value of each key
  std::string Field(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
};

std::vector<Element> ReadDump(const fs::path& dump) {
  std::vector<Element> out;
  for (const auto& entry : fs::recursive_directory_iterator(dump)) {
    if (entry.path().filename() != "info.txt") continue;
    Element e{entry.path().parent_path(), kiv::test::ReadText(entry.path()), {}};
    for (size_t at = 0; at < e.text.size();) {
      size_t end = e.text.find('\n', at);
      if (end == std::string::npos) end = e.text.size();
      std::string line = e.text.substr(at, end - at);
      size_t colon = line.find(": ");
      if (colon != std::string::npos) e.fields.emplace(line.substr(0, colon), line.substr(colon + 2));
      at = end + 1;
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const Element& a, const Element& b) { return a.dir < b.dir; });
  return out;
}

// "D730h, valid" -> true; the parser's verdict on a checksum.
bool Valid(const std::string& verdict) {
  return verdict.size() > 7 && verdict.substr(verdict.size() - 7) == ", valid";
}

// "FFF700D0h" -> 0xFFF700D0.
uint64_t HexField(const std::string& text) {
  auto n = kiv::ParseNumber("0x" + text.substr(0, text.find('h')));
  return n ? *n : ~uint64_t(0);
}

class OutsideParser : public kiv::test::ScratchDirectory {
 protected:
  static constexpr uint64_t kCodeBase = 0xFFF70000;

  void SetUp() override {
    ScratchDirectory::SetUp();
    ASSERT_TRUE(std::string(MKTE_UEFIEXTRACT).size())
        << "UEFIExtract not found: install Debian's uefitool-cli (scripts/deps.sh does)";
    Write("reloc.efi", kiv::test::ReadAll(FIRMWARE_RELOC_EFI));
    Write("VariablePei.ffs", kiv::test::ReadAll(KIV_FFS_PATH));
    Write("VariablePei.efi", kiv::test::ReadAll(KIV_PE_PATH));
    Write("reset.bin", Bytes(0x1000 - 24, 0xF4));
    // The test module twice and the module, each rebased to where it lands,
    // and a top file.
    Write("code.json", R"({
      "base": "0xFFF70000", "size": "0x90000",
      "files": [
        {"type": "peim", "pe32": "reloc.efi", "name": "6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B3",
         "ui": "RelocA", "depex": ["CCEE425A-63DE-45AB-BA0F-E9D7AFC5DAC8"]},
        {"type": "peim", "pe32": "reloc.efi", "name": "6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B4",
         "ui": "RelocB"},
        {"type": "ffs", "file": "VariablePei.ffs"},
        {"type": "raw", "file": "reset.bin", "top": true}]})");
    Write("rom.json", R"({"size": "0x100000", "volumes": [
        {"fv": "nv.fv", "base": "0xFFF00000"}, {"layout": "code.json"}]})");
  }

  ToolRun Mkte(const std::string& args) const { return Run(std::string(MKTE_EXE) + " " + args); }

  // Runs both of the parser's commands on FILE; their messages, both outputs.
  std::string Parse(const std::string& file) const {
    std::string messages;
    for (const char* mode : {"report", "all"}) {
      ToolRun run = Run(std::string(MKTE_UEFIEXTRACT) + " " + file + " " + mode);
      EXPECT_EQ(run.status, 0) << mode << ": " << run.out << run.err;
      messages += run.out + run.err;
    }
    return messages;
  }

  // Where each PEIM's TE header lies in the code volume, by our own reading.
  std::set<uint64_t> TeAddresses() const {
    auto v = kiv::firmware::ReadVolume(kiv::test::ReadAll(Path("code.fv")));
    EXPECT_TRUE(v) << v.error;
    std::set<uint64_t> out;
    if (v)
      for (const kiv::firmware::FileEntry& f : v->files)
        if (f.info.te_offset) out.insert(kCodeBase + f.offset + *f.info.te_offset);
    return out;
  }

  // Every volume and file checksum valid; each PEIM with its sections; each
  // TE image adjusted to run where the parser finds it. Returns the
  // adjusted image bases. The parser gives each element's address when the
  // image ends in a top file; without one, its offset in the image, from
  // which `image_base` (the image's flash address) gives the address.
  std::set<uint64_t> CheckFilesAndImages(const std::vector<Element>& dump,
                                         size_t expected_peims = 3,
                                         std::optional<uint64_t> image_base = std::nullopt) {
    size_t volumes = 0, files = 0, peims = 0;
    std::set<uint64_t> bases;
    for (const Element& e : dump) {
      SCOPED_TRACE(e.dir.string());
      const std::string type = e.Field("Type");
      if (type == "Volume") {
        ++volumes;
        EXPECT_TRUE(Valid(e.Field("Checksum"))) << e.text;
      } else if (type == "File") {
        ++files;
        EXPECT_TRUE(Valid(e.Field("Header checksum"))) << e.text;
        EXPECT_TRUE(Valid(e.Field("Data checksum"))) << e.text;
        if (e.Field("Subtype") == "PEI module") {
          ++peims;
          std::set<std::string> sections;
          for (const auto& child : fs::directory_iterator(e.dir))
            if (child.is_directory())
              sections.insert(ReadElementSubtype(child.path()));
          EXPECT_TRUE(sections.count("PEI dependency")) << e.text;
          EXPECT_TRUE(sections.count("TE image")) << e.text;
        }
      } else if (e.Field("Subtype") == "TE image") {
        EXPECT_EQ(e.Field("Signature"), "5A56h");
        const std::string adjusted = e.Field("Adjusted image base");
        if (image_base)
          EXPECT_EQ(HexField(adjusted),
                    *image_base + HexField(e.Field("Base")) + HexField(e.Field("Header size")))
              << e.text;
        else
          EXPECT_EQ(adjusted, e.Field("Data address")) << e.text;
        bases.insert(HexField(adjusted));
      } else if (e.Field("Subtype") == "PEI dependency" &&
                 e.dir.parent_path().filename().string().find("RelocA") != std::string::npos) {
        EXPECT_NE(e.text.find("Parsed expression:\nPUSH CCEE425A-63DE-45AB-BA0F-E9D7AFC5DAC8\nEND"),
                  std::string::npos)
            << e.text;
      }
    }
    EXPECT_GE(volumes, 1u);
    EXPECT_GE(files, expected_peims);
    EXPECT_EQ(peims, expected_peims);
    return bases;
  }

  static std::string ReadElementSubtype(const fs::path& dir) {
    std::string text = kiv::test::ReadText(dir / "info.txt");
    size_t at = text.find("Subtype: ");
    return at == std::string::npos ? "" : text.substr(at + 9, text.find('\n', at) - at - 9);
  }

  // Every live variable of the sample store shows with its name, GUID and
  // attributes, and a valid data CRC where it has one; nothing else shows
  // as a live entry.
  void CheckSampleVariables(const std::vector<Element>& dump) {
    nlohmann::json sample = nlohmann::json::parse(kiv::test::ReadText(KIV_SAMPLE_JSON));
    std::multiset<std::string> expected, seen;
    for (const auto& v : sample["variables"]) {
      if (v.value("state", std::string("VALID")) != "VALID") continue;
      const nlohmann::json& a = v["attributes"];
      uint64_t attributes = a.is_number() ? a.get<uint64_t>() : *kiv::ParseNumber(a.get<std::string>());
      bool crc = v.value("data_crc", false);
      if (crc) attributes |= 0x80000000;
      expected.insert(v["name"].get<std::string>() + " " + v["guid"].get<std::string>() + " " +
                      kiv::Format("%08llXh", static_cast<unsigned long long>(attributes)) +
                      (crc ? " crc valid" : ""));
    }
    bool store = false;
    for (const Element& e : dump) {
      if (e.Field("Type") == "VSS store") store = true;
      if (e.Field("Type") != "VSS entry" || e.Field("Text").empty()) continue;
      std::string attributes = e.Field("Attributes").substr(0, 9);
      std::string crc = e.fields.count("Data checksum")
                            ? (Valid(e.Field("Data checksum")) ? " crc valid" : " crc BAD")
                            : "";
      seen.insert(e.Field("Text") + " " + e.Field("Variable GUID") + " " + attributes + crc);
    }
    EXPECT_TRUE(store);
    EXPECT_EQ(seen, expected);
  }
};

TEST_F(OutsideParser, CodeVolumeChecksumsSectionsAndRebasedImagesHold) {
  ToolRun built = Mkte("volume code.json -o code.fv");
  ASSERT_EQ(built.status, 0) << built.err;
  std::string messages = Parse("code.fv");
  // With its top file at 4 GiB the volume is complete: nothing to report.
  EXPECT_EQ(messages, "");
  EXPECT_TRUE(fs::exists(Path("code.fv.report.txt")));
  std::string report = kiv::test::ReadText(Path("code.fv.report.txt"));
  EXPECT_NE(report.find("1BA0062E-C779-4582-8566-336AE8F78F09 | Volume Top File"), std::string::npos)
      << report;

  std::set<uint64_t> bases = CheckFilesAndImages(ReadDump(Path("code.fv.dump")));
  std::set<uint64_t> ours = TeAddresses();
  EXPECT_EQ(bases, ours);
  // Two copies of the test module and the module, each at its own address.
  EXPECT_EQ(ours.size(), 3u);
}

TEST_F(OutsideParser, NvDataVolumeShowsEveryLiveVariableOfTheSample) {
  ToolRun built = Mkte(std::string("volume --nv-store ") + KIV_SAMPLE_FLASH +
                       " --base 0xFFF00000 --size 0x10000 -o nv.fv");
  ASSERT_EQ(built.status, 0) << built.err;
  std::string messages = Parse("nv.fv");
  // A volume that does not end in the reset vector has no top file, which
  // the parser remarks on for each command, and on nothing else.
  EXPECT_EQ(messages,
            "parse: not a single Volume Top File is found, the image may be corrupted\n"
            "parse: not a single Volume Top File is found, the image may be corrupted\n");
  std::vector<Element> dump = ReadDump(Path("nv.fv.dump"));
  for (const Element& e : dump)
    if (e.Field("Type") == "Volume") {
      EXPECT_EQ(e.Field("FileSystem GUID"), "FFF12B8D-7696-4C8B-A985-2747075B4F50");
      EXPECT_TRUE(Valid(e.Field("Checksum"))) << e.text;
    }
  CheckSampleVariables(dump);
}

// The parser counts the store's header in Size, so it takes a store's last
// 16 bytes for bytes past it. A store vss makes by default leaves them
// erased after its records: the parser lists every record. One whose Size
// leaves fewer (vss warns of it) loses its last record to the parser.
TEST_F(OutsideParser, DefaultStoreKeepsItsLastRecordInsideWhatTheParserReads) {
  const std::string records = R"("variables": [
      {"name": "First", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"text": "a"}},
      {"name": "Last", "guid": "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35", "data": {"text": "b"}}]})";
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"{" + records, {"First", "Last"}},
      {R"({"size": 88, )" + records, {"First"}},
  };
  for (const auto& [description, listed] : cases) {
    SCOPED_TRACE(description.substr(0, 20));
    Write("two.json", description);
    ToolRun made = Run(std::string(VSS_EXE) + " create two.json -o two.bin");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err.find("warning") != std::string::npos, listed.size() == 1) << made.err;
    ASSERT_EQ(Mkte("volume --nv-store two.bin --base 0xFFF00000 --size 0x10000 -o two.fv").status, 0);
    fs::remove_all(Path("two.fv.dump"));
    Parse("two.fv");
    std::set<std::string> seen;
    for (const Element& e : ReadDump(Path("two.fv.dump")))
      if (e.Field("Type") == "VSS entry") seen.insert(e.Field("Text"));
    EXPECT_EQ(seen, listed);
  }
}

TEST_F(OutsideParser, RomOfBothVolumesReadsAsTheVolumesDo) {
  ASSERT_EQ(Mkte(std::string("volume --nv-store ") + KIV_SAMPLE_FLASH +
                 " --base 0xFFF00000 --size 0x10000 -o nv.fv").status, 0);
  ASSERT_EQ(Mkte("volume code.json -o code.fv").status, 0);
  ToolRun built = Mkte("rom rom.json -o rom.bin");
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(Parse("rom.bin"), "");
  std::vector<Element> dump = ReadDump(Path("rom.bin.dump"));
  EXPECT_EQ(CheckFilesAndImages(dump), TeAddresses());
  CheckSampleVariables(dump);
}

// The build's own volumes, in a flash image that ends at 4 GiB as a ROM
// holding them would: the module's image runs where the parser finds it,
// at the address it was built for, and the NV-data volume shows the sample.
TEST_F(OutsideParser, BuildVolumesHoldTheModuleWhereItRunsAndTheSample) {
  const uint64_t rom_base =
      std::min(*kiv::ParseNumber(KIV_BOOT_FV_BASE), *kiv::ParseNumber(KIV_NV_FV_BASE));
  Write("build-rom.json",
        kiv::Format(R"({"size": "0x%llx", "volumes": [{"fv": "%s", "base": "%s"},
                {"fv": "%s", "base": "%s"}]})",
                    static_cast<unsigned long long>((uint64_t(1) << 32) - rom_base), KIV_BOOT_FV,
                    KIV_BOOT_FV_BASE, KIV_NV_FV, KIV_NV_FV_BASE));
  ToolRun built = Mkte("rom build-rom.json -o build-rom.bin");
  ASSERT_EQ(built.status, 0) << built.err;
  // The ROM holds no reset vector, which the parser remarks on, once for
  // each command.
  EXPECT_EQ(Parse("build-rom.bin"),
            "parse: not a single Volume Top File is found, the image may be corrupted\n"
            "parse: not a single Volume Top File is found, the image may be corrupted\n");
  std::vector<Element> dump = ReadDump(Path("build-rom.bin.dump"));
  EXPECT_EQ(CheckFilesAndImages(dump, 1, rom_base), std::set<uint64_t>{KIV_XIP_ADDRESS});
  CheckSampleVariables(dump);
}

}  // namespace
