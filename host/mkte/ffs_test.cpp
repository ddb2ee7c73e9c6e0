// The PEIM firmware file: its bytes as built, reading it back with every
// fault a damaged file can carry, and the mkte options that write and show it.
#include "ffs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace ffsfile {
namespace {

using kiv::test::Bytes;
using kiv::test::ReadAll;
using kiv::test::ToolRun;
namespace fs = std::filesystem;

// The same GUID that FfsOptions passes on the command line, so files from the library and from the
// tool can be checked against one value.
const kiv::Guid kName = kiv::GuidOf("13A120D0-22B2-4779-9329-115D03329127");

// The tiny test module as a TE image at MKTE_TEST_ADDRESS.
const Bytes& TinyTe() {
  // Converted once and shared by the tests. A failed conversion is recorded as a test failure and
  // yields empty bytes.
  static const Bytes te = [] {
    auto converted = te::ConvertPeToTe(ReadAll(MKTE_TINY_EFI), MKTE_TEST_ADDRESS);
    if (!converted) ADD_FAILURE() << MKTE_TINY_EFI << ": " << converted.error;
    return converted ? converted.value->te : Bytes{};
  }();
  return te;
}

// Sums the half-open range from..to modulo 256. The test adds up the bytes itself, so a mistake in
// the library's checksum code cannot hide itself.
uint8_t Sum(const Bytes& b, size_t from, size_t to) {
  uint8_t sum = 0;
  for (size_t i = from; i < to; ++i) sum = uint8_t(sum + b[i]);
  return sum;
}

uint32_t Get24(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }
// Changes the size field and nothing else; checksums go stale unless the caller reseals the file.
void Set24(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 3; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Returns a fresh copy that a test may damage. If building fails, the failure is recorded and the
// result is empty.
Bytes BuiltTiny() {
  auto built = BuildPeimFile(kName, TinyTe());
  EXPECT_TRUE(built) << built.error;
  return built ? built.value->bytes : Bytes{};
}

TEST(BuildPeimFile, LaysOutHeaderDepexNameAndTeSectionWithBothChecksums) {
  const Bytes& te = TinyTe();
  ASSERT_FALSE(te.empty());
  auto built = BuildPeimFile(kName, te);
  ASSERT_TRUE(built) << built.error;
  const Bytes& f = built.value->bytes;
  // The 64 bytes in front of the image are the file header (24), the padded dependency section
  // (8), the name section (28) and the TE section's header (4).
  ASSERT_EQ(f.size(), 64 + te.size());

  EXPECT_TRUE(std::equal(kName.begin(), kName.end(), f.begin()));
  EXPECT_EQ(f[18], 0x06);  // PEIM
  EXPECT_EQ(f[19], 0x40);  // file checksum on
  EXPECT_EQ(Get24(f, 20), f.size());
  EXPECT_EQ(f[23], 0xF8);
  // Header: sums to zero with the file checksum and state taken as zero.
  Bytes header(f.begin(), f.begin() + 24);
  // Byte 16, the header checksum itself, stays in, since it is what brings the sum to zero.
  header[17] = header[23] = 0;
  EXPECT_EQ(Sum(header, 0, 24), 0);
  // Data: sums to zero with the file checksum.
  EXPECT_EQ(uint8_t(Sum(f, 24, f.size()) + f[17]), 0);

  // Depex section, zero padding to the next 4-byte boundary, the module's
  // name, then the TE section, whose image begins 8-byte aligned.
  EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 32), (Bytes{6, 0, 0, 0x1B, 0x06, 0x08, 0, 0}));
  // 4 bytes of header, 11 letters at 2 bytes each and a 2-byte NUL make 28.
  EXPECT_EQ(Get24(f, 32), 28u);
  EXPECT_EQ(f[35], 0x15);
  EXPECT_EQ(Bytes(f.begin() + 36, f.begin() + 40), (Bytes{'V', 0, 'a', 0}));
  // The name section ends at 32 + 28 = 60, already a multiple of 4, so the TE section follows
  // without padding.
  EXPECT_EQ(Get24(f, 60), te.size() + 4);
  EXPECT_EQ(f[63], 0x12);
  EXPECT_EQ(built.value->te_offset, 64u);
  EXPECT_TRUE(std::equal(te.begin(), te.end(), f.begin() + 64));
}

