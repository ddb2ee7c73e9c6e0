// The integrator tools run as programs: vss on files a test writes, and a
// scripted peisim boot of the shipped image on the sample flash store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "assert_report.h"
#include "guids.h"
#include "tool_test_support.h"
#include "version.h"
#include "volume_build.h"

namespace kiv::vss {
namespace {

namespace fs = std::filesystem;
using test::ExpectInOrder;
using test::ToolRun;

// A tool's stdout and stderr together, in `out`.
ToolRun Program(const std::string& program, const std::string& args) {
  return test::RunMerged(program + " " + args);
}

ToolRun Vss(const std::string& args) { return Program(VSS_CLI, args); }

using InScratchDirectory = test::ScratchDirectory;

TEST_F(InScratchDirectory, SampleSurvivesCreateListVerifyDumpCreate) {
  const std::string store = Path("flash.bin"), again = Path("again.bin"), json = Path("d.json");
  ToolRun create = Vss(std::string("create ") + VSS_SAMPLE_JSON + " -o " + store);
  ASSERT_EQ(create.status, 0) << create.out;
  EXPECT_EQ(test::ReadText(store), test::ReadText(VSS_SAMPLE_FLASH))
      << "the build's flash.bin is the sample";

  ToolRun list = Vss("list " + store);
  EXPECT_EQ(list.status, 0) << list.out;
  ExpectInOrder(list.out, {"4096 bytes\n",
                           "VALID       0x00000007  -               3  "
                           "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35  Lang\n",
                           "SUPERSEDED", "Timeout\n", "VALID", "Timeout\n", "BootOrder\n",
                           "0x80000003  ok             12  C83A5E17-92D4-4F6B-8E0A-5B7C1D3F9A62  "
                           "PlatformConfig\n",
                           "SerialNumber\n", "walk: 6 records (5 live); ended: erased tail",
                           "header: Valid: CRC-32", "flash store: acceptable\n"});

  ToolRun verify = Vss("verify " + store);
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("acceptable as the flash store"), std::string::npos);

  ToolRun dump = Vss("dump --json " + store + " -o " + json);
  ASSERT_EQ(dump.status, 0) << dump.out;
  ASSERT_EQ(Vss("create " + json + " -o " + again).status, 0);
  EXPECT_EQ(test::ReadText(again), test::ReadText(store));
}

// Damage the module refuses still round-trips, so a refused store can be
// edited as JSON and rebuilt.
TEST_F(InScratchDirectory, DamagedStoreSurvivesDumpAndCreate) {
  const std::string damaged = Write("damaged.json", R"({
    "size": 200, "crc": "0x1234", "flags": "0xFF",
    "variables": [
      {"name": "Cfg", "guid": "C83A5E17-92D4-4F6B-8E0A-5B7C1D3F9A62", "data": {"hex": "0102"},
       "data_crc": "0xBAD", "state": "DATA_BAD"},
      {"name": "Cut", "guid": "C83A5E17-92D4-4F6B-8E0A-5B7C1D3F9A62", "data": {"text": "x"},
       "start_id": "0x55AB", "name_nul": false}]})");
  const std::string store = Path("d.bin"), json = Path("back.json"), again = Path("again.bin");
  ASSERT_EQ(Vss("create " + damaged + " -o " + store + " --size 1024").status, 0);
  EXPECT_EQ(fs::file_size(store), 1024u);

  ToolRun verify = Vss("verify " + store);
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("not acceptable as the flash store: the header is Invalid: CRC-32"),
            std::string::npos)
      << verify.out;
  ToolRun list = Vss("list " + store);
  EXPECT_EQ(list.status, 0) << list.out;
  ExpectInOrder(list.out, {"DATA_BAD", "BAD", "Cfg", "no record at offset 0x3E (StartId 0x55AB)",
                           "flash store: not acceptable"});

  ASSERT_EQ(Vss("dump --json " + store + " -o " + json).status, 0);
  ASSERT_EQ(Vss("create " + json + " -o " + again).status, 0);
  EXPECT_EQ(test::ReadText(again), test::ReadText(store));
}

