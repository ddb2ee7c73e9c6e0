// The peisim command line, run as a program on files a test writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "test_image.h"

namespace peisim {
namespace {

namespace fs = std::filesystem;

struct CliRun {
  int status;
  std::string output;  // stdout and stderr
};

CliRun RunCli(const std::string& args) {
  std::string command = std::string(PEISIM_CLI) + " " + args + " 2>&1";
  CliRun run{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) run.output.append(buf, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class InScratchDirectory : public ::testing::Test {
 protected:
  fs::path dir =
      fs::temp_directory_path() / ("peisim_cli_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
  std::string WriteImage(const testing::TeLayout& layout = {}) {
    auto te = testing::BuildTe(layout);
    return WriteFile("image.te", std::string(te.begin(), te.end()));
  }
};

TEST_F(InScratchDirectory, DispatchReportsWhatTheModuleDid) {
  const std::string map = WriteFile("image.map",
                                    " Preferred load address is 00000000fff7feb0\n"
                                    " 0001:00000000       _Add       00000000fff80050     L.obj\n");
  CliRun run = RunCli("--image " + WriteImage() + " --map " + map);
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line : {
           "entry point: EFI_SUCCESS (0x00000000), ",
           "  CCEE425A-63DE-45AB-BA0F-E9D7AFC5DAC8  flags 0x80000010  descriptor 0xfff80186  "
           "table 0xfff801a2\n"
           "    member 0: 0xfff80050 _Add\n"
           "    member 1: 0xfff80086\n"
           "HOBs created:\n"
           "  0x00200038  type 0x0004  length asked 1048, given 1048\n"
           "    name 4D1EDE05-38C7-4A6A-9CC6-4BCCA8B38C14\n"
           "    store at 0x00200050: Signature \"$VSS\" (0x53535624) Size 0x3f0 Format 0x5a "
           "State 0xfe Flags 0xfe Reserved 0x02 Crc32 0x00000000\n"
           "    first StartId 0x55aa\n",
           "MM7: 0x00005000 (the services pointer passed)\n",
       })
    EXPECT_NE(run.output.find(line), std::string::npos) << "missing:\n"
                                                        << line << "\nin:\n"
                                                        << run.output;
}

TEST_F(InScratchDirectory, FaultingEntryExitsNonzeroNamingTheFault) {
  testing::TeLayout layout;
  layout.entry_offset = testing::guest::kWriteImage;
  const std::string map =
      WriteFile("image.map",
                " Preferred load address is 00000000fff7feb0\n"
                " 0001:000000bd       _WriteImage 00000000fff8010d     L.obj\n");
  CliRun run = RunCli("--image " + WriteImage(layout) + " --map " + map);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("fault during dispatch of the entry point 0xfff8010d: write of 4 "
                            "bytes at 0xfff80050: image is read-only\n"
                            "  address 0xfff80050, instruction at 0xfff80112 (_WriteImage+0x5): "
                            "mov dword ptr [eax], 1\n"),
            std::string::npos)
      << run.output;
}

// A command whose service call faults names the call and the command that
// led there, besides the fault itself.
TEST_F(InScratchDirectory, FaultingServiceCallNamesTheCommand) {
  testing::TeLayout layout;
  const uint32_t target = testing::At(testing::guest::kWriteImage);
  for (int i = 0; i < 4; ++i)  // the PPI's member 1, which `get` calls
    layout.code[testing::guest::kPpiTable + 4 + i] = uint8_t(target >> (8 * i));
  const std::string map =
      WriteFile("image.map",
                " Preferred load address is 00000000fff7feb0\n"
                " 0001:000000bd       _WriteImage 00000000fff8010d     L.obj\n");
  CliRun run = RunCli("--image " + WriteImage(layout) + " --map " + map +
                      " get Lang 11111111-2222-3333-4444-555555555555 list");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("> get Lang 11111111-2222-3333-4444-555555555555\n"
                            "fault during GetVariable (VAR_SERVICE_PPI member 1 at 0xfff8010d "
                            "_WriteImage) for 'get Lang 11111111-2222-3333-4444-555555555555': "
                            "write of 4 bytes at 0xfff80050: image is read-only\n"
                            "  address 0xfff80050, instruction at 0xfff80112 (_WriteImage+0x5): "
                            "mov dword ptr [eax], 1\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("> list"), std::string::npos) << "no command runs after a fault";
}

TEST_F(InScratchDirectory, BadInputGivesOneLineAndExitsNonzero) {
  const std::string not_te = WriteFile("not.te", "MZ this is no TE image at all, not even close");
  const std::string image = WriteImage();
  auto te = testing::BuildTe();
  const std::string cut_te = WriteFile("cut.te", std::string(te.begin(), te.begin() + 100));
  const std::string junk = WriteFile("junk.bin", std::string(64, 'x'));
  const std::string empty = WriteFile("empty.bin", "");
  const std::string guid = " 11111111-2222-3333-4444-555555555555";
  const std::pair<std::string, std::string> cases[] = {
      {"--image " + (dir / "missing.te").string(), "cannot read image file"},
      {"--image " + not_te, "not a TE image"},
      {"--image " + cut_te, "cut.te: not a TE image: "},
      {"--image " + image + " --map " + not_te, "no 'Preferred load address' line"},
      {"--image " + image + " --flash " + (dir / "none.bin").string(),
       "--flash: cannot read '" + (dir / "none.bin").string() + "': No such file or directory"},
      {"--image " + image + " --flash " + empty, "empty.bin: the flash file is empty"},
      {"--image " + image + " --flash " + junk,
       "junk.bin: not acceptable as the flash store: 16 + Size 0x78787878 does not fit in the "
       "64-byte area"},
      {"--image " + image + " --flash " + junk + " --allow-bad-flash --flash-base 0xFFFFFFF0",
       "--flash-base: 0xFFFFFFF0: the 64-byte area does not fit below 4 GiB"},
      {"--image " + image + " --flash " + junk + " --allow-bad-flash --area-type 12",
       "--area-type: 12 is not an area type the module asks for (11 or 14)"},
      {"--image " + image + " --boot-mode 0x100000000", "--boot-mode: '0x100000000' is out of range"},
      {"--image " + image + " --agent-status EFI_MAYBE", "--agent-status: 'EFI_MAYBE' is not a status"},
      {"--image " + image + " frob", "unknown command 'frob' (commands: get NAME GUID, "},
      {"--image " + image + " list --flash x", "'--flash' is not an option here"},
      {"--image " + image + " get Lang", "get: missing GUID (usage: get NAME GUID)"},
      {"--image " + image + " set Lang" + guid + " 7", "set: missing DATA"},
      {"--image " + image + " get Lang 1111-2222", "get: '1111-2222' is not a GUID"},
      {"--image " + image + " set Lang" + guid + " 0x1FFFFFFFF 0x00",
       "set: ATTRS: '0x1FFFFFFFF' is out of range (at most 0xFFFFFFFF)"},
      {"--image " + image + " set Lang" + guid + " 7 0x0g", "set: DATA '0x0g': '0g' is not a hex"},
      {"--image " + image + " set Lang" + guid + " 7 fra", "set: DATA 'fra' is not data"},
      {"--image " + image + " dump --out", "dump: --out needs a FILE"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args);
    CliRun run = RunCli(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
  }
}

}  // namespace
}  // namespace peisim