TEST(BuildPeimFile, RefusesATeImageBeyondTheThreeByteSize) {
  // Probes both sides of the limit: with 64 bytes in front, this image makes the file exactly
  // 0xFFFFFF bytes long, and one more byte must be refused. Zero-filled bytes will do, because the
  // builder does not parse the image.
  EXPECT_TRUE(BuildPeimFile(kName, Bytes(kMaxSize - 64)));
  auto too_big = BuildPeimFile(kName, Bytes(kMaxSize - 63));
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error.find("3-byte Size"), std::string::npos) << too_big.error;
}

TEST(PlacementAddress, PutsTheTeHeaderAtItsRunAddress) {
  // 36 is 0x24, and 0xFFF80000 - 0x24 is 0xFFF7FFDC. The next two lines test the edge: address 0
  // is still a valid place, one below it is not.
  EXPECT_EQ(PlacementAddress(0xFFF80000, 36), 0xFFF7FFDCu);
  EXPECT_EQ(PlacementAddress(36, 36), 0u);
  EXPECT_EQ(PlacementAddress(35, 36), std::nullopt);
}

TEST(ParseFile, ReadsBackTheBuiltFile) {
  auto info = ParseFile(BuiltTiny());
  ASSERT_TRUE(info) << info.error;
  const FileInfo& i = *info.value;
  EXPECT_EQ(i.name, kName);
  EXPECT_EQ(i.type, kFileTypePeim);
  EXPECT_TRUE(i.header_checksum.ok() && i.file_checksum.ok());
  // Three sections also shows that no RAW filler was added, since this name already brings the TE
  // header to offset 64.
  ASSERT_EQ(i.sections.size(), 3u);
  EXPECT_EQ(i.sections[0].type, kSectionPeiDepex);
  EXPECT_EQ(i.sections[0].offset, 24u);
  // The size leaves out the two padding bytes, yet the next section is found at 32, so this covers
  // the walk's rounding as well.
  EXPECT_EQ(i.sections[0].size, 6u);
  EXPECT_EQ(i.sections[1].type, kSectionUserInterface);
  EXPECT_EQ(i.sections[1].offset, 32u);
  EXPECT_EQ(i.sections[2].type, kSectionTe);
  EXPECT_EQ(i.sections[2].offset, 60u);
  EXPECT_EQ(i.depex, "TRUE END");
  EXPECT_EQ(i.te_offset, 64u);
  ASSERT_TRUE(i.te) << i.te_error;
  // The address given to the conversion has to come back out of the TE header.
  EXPECT_EQ(i.te->XipAddress(), uint64_t(MKTE_TEST_ADDRESS));
  EXPECT_TRUE(i.Sound()) << i.Faults();
}

// One way to damage a good file, with the outcome it must lead to. A case fills in refusal or
// fault, or leaves both empty when the file should stay sound; the test looks at refusal first.
struct Damage {
  const char* name;
  std::function<void(Bytes&)> apply;
  // Either ParseFile refuses the file with this text, or reads it and
  // reports this fault; empty: the file is still sound.
  const char* refusal;
  const char* fault;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, IsRefusedOrReportedNamingTheFault) {
  // Each case damages its own copy, so the cases do not affect one another.
  Bytes f = BuiltTiny();
  ASSERT_FALSE(f.empty());
  GetParam().apply(f);
  auto info = ParseFile(f);
  // Tests the first character, so an empty string means that no refusal is expected.
  if (*GetParam().refusal) {
    ASSERT_FALSE(info) << "accepted";
    EXPECT_NE(info.error.find(GetParam().refusal), std::string::npos) << info.error;
    return;
  }
  ASSERT_TRUE(info) << info.error;
  // Searches for the fault as part of the text, because one damage can cause several faults. A
  // PEIM whose type byte changes, for instance, fails its header checksum whatever else is
  // reported.
  if (*GetParam().fault)
    EXPECT_NE(info.value->Faults().find(GetParam().fault), std::string::npos)
        << info.value->Faults();
  else
    EXPECT_TRUE(info.value->Sound()) << info.value->Faults();
}