// An acceptable store can still hold records the module cannot read: verify
// passes it and names each, and the image itself answers them as the
// warnings say.
TEST_F(InScratchDirectory, VerifyWarnsOfEachRecordTheModuleCannotRead) {
  const std::string g = "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35";
  auto var = [&](const std::string& name, const std::string& more = "") {
    return R"({"name": ")" + name + R"(", "guid": ")" + g + R"(", "data": {"text": "v"})" + more +
           "}";
  };
  const std::string store = Path("s.bin");
  const std::string json = Write(
      "s.json", R"({"area_size": 4096, "variables": [)" + var("A") + "," + var("B") + "," +
                    var("Crc", R"(, "data_crc": "0x1234")") + "," + var("A") + "," + var("") +
                    "," + var("NoNul", R"(, "name_nul": false)") + "]}");
  ASSERT_EQ(Vss("create " + json + " -o " + store).status, 0);
  ToolRun verify = Vss("verify " + store);
  EXPECT_EQ(verify.status, 0) << verify.out;
  ExpectInOrder(verify.out,
                {"vss: " + store +
                     ": warning: record at offset 0x5A (\"Crc\"): its data fails "
                     "its CRC-32",
                 "warning: record at offset 0x87 (\"A\"): a second live record with the name and "
                 "GUID of the one at offset 0x10",
                 "warning: record at offset 0xAC (\"\"): an empty name",
                 "warning: record at offset 0xCF (\"NoNul\"): no NUL within its NameSize of 10 "
                 "bytes",
                 ": acceptable as the flash store (CRC-32 0x",
                 " matches; 6 records, 6 live, 2 readable; 4 warnings)\n"});

  ToolRun boot = Program(PEISIM_CLI, std::string("--image ") + KIV_IMAGE_TE + " --flash " + store +
                                         " get Crc " + g + " get A " + g + " list");
  EXPECT_EQ(boot.status, 0) << boot.out;
  ExpectInOrder(boot.out, {"> get Crc", "EFI_NOT_FOUND", "> get A", "EFI_SUCCESS", "> list",
                           "  A (name size 4)", "  B (name size 4)", "EFI_NOT_FOUND"});
  EXPECT_EQ(boot.out.find("answered this variable before"), std::string::npos) << boot.out;

  // A record above the size limit, built as meant, ends the walk: nothing
  // is readable.
  const std::string big = Write(
      "big.json", R"({"variables": [)" +
                      var("Big", R"(, "data_size": 3000, "oversized": true)") + "," +
                      var("After") + "]}");
  ToolRun create = Vss("create " + big + " -o " + store);
  EXPECT_EQ(create.status, 0) << create.out;
  EXPECT_EQ(create.out.find("warning"), std::string::npos) << create.out;
  verify = Vss("verify " + store);
  EXPECT_EQ(verify.status, 0) << verify.out;
  ExpectInOrder(verify.out, {"warning: record at offset 0x10 is 3040 bytes, above 2048: the "
                             "walk ends there",
                             "warning: no record is readable: the module takes the store, but "
                             "finds no variable in it",
                             "; 0 records, 0 live, 0 readable; 2 warnings)"});
  ToolRun list = Vss("list " + store);
  ExpectInOrder(list.out, {"walk: 0 records", "warning: record at offset 0x10 is 3040 bytes"});

  // A reset request hides every variable, however readable each record is.
  const std::string reset = Write(
      "reset.json", R"({"variables": [)" + var("A") + "," + var("B") + R"(, {"name": "ResetNVRam", "guid": ")" +
                        FormatGuid(guids::kResetRequestVar) + R"("}]})");
  ASSERT_EQ(Vss("create " + reset + " -o " + store).status, 0);
  verify = Vss("verify " + store);
  EXPECT_EQ(verify.status, 0) << verify.out;
  ExpectInOrder(verify.out,
                {"warning: record at offset 0x5A (\"ResetNVRam\", " +
                     FormatGuid(guids::kResetRequestVar) +
                     "): a reset request: the module hides every variable of both stores and "
                     "refuses every write",
                 "; 3 records, 3 live, 0 readable: ResetNVRam hides every variable; 1 warning)"});
  boot = Program(PEISIM_CLI, std::string("--image ") + KIV_IMAGE_TE + " --flash " + store +
                                 " get A " + g + " list");
  ExpectInOrder(boot.out, {"> get A", "EFI_NOT_FOUND", "> list", "EFI_NOT_FOUND"});
}

// "-" is standard output; the summary then goes to stderr.
TEST_F(InScratchDirectory, DashWritesToStandardOutput) {
  const std::string store = Path("s.bin");
  ASSERT_EQ(Vss(std::string("create ") + VSS_SAMPLE_JSON + " -o " + store).status, 0);
  ToolRun create =
      test::RunCommand(std::string(VSS_CLI) + " create " + VSS_SAMPLE_JSON + " -o -");
  EXPECT_EQ(create.status, 0) << create.err;
  EXPECT_TRUE(create.out == test::ReadText(store))
      << "standard output holds other bytes than the file";
  EXPECT_EQ(create.err, "wrote -: 4096 bytes, 6 records, store Size 4080\n");
  ToolRun dump = Vss("dump " + store + " -o -");
  EXPECT_EQ(dump.status, 0);
  EXPECT_TRUE(dump.out.starts_with("{\n  \"size\": 4080,")) << dump.out;
}

