// The shipped image booted from the build's volumes, as the main job does:
// peisim maps build/boot.fv and build/nv.fv at their flash bases, runs the
// module in place from the boot volume and answers the sample store, from
// the NV-data volume's body, through the flash-area service.
#include <gtest/gtest.h>

#include <string>

#include "text.h"
#include "tool_test_support.h"
#include "volume.h"

namespace kiv::test {
namespace {

using test::ToolRun;

const std::string kVendor = "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35";

class BootFromTheBuildsVolumes : public test::ScratchDirectory {
 protected:
  ToolRun Peisim(const std::string& args) const {
    return Run(std::string(PEISIM_CLI) + " --fv " + KIV_BOOT_FV + "@" + KIV_BOOT_FV_BASE +
               " --fv " + KIV_NV_FV + "@" + KIV_NV_FV_BASE + " " + args);
  }
  static uint64_t Number(const char* text) { return *ParseNumber(text); }
};

// The boot volume holds the image the build made, where it was made to run.
TEST_F(BootFromTheBuildsVolumes, BootVolumeHoldsTheShippedImageAtItsRunAddress) {
  const test::Bytes volume = test::ReadAll(KIV_BOOT_FV);
  const test::Bytes te = test::ReadAll(KIV_TE_PATH);
  auto read = firmware::ReadVolume(volume);
  ASSERT_TRUE(read) << read.error;
  EXPECT_EQ(read->Faults(), "");
  size_t peims = 0;
  for (const kiv::firmware::FileEntry& f : read->files) {
    if (!f.info.te_offset) continue;
    ++peims;
    const size_t at = f.offset + *f.info.te_offset;
    EXPECT_EQ(Number(KIV_BOOT_FV_BASE) + at, Number(KIV_XIP_ADDRESS));
    ASSERT_LE(at + te.size(), volume.size());
    EXPECT_TRUE(std::equal(te.begin(), te.end(), volume.begin() + at));
  }
  EXPECT_EQ(peims, 1u);
}

TEST_F(BootFromTheBuildsVolumes, ModuleReadsAndWritesTheSampleThroughTheNvDataVolume) {
  ToolRun run = Peisim(std::string("--map ") + KIV_MAP_PATH + " get Lang " + kVendor +
                       " set Lang " + kVendor + " 7 text:fra get Lang " + kVendor);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::string store = Hex(Number(KIV_NV_FV_BASE) + 0x48, 8, HexCase::kLower);
  const std::string xip = Hex(Number(KIV_XIP_ADDRESS), 8, HexCase::kLower);
  test::ExpectInOrder(
      run.out,
      {"flash: the variable store area of " + std::string(KIV_NV_FV) + ", 0xffb8 bytes at " +
           store + ", answered for area type 11\n",
       "PEIM 13A120D0-22B2-4779-9329-115D03329127 VariablePei: TE image at " + xip +
           ", entry point ",
       std::string(" _PeimEntryPoint\n  returned EFI_SUCCESS (0x00000000), "),
       "> get Lang " + kVendor + "\n  GetVariable: EFI_SUCCESS (0x00000000), ",
       std::string("  attributes 0x00000007, data size 3\n    0000  65 6e 67 "),
       "> set Lang " + kVendor + " 7 text:fra\n  SetVariable: EFI_SUCCESS (0x00000000), ",
       std::string("  attributes 0x80000007, data size 3\n    0000  66 72 61 ")});
}

// What the module answers for a buffer too small, one step of an
// enumeration, and a dump to standard output.
TEST_F(BootFromTheBuildsVolumes, CommandsShowWhatTheModuleAnswers) {
  ToolRun run = Peisim("get Lang " + kVendor + " --size 2 next Lang " + kVendor + " next Lang " +
                       kVendor + " --size 4");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const std::string& part :
       {"> get Lang " + kVendor + " --size 2\n  GetVariable: EFI_BUFFER_TOO_SMALL (0x80000005), ",
        std::string(" stack bytes\n  data size needed 3\n"),
        "> next Lang " + kVendor + "\n  GetNextVariableName: EFI_SUCCESS (0x00000000), ",
        " stack bytes: " + kVendor + "  Timeout (name size 16)\n",
        "> next Lang " + kVendor + " --size 4\n  GetNextVariableName: EFI_BUFFER_TOO_SMALL ",
        std::string(" stack bytes: name size needed 16\n")})
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\nin:\n" << run.out;

  ToolRun dump = Peisim("set Lang " + kVendor + " 7 text:fra dump --out -");
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out.size(), 1024u);
  EXPECT_EQ(dump.out.substr(0, 4), "$VSS");
  EXPECT_NE(dump.out.find(std::string("L\0a\0n\0g\0\0\0fra", 13)), std::string::npos);
  EXPECT_NE(dump.err.find("  wrote 1024 bytes to the standard output\n"), std::string::npos)
      << dump.err;
}

// A dump that has no HOB store to write writes nothing and fails.
TEST_F(BootFromTheBuildsVolumes, DumpWithNoHobStoreFailsAndWritesNothing) {
  ToolRun run = Peisim("--fail-create-hob dump --out hob.bin");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "peisim: dump --out hob.bin: no HOB store to write\n");
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace kiv::test