// Cases that leave the checksums stale expect a checksum fault or a structural refusal, which
// ParseFile returns in place of any checksum verdict. Cases that call Reseal do so to leave the
// fault they name as the one that remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile,
    ::testing::Values(
        Damage{"HeaderByte", [](Bytes& f) { f[18] = 0x07; }, "", "header checksum 0x"},
        Damage{"TeByte", [](Bytes& f) { f[100] ^= 1; }, "", "file checksum 0x"},
        Damage{"DepexByte", [](Bytes& f) { f[28] = depex::kEnd; }, "", "file checksum"},
        // The state changes as a volume retires the file: no checksum covers it.
        Damage{"StateMarkedForUpdate", [](Bytes& f) { f[23] = 0xF0; }, "", ""},
        Damage{"ChecksumAttributeOffWithout0xAA",
               [](Bytes& f) {
                 f[19] = 0;
                 // Repairs the header checksum alone. Reseal would also write 0xAA into the file
                 // checksum byte and so remove the fault this case wants.
                 f[16] = HeaderChecksum(f);
               },
               "", "should be 0xAA"},
        Damage{"ChecksumAttributeOffWith0xAA",
               [](Bytes& f) {
                 f[19] = 0;
                 // With the attribute cleared, Reseal stores 0xAA as the file checksum, which is
                 // the value ParseFile then expects.
                 Reseal(f);
               },
               "", ""},
        Damage{"TeSignature",
               [](Bytes& f) {
                 // Offset 64 is the first byte of the TE header. The message names 0x3C, which is
                 // 60, where the section's own header starts.
                 f[64] = 'X';
                 Reseal(f);
               },
               "", "TE section at offset 0x3C: Signature"},
        Damage{"NoTeSection",
               [](Bytes& f) {
                 // Byte 63 is the type byte of the section that starts at 60. The file is still a
                 // PEIM, so having no TE section counts as a fault.
                 f[63] = 0x19;  // RAW
                 Reseal(f);
               },
               "", "no TE section"},
        Damage{"ShorterThanAHeader", [](Bytes& f) { f.resize(23); }, "too short", ""},
        Damage{"CutShort", [](Bytes& f) { f.pop_back(); }, "does not match", ""},
        Damage{"SizeBelowHeader", [](Bytes& f) { Set24(f, 20, 23); }, "does not match", ""},
        Damage{"LargeFile", [](Bytes& f) { f[19] |= kAttribLargeFile; }, "large file", ""},
        Damage{"SectionPastTheEnd", [](Bytes& f) { Set24(f, 60, Get24(f, 60) + 1); },
               "section at offset 0x3C: Size", ""},
        Damage{"SectionBelowItsHeader", [](Bytes& f) { Set24(f, 24, 3); },
               "section at offset 0x18: Size 0x3", ""},
        Damage{"ExtendedSection", [](Bytes& f) { Set24(f, 24, 0xFFFFFF); }, "extended-size", ""},
        Damage{"SectionHeaderCutOff",
               [](Bytes& f) {
                 f.resize(f.size() + 2);  // a 2-byte tail cannot hold a section header
                 // The size field has to grow with the file, or the length check would refuse it
                 // before the walk reaches the tail.
                 Set24(f, 20, uint32_t(f.size()));
               },
               "section header at offset", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a file by hand that has a single dependency section. Its checksums are stale and it has
// no TE section, but those are reported faults and not refusals, so the expression can still be
// examined.
TEST(ParseFile, ShowsDepexGuidOperandsAndReportsAnUnreadableDepex) {
  Bytes f = BuiltTiny();
  // A PUSH of a GUID, then END, in place of TRUE END.
  Bytes depex = {depex::kPush};
  depex.insert(depex.end(), kName.begin(), kName.end());
  depex.push_back(depex::kEnd);
  Bytes file(f.begin(), f.begin() + 24);
  file.insert(file.end(), {0, 0, 0, kSectionPeiDepex});
  // One PUSH, 16 GUID bytes and one END make 18, so the section is 22 bytes long and the file 46.
  Set24(file, 24, uint32_t(4 + depex.size()));
  file.insert(file.end(), depex.begin(), depex.end());
  Set24(file, 20, uint32_t(file.size()));
  auto info = ParseFile(file);
  ASSERT_TRUE(info) << info.error;
  EXPECT_EQ(info.value->depex, "PUSH 13A120D0-22B2-4779-9329-115D03329127 END");

  struct Case {
    // Offset of the byte to replace. The program starts at 28, after the file and section headers,
    // which is the 0x1C in the first message. Its END is at 28 + 1 + 16 = 45, the last byte, so
    // putting TRUE there makes the program run out.
    size_t at;
    uint8_t value;
    const char* fault;
  };
  for (const Case& c : {Case{28, 0x42, "PEI_DEPEX section at offset 0x18: unknown opcode 0x42 "
                                       "at offset 0x1C"},
                        Case{28 + 17, depex::kTrue, "no END before the end of the section"}}) {
    Bytes damaged = file;
    damaged[c.at] = c.value;
    info = ParseFile(damaged);
    ASSERT_TRUE(info) << info.error;
    // A program that fails to decode leaves no partial text behind.
    EXPECT_EQ(info.value->depex, "");
    EXPECT_NE(info.value->Faults().find(c.fault), std::string::npos) << info.value->Faults();
  }
}

// ---- The command ----

class MkteInScratchDirectory : public kiv::test::ScratchDirectory {
 protected:
  // Runs the real executable, so the tests below cover its option handling, printed text and exit
  // status.
  ToolRun Mkte(const std::string& args) const { return Run(std::string(MKTE_EXE) + " " + args); }
  ToolRun Convert(const std::string& address, const std::string& extra = "",
                  const std::string& input = MKTE_TINY_EFI) const {
    // The TE output path is fixed, so the tests know where to look for it; extra options go in
    // front of the input file.
    return Mkte("--address " + address + " -o " + Path("out.te") + " " + extra + " " + input);
  }
};

// The path is put in without quotes, so it must not contain spaces.
std::string FfsOptions(const std::string& path) {
  return "--ffs " + path + " --guid 13A120D0-22B2-4779-9329-115D03329127";
}

TEST_F(MkteInScratchDirectory, ConvertWritesTheFfsFileAndPrintsWhereToPlaceIt) {
  // A file whose TE header would land off a volume's 8-byte file grid is
  // refused (mkte_cli_test's FirmwareFileNoVolumeCanHold).
  ToolRun run = Convert("0xFFF80000", FfsOptions(Path("out.ffs")), MKTE_TINY_EFI);
  ASSERT_EQ(run.status, 0) << run.err;
  // The file has to start 64 bytes before the image: 0xFFF80000 - 0x40 is 0xFFF7FFC0.
  EXPECT_NE(run.out.find("place at:    0xFFF7FFC0 (the FFS file's flash address, so that the TE "
                         "image runs at 0xFFF80000)"),
            std::string::npos)
      << run.out;
  // Compares the two outputs of one run: the TE file must appear unchanged inside the FFS file.
  Bytes te = ReadAll(Path("out.te")), file = ReadAll(Path("out.ffs"));
  ASSERT_EQ(file.size(), te.size() + 64);
  EXPECT_TRUE(std::equal(te.begin(), te.end(), file.begin() + 64));
  EXPECT_TRUE(std::equal(kName.begin(), kName.end(), file.begin()));
}

TEST_F(MkteInScratchDirectory, InfoShowsFfsFieldsSectionsAndTheTeHeader) {
  ASSERT_EQ(Convert("0xFFF80000", FfsOptions(Path("out.ffs"))).status, 0);
  ToolRun run = Mkte("--info " + Path("out.ffs"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  Bytes te = ReadAll(Path("out.te"));
  char te_section[64];
  // The size column depends on the test module, so it is worked out here: the image plus its
  // 4-byte section header. The spacing must match FormatFileSummary's columns.
  std::snprintf(te_section, sizeof te_section, "  TE              0x0000003C  0x%08zX\n", te.size() + 4);
  for (std::string expected :
       {std::string(": FFS file, ") + std::to_string(te.size() + 64) + " bytes\n",
        std::string("  Name                 13A120D0-22B2-4779-9329-115D03329127\n"),
        std::string("  Type                 0x06 PEIM\n"),
        std::string("  State                0xF8 (HEADER_CONSTRUCTION HEADER_VALID DATA_VALID)\n"),
        std::string("  Header checksum      0x"), std::string("  File checksum        0x"),
        std::string("  PEI_DEPEX       0x00000018  0x00000006\n"), std::string(te_section),
        std::string("  Dependencies         TRUE END\n"),
        std::string("  USER_INTERFACE  0x00000020  0x0000001C\n"),
        std::string("  TE header at         offset 0x40\n"),
        std::string("  Place the file at    0xFFF7FFC0 (the TE image then runs at 0xFFF80000)\n"),
        std::string("  Machine              0x14C\n")})
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\nin\n" << run.out;
  // A checksum that does not match would print BAD, so this covers both checksum lines, whose
  // values are not spelled out above.
  EXPECT_EQ(run.out.find("BAD"), std::string::npos) << run.out;
}

TEST_F(MkteInScratchDirectory, InfoReportsADamagedChecksumAndFails) {
  struct Case {
    size_t offset;
    const char* shown;
    const char* complaint;
  };
  // Byte 18 is the file type, covered by the header checksum. Byte 200 lies past the header and
  // belongs to the data, so it upsets the file checksum.
  for (const Case& c : {Case{18, "  Header checksum      0x", "header checksum 0x"},
                        Case{200, "  File checksum        0x", "file checksum 0x"}}) {
    SCOPED_TRACE(c.complaint);
    Bytes file = BuiltTiny();
    // Flipping one bit always changes an 8-bit sum, so the damage cannot cancel out.
    file[c.offset] ^= 0x01;
    Write("damaged.ffs", file);
    ToolRun run = Mkte("--info " + Path("damaged.ffs"));
    EXPECT_EQ(run.status, 1);
    size_t line = run.out.find(c.shown);
    ASSERT_NE(line, std::string::npos) << run.out;
    // The search starts at the line found above, so a BAD printed before that line does not count.
    EXPECT_NE(run.out.find("(BAD: should be 0x", line), std::string::npos) << run.out;
    // The fault must also reach the error stream with the file's name, besides showing in the
    // listing.
    EXPECT_NE(run.err.find(std::string("damaged.ffs: ") + c.complaint), std::string::npos)
        << run.err;
  }
}

// Status 2 marks a command line that makes no sense, status 1 a valid request that fails while
// being carried out.
TEST_F(MkteInScratchDirectory, RefusesBadFfsRequestsAndLeavesNoOutput) {
  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  const std::string ffs = Path("out.ffs");
  // The first GUID is one digit short and the second has a plus sign where a hyphen belongs. The
  // last case is well formed but names a directory that does not exist.
  for (const Case& c : {
           Case{"--ffs " + ffs + " --guid 13A120D0-22B2-4779-9329-115D0332912", 2, "not a GUID"},
           Case{"--ffs " + ffs + " --guid 13A120D0+22B2-4779-9329-115D03329127", 2, "not a GUID"},
           Case{"--ffs " + ffs, 2, "--ffs and --guid go together"},
           Case{"--guid 13A120D0-22B2-4779-9329-115D03329127", 2, "--ffs and --guid go together"},
           Case{FfsOptions(Path("out.te")), 2, "--ffs and -o both name"},
           Case{FfsOptions(Path("no/such/dir.ffs")), 1, "cannot create a file there"},
       }) {
    SCOPED_TRACE(c.args);
    ToolRun run = Convert("0xFFF80000", c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The TE file must be missing even when the FFS path is what went wrong, so a failed run
    // leaves neither output.
    EXPECT_FALSE(fs::exists(Path("out.te")));
    EXPECT_FALSE(fs::exists(ffs));
  }
}

TEST_F(MkteInScratchDirectory, InfoRefusesAFileThatIsNeither) {
  // 40 bytes is more than a file header, so parsing gets as far as the size field. The byte 0x5A
  // has its lowest bit clear, so the attributes do not claim a large file, and the size mismatch
  // is what gets reported.
  Write("garbage.bin", Bytes(40, 0x5A));
  ToolRun run = Mkte("--info " + Path("garbage.bin"));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("garbage.bin: neither a TE image (no \"VZ\" signature at offset 0), "
                         "a firmware volume, nor an FFS file (Size 0x5A5A5A at offset 0x14 does "
                         "not match"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace ffsfile