TEST(VssCommandLine, VersionAndHelp) {
  EXPECT_EQ(Vss("--version").out,
            std::string("vss ") + ProjectVersion() + " (VariablePei tools)\n");
  // The description's fields are create's to explain.
  const std::string fields = "A description is a JSON object";
  EXPECT_NE(Vss("create --help").out.find(fields), std::string::npos);
  for (const char* command : {"list", "verify", "dump", ""}) {
    ToolRun help = Vss(std::string(command) + " --help");
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.out.find(fields), std::string::npos) << command;
  }
}

TEST_F(InScratchDirectory, BadInputGivesOneLineNamingItAndExitsNonzero) {
  const std::string guid = "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35";
  const std::string bad_guid = Write("guid.json", R"({"variables": [
      {"name": "A", "guid": ")" + guid + R"("},
      {"name": "B", "guid": "6F2B9C41-7D3E-4A58-B1C6"}]})");
  const std::string bad_number = Write("number.json", R"({"variables": [
      {"name": "A", "guid": ")" + guid + R"(", "state": 300}]})");
  const std::string bad_syntax = Write("syntax.json", "{\"size\": 12,,}");
  const std::string small = Write("small.json", R"({"size": 1008})");
  const std::string tiny = Write("tiny.bin", std::string(10, '\xFF'));
  // The sample cut to 100 bytes: the header claims 4080.
  const std::string cut = Write("cut.bin", test::ReadText(VSS_SAMPLE_FLASH).substr(0, 100));
  std::string flipped = test::ReadText(VSS_SAMPLE_FLASH);
  flipped[0x20] ^= 1;
  const std::string damaged = Write("damaged.bin", flipped);
  const std::string missing = Path("missing.bin");
  // The second record's offset falls inside the first, which it would
  // overwrite.
  const std::string overlap = Write("overlap.json", R"({"variables": [
      {"name": "A", "guid": ")" + guid + R"(", "data": {"text": "x"}},
      {"name": "B", "guid": ")" + guid + R"(", "offset": 20}]})");
  // One byte more than a store image may have, without writing it.
  const std::string huge = Write("huge.bin", "");
  fs::resize_file(huge, (16u << 20) + 1);
  // A description whose data file is its own output would destroy it.
  Write("blob.bin", std::string("\x01\x02", 2));
  const std::string with_file = Write("file.json", R"({"variables": [
      {"name": "A", "guid": ")" + guid + R"(", "data": {"file": "blob.bin"}}]})");
  const std::string sample = Write("sample.bin", test::ReadText(VSS_SAMPLE_FLASH));
  fs::create_symlink("small.json", dir / "link.json");
  // The area ends inside the second record, which the module cannot read.
  const std::string area_cut = Write("area.json", R"({"area_size": 70, "variables": [
      {"name": "First", "guid": ")" + guid + R"("}, {"name": "Last", "guid": ")" + guid + R"("}]})");
  const std::string oversized = Write("big.json", R"({"variables": [
      {"name": "Big", "guid": ")" + guid + R"(", "data": {"hex": ")" + std::string(4200, 'a') + R"("}}]})");
  const std::string twice = Write("twice.json", R"({"size": 1008, "size": 2000})");
  const std::string deep = Write("deep.json", "{\"variables\": " + std::string(100000, '[') +
                                                  std::string(100000, ']') + "}");
  const std::string runaway =
      Write("runaway.json", "{\"size\": \"" + std::string(20000, '9') + "\n\"}");
  const std::string long_key = Write("key.json", "{\"" + std::string(20000, 'k') + "\": 1}");
  // An NV-data volume holding the sample, which is no store image.
  kiv::firmware::VolumeSpec nv;
  nv.base = 0xFFF00000;
  nv.size = 0x10000;
  nv.file_system = kiv::firmware::kNvDataFileSystem;
  nv.nv_store = test::ReadAll(VSS_SAMPLE_FLASH);
  auto nv_fv = kiv::firmware::BuildVolume(nv);
  ASSERT_TRUE(nv_fv) << nv_fv.error;
  const std::string volume = Write("nv.fv", nv_fv->bytes);

  const std::pair<std::string, std::string> cases[] = {
      {"create " + Path("missing.json") + " -o " + Path("o"),
       "missing.json: cannot open: No such file or directory"},
      {"create " + bad_syntax + " -o " + Path("o"),
       "syntax.json: malformed JSON: parse error at line 1, column 13"},
      {"create " + bad_guid + " -o " + Path("o"),
       "guid.json: variables[1].guid: not a GUID: \"6F2B9C41-7D3E-4A58-B1C6\""},
      {"create " + bad_number + " -o " + Path("o"),
       "number.json: variables[0].state: 300 is out of range (at most 255)"},
      {"create " + small + " -o " + Path("o") + " --size 100",
       "--size: the 100-byte area holds only part of the store, whose 16 + Size is 1024 bytes"},
      {"create " + small + " -o " + Path("o") + " --size 1k", "--size: '1k' is not a number"},
      {"create " + small + " -o " + Path("no/such/dir/o"),
       "no/such/dir/o: cannot create a file there: No such file or directory"},
      {"create " + overlap + " -o " + Path("o"),
       "overlap.json: variables[1].offset: 0x14 lies inside variables[0] (\"A\", bytes 0x10 to "
       "0x34)"},
      {"create " + small + " -o " + Path("o") + " --size 8",
       "--size: 8 is smaller than the 16-byte store header"},
      {"create /dev/null -o " + Path("o"), "/dev/null: not a regular file (a character device)"},
      {"create " + small, "--output is required"},
      {"list " + missing, "missing.bin: cannot open: No such file or directory"},
      {"list /dev/zero", "/dev/zero: not a regular file (a character device)"},
      {"verify " + dir.string(), "not a regular file (a directory)"},
      {"dump " + huge, "huge.bin: 16777217 bytes, above the 16777216-byte limit"},
      {"list " + tiny, "tiny.bin: 10 bytes hold no 16-byte store header"},
      {"verify " + cut,
       "cut.bin: not acceptable as the flash store: 16 + Size 0xFF0 does not fit in the "
       "100-byte area"},
      {"verify " + damaged,
       "damaged.bin: not acceptable as the flash store: the header is Invalid: CRC-32"},
      {"dump " + tiny, "tiny.bin: 10 bytes hold no 16-byte store header"},
      {"frob " + tiny, "unknown command 'frob' (create, list, verify or dump)"},
      {"create " + area_cut + " -o " + Path("o"),
       "area.json: area_size: the store ends at 0x46, inside variables[1] (\"Last\", bytes 0x3C "
       "to 0x65): the module's walk ends at it, so no record from it on is read (\"truncated\": "
       "true says that is meant)"},
      {"create " + oversized + " -o " + Path("o"),
       "big.json: variables[0] (\"Big\"): its header states 2140 bytes, above the 2048-byte "
       "record limit"},
      {"create " + twice + " -o " + Path("o"), "twice.json: size: the field is given twice"},
      {"create " + deep + " -o " + Path("o"),
       "deep.json: variables[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]...: nested deeper "
       "than 32 objects and arrays"},
      {"create " + runaway + " -o " + Path("o"),
       "runaway.json: malformed JSON: parse error at line 2, column 0: syntax error while parsing "
       "value - invalid string: control character U+000A (LF) must be escaped to \\u000A or "
       "\\n; last read: '...999999999<U+000A>'"},
      {"create " + long_key + " -o " + Path("o"),
       "key.json: kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk...: unknown field (expected one of: "},
      // An output that is one of the inputs, under any name.
      {"create " + small + " -o " + small,
       "small.json: is also an input of this command, which writing it would destroy: write the "
       "output elsewhere"},
      {"create " + small + " -o " + Path("link.json"),
       "link.json: is the input " + small + " of this command"},
      {"create " + with_file + " -o " + Path("blob.bin"),
       "blob.bin: is also an input of this command"},
      {"dump " + sample + " -o " + sample, "sample.bin: is also an input of this command"},
      // A volume is pointed to the store it holds.
      {"list " + volume,
       "nv.fv: a firmware volume (NV data FFF12B8D-7696-4C8B-A985-2747075B4F50 \"_FVH\"), not a "
       "store image: its store begins after the volume's header, at offset 0x48 (mkte info "
       "shows it)"},
      {"verify " + volume, "nv.fv: a firmware volume (NV data"},
  };
  // What the folder holds, each file by name, size and time of writing: a
  // refused command leaves it as it was.
  auto listing = [&] {
    std::string out;
    for (const std::string& name : Files())
      if (!fs::is_symlink(dir / name))
        out += name + " " + std::to_string(fs::file_size(dir / name)) + " " +
               std::to_string(fs::last_write_time(dir / name).time_since_epoch().count()) + "\n";
    return out;
  };
  const std::string before = listing();
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args.substr(0, 200));
    ToolRun run = Vss(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("vss: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(message), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_LT(run.out.size(), 400u) << "a long line: " << run.out.substr(0, 400);
    EXPECT_EQ(listing(), before) << "a refused command wrote into the folder";
  }
}

// The main job: list the flash variables, read one, write two, list again
// (the HOB store alone now), dump the HOB store, then request a reset.
TEST_F(InScratchDirectory, ScriptedBootOnTheSampleStoreShowsEachStatus) {
  const std::string a = "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35";
  const std::string hob = Path("hob.bin");
  ToolRun boot =
      Program(PEISIM_CLI, std::string("--image ") + KIV_IMAGE_TE + " --map " + KIV_IMAGE_MAP +
                              " --flash " + VSS_SAMPLE_FLASH + " list get Lang " + a +
                              " set Lang " + a + " 7 text:fra set Counter " + a +
                              " 7 0x01000000 list dump "
                              "--out " +
                              hob + " reset-request get Lang " + a + " set Lang " + a + " 7 \"\"");
  EXPECT_EQ(boot.status, 0) << boot.out;
  ExpectInOrder(
      boot.out,
      {"flash: " VSS_SAMPLE_FLASH ", 4096 bytes at 0xfff7f000, answered for area type 11\n",
       "entry point: EFI_SUCCESS (0x00000000), ",
       "PPIs installed:\n",
       "  " + FormatGuid(guids::kVarServicePpi) + "  table ",
       "HOB store:\n",
       "Crc32 0x39bb859c\n",
       "MM7: 0x00005000 (the services pointer passed)\n",
       "> list\n",
       "EFI_SUCCESS (0x00000000), ",
       ": " + a + "  Lang (name size 10)\n",
       a + "  Timeout (name size 16)\n",
       a + "  BootOrder (name size 20)\n",
       "  PlatformConfig (name size 30)\n",
       "  SerialNumber (name size 26)\n",
       "    EFI_NOT_FOUND (0x8000000e), ",
       "> get Lang " + a + "\n  GetVariable: EFI_SUCCESS (0x00000000), ",
       "  attributes 0x00000007, data size 3\n    0000  65 6e 67  ",
       "> set Lang " + a + " 7 text:fra\n  SetVariable: EFI_SUCCESS (0x00000000), ",
       "> set Counter " + a + " 7 0x01000000\n  SetVariable: EFI_SUCCESS (0x00000000), ",
       "> list\n",
       a + "  Lang (name size 10)\n",
       a + "  Counter (name size 16)\n",
       "    EFI_NOT_FOUND (0x8000000e), ",
       "> dump --out " + hob + "\n",
       "VALID       0x80000007  ok              3  " + a + "  Lang\n",
       "VALID       0x80000007  ok              4  " + a + "  Counter\n",
       "walk: 2 records (2 live)",
       "  wrote 1024 bytes to " + hob + "\n",
       "> reset-request\n  SetVariable: EFI_SUCCESS (0x00000000), ",
       "> get Lang " + a + "\n  GetVariable: EFI_NOT_FOUND (0x8000000e), ",
       "> set Lang " + a + " 7 \"\"\n  SetVariable: EFI_ACCESS_DENIED (0x8000000f), "});
  EXPECT_EQ(boot.out.find("assert:"), std::string::npos) << boot.out;

  // The HOB store peisim wrote reads back with vss.
  ToolRun list = Vss("list " + hob);
  EXPECT_EQ(list.status, 0) << list.out;
  ExpectInOrder(list.out, {"1024 bytes\n", "Lang\n", "Counter\n", "walk: 2 records (2 live)",
                           "header: Valid"});
}

TEST_F(InScratchDirectory, BootWithAFailingQueryReportsTheModulesAssertions) {
  ToolRun boot =
      Program(PEISIM_CLI, std::string("--image ") + KIV_IMAGE_TE +
                              " --flash-query fail get Lang 6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35");
  EXPECT_EQ(boot.status, 0) << boot.out;
  // Every query fails: one report per QueryArea, each followed by the
  // breakpoint where real hardware would stop.
  ExpectInOrder(boot.out,
                {"  GetVariable: EFI_NOT_FOUND (0x8000000e), ",
                 "assert: " + FormatReport(kReportQueryArea) +
                     "\nbreakpoint (int3) after the report\n"
                     "assert: " + FormatReport(kReportQueryArea) +
                     "\nbreakpoint (int3) after the report\n"});
}

}  // namespace
}  // namespace kiv::vss
