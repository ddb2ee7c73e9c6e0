// The peisim command line, run as a program on files a test writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "depex.h"
#include "ffs.h"
#include "guids.h"
#include "test_image.h"
#include "tool_test_support.h"
#include "store_image.h"
#include "version.h"
#include "volume.h"
#include "volume_build.h"

namespace kiv::peisim {
namespace {

using test::ExpectInOrder;
using test::ToolRun;

// peisim's stdout and stderr together, in `out`.
ToolRun RunCli(const std::string& args) {
  // The program path and the arguments are joined into one string with no quoting added, so a test
  // that needs an empty or spaced argument has to deal with that itself.
  return test::RunMerged(std::string(PEISIM_CLI) + " " + args);
}

// Fixture for runs that boot from a single TE image. Files go through Write, which gives back the
// path that the tests put on the command line.
class InScratchDirectory : public test::ScratchDirectory {
 protected:
  // Writes the guest image under the fixed name image.te and returns its path. With no argument
  // the guest library is unchanged; tests that need a fault or another entry point pass an altered
  // layout. A second call in the same test uses the same name, so take one path and reuse it.
  std::string WriteImage(const simulator::TeLayout& layout = {}) {
    return Write("image.te", simulator::BuildTe(layout));
  }
};

TEST_F(InScratchDirectory, DispatchReportsWhatTheModuleDid) {
  // The map gives one symbol, _Add at 0xfff80050. That is why the expected report below names
  // member 0 of the PPI, while member 1 at 0xfff80086 is printed as a bare address.
  const std::string map = Write("image.map",
                                " Preferred load address is 00000000fff7feb0\n"
                                " 0001:00000000       _Add       00000000fff80050     L.obj\n");
  ToolRun run = RunCli("--image " + WriteImage() + " --map " + map);
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string ppi = FormatGuid(guids::kVarServicePpi);
  const std::string store = FormatGuid(guids::kHobVariableStore);
  // Each fragment is looked for on its own, so this loop does not check their order. The first one
  // stops after the status and comma, which leaves the rest of that line free to change. The HOB
  // figures fit together: 1048 bytes asked are 24 bytes ahead of the store plus 1024 of store,
  // 0x00200038 + 0x18 gives the store's address 0x00200050, and Size 0x3f0 is 1024 less the
  // 16-byte store header.
  for (const std::string& line : {
           std::string("entry point: EFI_SUCCESS (0x00000000), "),
           "  " + ppi + "  flags 0x80000010  descriptor 0xfff80186  "
           "table 0xfff801a2\n"
           "    member 0: 0xfff80050 _Add\n"
           "    member 1: 0xfff80086\n"
           "HOBs created:\n"
           "  0x00200038  type 0x0004  length asked 1048, given 1048\n"
           "    name " + store + "\n"
           "    store at 0x00200050: Signature \"$VSS\" (0x53535624) Size 0x3f0 Format 0x5a "
           "State 0xfe Flags 0xfe Reserved 0x02 Crc32 0x00000000\n"
           "    first StartId 0x55aa\n",
           std::string("MM7: 0x00005000 (the services pointer passed)\n"),
       })
    EXPECT_NE(run.out.find(line), std::string::npos) << "missing:\n"
                                                     << line << "\nin:\n"
                                                     << run.out;
}

TEST_F(InScratchDirectory, FaultingEntryExitsNonzeroNamingTheFault) {
  simulator::TeLayout layout;
  // Makes the image's entry point the routine that writes into the image itself, so the fault
  // comes during dispatch, before any command could run.
  layout.entry_offset = simulator::kWriteImage;
  // The offset 0xbd is relative to section 1, which starts at 0xfff80050, so the symbol lies at
  // 0xfff8010d. The faulting instruction at 0xfff80112 is then reported as _WriteImage+0x5.
  const std::string map = Write("image.map",
                                " Preferred load address is 00000000fff7feb0\n"
                                " 0001:000000bd       _WriteImage 00000000fff8010d     L.obj\n");
  ToolRun run = RunCli("--image " + WriteImage(layout) + " --map " + map);
  EXPECT_EQ(run.status, 1);
  // The expected text runs over two lines in one string, so the line with the address and
  // instruction must directly follow the line that names the fault. The address written to,
  // 0xfff80050, is inside the image.
  EXPECT_NE(run.out.find("fault during dispatch of the entry point 0xfff8010d: write of 4 "
                         "bytes at 0xfff80050: image is read-only\n"
                         "  address 0xfff80050, instruction at 0xfff80112 (_WriteImage+0x5): "
                         "mov dword ptr [eax], 1\n"),
            std::string::npos)
      << run.out;
}

// A command whose service call faults names the call and the command that
// led there, besides the fault itself.
TEST_F(InScratchDirectory, FaultingServiceCallNamesTheCommand) {
  simulator::TeLayout layout;
  // The PPI table holds absolute addresses, so the routine's offset is first turned into the
  // address it has in the linked image, 0xfff8010d.
  const uint32_t target = simulator::At(simulator::kWriteImage);
  // Stores the address least significant byte first, as the 32-bit guest reads it: 0d 01 f8 ff.
  // Members are 4 bytes each, so offset 4 in the table is where member 1 begins, and member 0
  // stays as it was.
  for (int i = 0; i < 4; ++i)  // the PPI's member 1, which `get` calls
    layout.code[simulator::kPpiTable + 4 + i] = uint8_t(target >> (8 * i));
  const std::string map = Write("image.map",
                                " Preferred load address is 00000000fff7feb0\n"
                                " 0001:000000bd       _WriteImage 00000000fff8010d     L.obj\n");
  // Two commands are given on purpose: get faults, and list is there only so that the last check
  // can show it was not started. The entry point is left alone, since the module must install its
  // PPI before get has anything to call.
  ToolRun run = RunCli("--image " + WriteImage(layout) + " --map " + map +
                       " get Lang 11111111-2222-3333-4444-555555555555 list");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("> get Lang 11111111-2222-3333-4444-555555555555\n"
                         "fault during GetVariable (VAR_SERVICE_PPI member 1 at 0xfff8010d "
                         "_WriteImage) for 'get Lang 11111111-2222-3333-4444-555555555555': "
                         "write of 4 bytes at 0xfff80050: image is read-only\n"
                         "  address 0xfff80050, instruction at 0xfff80112 (_WriteImage+0x5): "
                         "mov dword ptr [eax], 1\n"),
            std::string::npos)
      << run.out;
  // Each command is echoed after "> " when it starts, so the missing echo shows that list was
  // never begun, not merely that it printed nothing.
  EXPECT_EQ(run.out.find("> list"), std::string::npos) << "no command runs after a fault";
}

// ---- Boots from volumes ----

constexpr uint32_t kBootBase = 0xFFF70000, kBootSize = 0x20000;
constexpr uint32_t kNvBase = 0xFFF00000, kNvSize = 0x10000;
// Load addresses of the PEIMs around the module, whose own image is at 0xfff80000. All three lie
// inside the boot volume, 0xFFF70000 to 0xFFF8FFFF, and rise in the order in which UsualPeims
// lists the files. An image is linked for its address, so moving one changes the addresses the
// tests expect.
constexpr uint32_t kConsoleTe = 0xFFF74000, kReporterTe = 0xFFF84000;
// PEISIM_MODULE_GUID is a string literal, which the expected messages below join to their text;
// this is the same name in binary form for building and finding files.
const Guid kModule = GuidOf(PEISIM_MODULE_GUID);
const Guid kConsole = GuidOf("22222222-0000-4000-8000-000000000001");
const Guid kReporter = GuidOf("22222222-0000-4000-8000-000000000002");
// No PEIM built here installs a PPI with this GUID, so a dependency on it can never hold.
const Guid kNobody = GuidOf("22222222-0000-4000-8000-0000000000FF");

// A PEIM file of the guest library, its image linked to run at te_address
// with the entry point at `entry`.
kiv::firmware::FileSpec PeimFile(const kiv::Guid& name, const std::string& ui,
                                 uint32_t te_address, uint32_t entry,
                                 std::vector<kiv::Guid> depends_on = {}) {
  // Each PEIM carries the same guest code; only the address it is linked for and the routine it
  // starts at differ. An entry offset therefore lands at the same distance into each image:
  // simulator::kConsoleHello is 0xfff741ee in Console and 0xfff801ee in an image linked for
  // 0xfff80000.
  simulator::TeLayout layout;
  layout.te_address = te_address;
  layout.entry_offset = entry;
  auto file = kiv::firmware::BuildPeimFile({name, ui, kiv::firmware::DepexAllOf(depends_on)},
                                           simulator::BuildTe(layout));
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. The function therefore goes on after a failure, and the check on `file`
  // below keeps it from reading bytes that are not there.
  EXPECT_TRUE(file) << file.error;
  kiv::firmware::FileSpec f;
  f.kind = kiv::firmware::FileSpec::Kind::kFfs;
  f.label = ui;
  f.ffs = file ? file->bytes : std::vector<uint8_t>{};
  return f;
}

// The module (the guest library's entry point, which installs a PPI), and
// a PEIM that prints on the console once that PPI is there, placed before
// it; a reporter PEIM after it reports an assertion and hits two
// breakpoints (its report's strings are the module's: the same library,
// linked at simulator::kTeAddress).
std::vector<kiv::firmware::FileSpec> UsualPeims() {
  // Console comes first although it waits for the module's PPI, so a dispatcher that looked at
  // each file only once would never run it. The other two name no dependency.
  return {PeimFile(kConsole, "Console", kConsoleTe, simulator::kConsoleHello,
                   {kiv::guids::kVarServicePpi}),
          PeimFile(kModule, "Module", simulator::kTeAddress, simulator::kEntry),
          PeimFile(kReporter, "Reporter", kReporterTe, simulator::kReportThenBreak)};
}

// Builds a volume of kBootSize bytes for the given base. The base passed here and the address
// after '@' on the command line have to agree, because the images inside are linked for fixed
// addresses. On failure it records a test failure and returns no bytes.
std::vector<uint8_t> BootVolume(std::vector<kiv::firmware::FileSpec> files,
                                uint32_t base = kBootBase) {
  kiv::firmware::VolumeSpec spec;
  spec.base = base;
  spec.size = kBootSize;
  spec.files = std::move(files);
  auto built = kiv::firmware::BuildVolume(spec);
  EXPECT_TRUE(built) << built.error;
  return built ? built->bytes : std::vector<uint8_t>{};
}

// An NV-data volume holding an empty store.
std::vector<uint8_t> NvVolume() {
  // An empty list of variables still gives a store with its header. If building it fails, the
  // volume below is built around no bytes, so the first failure recorded is the one to read.
  auto store = store::BuildStore({});
  EXPECT_TRUE(store) << store.error;
  kiv::firmware::VolumeSpec spec;
  spec.base = kNvBase;
  // The volume's header takes the first 0x48 bytes, which leaves the store area 0x10000 - 0x48 =
  // 0xffb8 bytes from 0xfff00048. The boot test expects both of these figures.
  spec.size = kNvSize;
  spec.file_system = kiv::firmware::kNvDataFileSystem;
  spec.nv_store = store ? store->bytes : std::vector<uint8_t>{};
  auto built = kiv::firmware::BuildVolume(spec);
  EXPECT_TRUE(built) << built.error;
  return built ? built->bytes : std::vector<uint8_t>{};
}

// The lines a platform's transcript compares: those not starting with '#'.
std::string Compared(const std::string& transcript) {
  // Walks the text line by line and keeps each newline with its line, so "# a\nhi\n" becomes
  // "hi\n". An empty line is kept.
  std::string out;
  for (size_t at = 0; at < transcript.size();) {
    size_t end = transcript.find('\n', at);
    // Turns the newline's position into the start of the next line. A last line with no newline
    // ends at the end of the text, so `end` is always beyond `at` and the loop finishes.
    end = end == std::string::npos ? transcript.size() : end + 1;
    if (transcript[at] != '#') out += transcript.substr(at, end - at);
    at = end;
  }
  return out;
}

// Fixture that has the usual boot volume and an NV volume written before each test, with volumes_
// holding the options that map both. Tests that need another boot volume write their own file and
// leave volumes_ unused.
class BootFromVolumes : public InScratchDirectory {
 protected:
  void SetUp() override {
    InScratchDirectory::SetUp();
    boot_ = Write("boot.fv", BootVolume(UsualPeims()));
    nv_ = Write("nv.fv", NvVolume());
    // The addresses are spelled out as text and must stay equal to kBootBase and kNvBase. A
    // volume's header holds no base, so the program learns from these options alone where each one
    // lies.
    volumes_ = "--fv " + boot_ + "@0xFFF70000 --fv " + nv_ + "@0xFFF00000";
  }
  std::string boot_, nv_, volumes_;
};

// The module runs in the first walk; the console PEIM, before it in the
// volume, only in the next, once the module's PPI is installed.
TEST_F(BootFromVolumes, DispatchesEachPeimInVolumeOrderOnceItsDependencyHolds) {
  ToolRun run = RunCli(volumes_);
  EXPECT_EQ(run.status, 0) << run.out;
  // Reporter names no dependency and lies after the module, yet it is expected after Console. This
  // order holds only if the search starts again from the front of the volume once the module has
  // installed its PPI, instead of first finishing the walk. Strings that start with " stack bytes"
  // tie a PEIM's console output to the line that ends its run, without fixing the stack figure.
  ExpectInOrder(run.out,
                {"volume: " + boot_ + ", 0x20000 bytes at 0xfff70000, firmware files: 3 PEIMs\n",
                 "volume: " + nv_ +
                     ", 0x10000 bytes at 0xfff00000, NV data: the variable store "
                     "area from 0xfff00048, 0xffb8 bytes\n",
                 "flash: the variable store area of " + nv_ +
                     ", 0xffb8 bytes at 0xfff00048, answered for area type 11\n",
                 "PEIM " PEISIM_MODULE_GUID " Module: TE image at 0xfff80000, entry point "
                 "0xfff80138\n  returned EFI_SUCCESS (0x00000000), ",
                 "PEIM 22222222-0000-4000-8000-000000000001 Console: TE image at 0xfff74000, "
                 "entry point 0xfff741ee\n  returned EFI_SUCCESS (0x00000000), ",
                 " stack bytes\nhi\n",
                 "PEIM 22222222-0000-4000-8000-000000000002 Reporter: TE image at 0xfff84000, ",
                 " stack bytes\nassert: m.c(42): x\nbreakpoint (int3) after the report\n"
                 "breakpoint (int3) with no report before it\n",
                 "PPIs installed:\n  " + FormatGuid(guids::kVarServicePpi) +
                     "  flags 0x80000010  descriptor 0xfff80186  table 0xfff801a2\n",
                 "MM7: 0x00005000 (the services pointer passed)\n"});
}

// What a platform's console shows of the same boot, and its end report.
TEST_F(BootFromVolumes, TranscriptIsTheConsoleThenTheEndReport) {
  ToolRun run = RunCli(volumes_ + " --transcript");
  EXPECT_EQ(run.status, 0) << run.out;
  // The uncommented part of the transcript is compared as a whole, so one more or one fewer line
  // there fails the test. The breakpoints leave the status at 0.
  std::string expected =
      "hi\nassert: m.c(42): x\nbreakpoint (int3) after the report\n"
      "breakpoint (int3) with no report before it\nhob-store: 1024 bytes\n";
  // The guest library's store header and first StartId, the rest as the
  // platform left it.
  const std::string header = "24 56 53 53 f0 03 00 00 5a fe fe 02 00 00 00 00";
  // One row of the dump as text: "a5" and fifteen times " a5", which makes 16 bytes in 47
  // characters.
  std::string fill = "a5";
  for (int i = 1; i < 16; ++i) fill += " a5";
  // Builds 64 rows of 16 bytes. Row 0 is the store header, in which f0 03 00 00 is Size 0x3f0 in
  // little-endian order. Row 16 starts with the StartId 0x55aa, stored as aa 55: substr(5) drops
  // the first "a5 a5" of the fill so that the two bytes take its place and the row keeps its
  // length.
  for (uint32_t at = 0; at < 1024; at += 16)
    expected += Format("hob-store %04x: ", at) +
                (at == 0    ? header
                 : at == 16 ? "aa 55" + fill.substr(5)
                            : fill) +
                "\n";
  expected += "reports: 1 assertions, 2 breakpoints\nreport 1 x m.c(42): x\n";
  EXPECT_EQ(Compared(run.out), expected) << run.out;
  // Compared drops the lines that start with '#', so they are checked here. The middle string
  // holds "hi" between Console's two '#' lines, which shows that console output appears where it
  // happened and is not gathered at the end.
  ExpectInOrder(run.out, {"# peisim: boot mode 0, flash-area query answers\n",
                          "# PEIM 22222222-0000-4000-8000-000000000001 Console: TE image at "
                          "0xfff74000, entry point 0xfff741ee\nhi\n"
                          "# PEIM 22222222-0000-4000-8000-000000000001 Console: returned "
                          "EFI_SUCCESS\n",
                          "# peisim: boot succeeded\n"});
}

// The same boot from a flash image that ends at 4 GiB, the volumes where
// they were, the gaps erased.
TEST_F(BootFromVolumes, RomBootsAsItsVolumesDo) {
  // The image is 0x100000 bytes and ends at 4 GiB, so it starts at 0xFFF00000. The NV volume is
  // then at offset 0 and the boot volume at 0xFFF70000 - 0xFFF00000 = 0x70000, the offset expected
  // below.
  const auto rom = kiv::firmware::BuildRom(
      0x100000, {{"nv", kNvBase, NvVolume()}, {"boot", kBootBase, BootVolume(UsualPeims())}});
  ASSERT_TRUE(rom) << rom.error;
  const std::string path = Write("rom.bin", *rom);
  ToolRun from_rom = RunCli("--rom " + path + " --transcript");
  ToolRun from_volumes = RunCli(volumes_ + " --transcript");
  EXPECT_EQ(from_rom.status, 0) << from_rom.out;
  // Only the uncommented lines must match. The '#' lines name the files the volumes came from, and
  // those differ between the two runs.
  EXPECT_EQ(Compared(from_rom.out), Compared(from_volumes.out)) << from_rom.out;
  EXPECT_NE(from_rom.out.find("# peisim: volume: " + path +
                              " at offset 0x70000, 0x20000 bytes at 0xfff70000"),
            std::string::npos)
      << from_rom.out;
}

// Port I/O stays the module's fault even where other PEIMs may print.
TEST_F(BootFromVolumes, ModuleWritingToTheConsoleFaults) {
  // The module's file starts at the very routine that Console uses to print, so the only
  // difference from a good boot is which PEIM does the port write. The expected address 0xfff801ee
  // is that routine inside the module's image.
  const std::string boot =
      Write("boot.fv", BootVolume({PeimFile(kModule, "Module", simulator::kTeAddress,
                                            simulator::kConsoleHello)}));
  ToolRun run = RunCli("--fv " + boot + "@0xFFF70000");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("fault during dispatch of " PEISIM_MODULE_GUID
                         " Module at 0xfff801ee: port I/O: out of 1 byte at port 0x0402\n"),
            std::string::npos)
      << run.out;
}

// A module whose image lies 16 bytes from where it was linked to run is
// refused, and the PEIM that waits for its PPI never runs.
TEST_F(BootFromVolumes, ImageThatWouldNotRunWhereItLiesIsRefused) {
  std::vector<uint8_t> volume = BootVolume(UsualPeims());
  auto read = kiv::firmware::ReadVolume(volume);
  ASSERT_TRUE(read) << read.error;
  for (const kiv::firmware::FileEntry& f : read->files) {
    // Only the module's file is altered; Console and Reporter stay valid, so the refusal and
    // Console's unmet dependency both stem from this one change.
    if (f.info.name != kModule) continue;
    // The position is built from the file's offset in the volume, the TE image's offset in the
    // file, and 16 bytes into the TE header.
    const size_t image_base = f.offset + *f.info.te_offset + 16;  // the TE header's ImageBase
    // The field is little-endian, so its first byte is the lowest: 0xb0 becomes 0xc0 with no
    // carry, and 0xfff7feb0 becomes 0xfff7fec0. Only the recorded base changes, not the place
    // where the image lies, hence the 16-byte difference in the refusal.
    volume[image_base] += 0x10;
    // Has to come after the edit and covers this file's bytes alone. The altered file should be
    // refused for its image base, not for a checksum that no longer fits its contents.
    kiv::firmware::Reseal(std::span(volume).subspan(f.offset, f.info.size));
  }
  const std::string boot = Write("misplaced.fv", volume);
  const std::string refusal =
      "refused: its TE image lies at 0xfff80000, so its image base would be 0xfff7feb0, but it "
      "was linked for image base 0xfff7fec0 (TE header at 0xfff80010)\n";
  ToolRun transcript = RunCli("--fv " + boot + "@0xFFF70000 --transcript");
  EXPECT_EQ(transcript.status, 1);
  // With the module refused there is no PPI for Console and no store to dump, so the transcript
  // carries "hob-store: none" and still runs to its end report.
  ExpectInOrder(transcript.out,
                {"# PEIM " PEISIM_MODULE_GUID " Module: " + refusal,
                 "# PEIM 22222222-0000-4000-8000-000000000001 Console: not dispatched: its "
                 "dependency expression never held\n",
                 "hob-store: none\n", "# peisim: boot failed\n"});
  // The same boot without --transcript gives the refusal as an error that starts with "peisim: "
  // instead of as a '#' line.
  ToolRun run = RunCli("--fv " + boot + "@0xFFF70000");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("peisim: the module " PEISIM_MODULE_GUID " did not run: " + refusal),
            std::string::npos)
      << run.out;
}

TEST_F(BootFromVolumes, DependencyThatNeverHoldsFailsTheTranscriptsBoot) {
  // Here Console follows the module, so it takes the address that Reporter has in the usual
  // volume. The module itself runs normally; the waiting PEIM alone makes the boot fail.
  const std::string boot = Write(
      "boot.fv",
      BootVolume(
          {PeimFile(kModule, "Module", simulator::kTeAddress, simulator::kEntry),
           PeimFile(kConsole, "Console", kReporterTe, simulator::kConsoleHello, {kNobody})}));
  ToolRun run = RunCli("--fv " + boot + "@0xFFF70000 --transcript");
  EXPECT_EQ(run.status, 1);
  ExpectInOrder(run.out, {"# PEIM 22222222-0000-4000-8000-000000000001 Console: not "
                          "dispatched: its dependency expression never held\n",
                          "reports: 0 assertions, 0 breakpoints\n", "# peisim: boot failed\n"});
  // The failed status alone would not show that Console stayed idle, so its output is checked to
  // be absent as well.
  EXPECT_EQ(run.out.find("hi\n"), std::string::npos) << run.out;
}

// ---- Commands ----

// GetVariable (member 1) made to report an assertion and break twice.
TEST_F(InScratchDirectory, EachReportIsFollowedByItsBreakpoint) {
  simulator::TeLayout layout;
  // The same change to the table as in FaultingServiceCallNamesTheCommand, but with a routine that
  // returns: get completes with status 0, and the assertion and breakpoints are shown as output of
  // the call.
  const uint32_t target = simulator::At(simulator::kReportThenBreak);
  for (int i = 0; i < 4; ++i)
    layout.code[simulator::kPpiTable + 4 + i] = uint8_t(target >> (8 * i));
  ToolRun run = RunCli("--image " + WriteImage(layout) +
                       " get Lang 11111111-2222-3333-4444-555555555555 --size 8");
  EXPECT_EQ(run.status, 0) << run.out;
  ExpectInOrder(run.out, {"> get Lang 11111111-2222-3333-4444-555555555555 --size 8\n"
                          "  GetVariable: EFI_SUCCESS (0x00000000), ",
                          " stack bytes\nassert: m.c(42): x\nbreakpoint (int3) after the "
                          "report\nbreakpoint (int3) with no report before it\n"});
}

TEST_F(InScratchDirectory, DumpToStandardOutputWritesTheBytesThere) {
  // Uses Run and not RunCli, because the standard output must hold the store's bytes and nothing
  // else, while messages go to the standard error.
  ToolRun run = Run(std::string(PEISIM_CLI) + " --image " + WriteImage() + " dump --out -");
  ASSERT_EQ(run.status, 0) << run.err;
  // An exact size shows that no text was mixed into the dump: 1024 is the 16-byte header plus Size
  // 0x3f0. It stops the test on a mismatch, so a wrong dump is not examined further.
  ASSERT_EQ(run.out.size(), 1024u);
  EXPECT_EQ(run.out.substr(0, 4), "$VSS");
  EXPECT_NE(run.err.find("  wrote 1024 bytes to the standard output\n"), std::string::npos)
      << run.err;
}

TEST(Cli, VersionIsTheProjects) {
  ToolRun run = RunCli("--version");
  EXPECT_EQ(run.status, 0);
  // The whole merged output is compared, so a stray warning on either stream would fail this too.
  EXPECT_EQ(run.out, std::string("peisim ") + ProjectVersion() + " (VariablePei tools)\n");
}

// Runs the program once for each row of the table below, all in one scratch directory. The inputs
// are shared between rows, so a row that wrongly wrote over one of them could also make later rows
// fail.
TEST_F(InScratchDirectory, BadInputGivesOneLineAndExitsNonzero) {
  const std::string not_te = Write("not.te", "MZ this is no TE image at all, not even close");
  const std::string image = WriteImage();
  auto te = simulator::BuildTe();
  // The first 100 bytes of a good image: it begins as a TE image should and fails only because the
  // rest is gone, unlike not.te, which is wrong from its first bytes.
  const std::string cut_te = Write("cut.te", std::string(te.begin(), te.begin() + 100));
  // 64 bytes of 'x', which is 0x78, so any 32-bit field reads as 0x78787878; that is the Size
  // quoted in the refusal. Rows that add --allow-bad-flash get past this check to reach the later
  // ones. One of them places the 64 bytes at 0xFFFFFFF0, where only 16 are left below 4 GiB.
  const std::string junk = Write("junk.bin", std::string(64, 'x'));
  const std::string empty = Write("empty.bin", "");
  const std::string d = dir.string();
  const std::string guid = " 11111111-2222-3333-4444-555555555555";
  // Maps of other builds: another load address, another entry point.
  const std::string other_base =
      Write("other.map",
            " Preferred load address is 00000000fff6feb0\n"
            " 0001:00000000       _Add       00000000fff70050     L.obj\n");
  // The load address is right here, so this map passes the check that other.map fails and reaches
  // the one on the entry point. Section 1 offset 0x10 is 0xfff80060, or RVA 0x1b0, while the
  // image's entry 0xfff80138 less 0xfff7feb0 is 0x288.
  const std::string other_entry =
      Write("entry.map",
            " Preferred load address is 00000000fff7feb0\n"
            " 0001:00000000       _Add       00000000fff80050     L.obj\n"
            " entry point at         0001:00000010\n");
  const std::string boot = Write("boot.fv", BootVolume(UsualPeims()));
  const std::string nv = Write("nv.fv", NvVolume());
  std::vector<uint8_t> damaged = BootVolume(UsualPeims());
  // Changed after the volume was built and not resealed, so the header no longer matches its
  // checksum.
  damaged[44] ^= 0x04;  // an attribute bit, under the header's checksum
  const std::string damaged_fv = Write("damaged.fv", damaged);
  const std::string no_module =
      Write("nomodule.fv",
            BootVolume({PeimFile(kConsole, "Console", kConsoleTe, simulator::kConsoleHello)}));
  // Starts with a space so that it can follow other options directly, as in the row that gives
  // both --image and --fv.
  const std::string at_boot = " --fv " + boot + "@0xFFF70000";
  // A second boot volume holding the module again, under the same name.
  const std::string again = Write(
      "again.fv",
      BootVolume({PeimFile(kModule, "Again", 0xFFFA4000, simulator::kEntry)}, 0xFFFA0000));
  // One byte more than the flash this platform maps, without writing it.
  const std::string huge = Write("huge.bin", "");
  std::filesystem::resize_file(huge, (16u << 20) + 1);
  // The link's target is relative, so it is resolved from the scratch directory and leads to the
  // image.te written above. It lets a row check that an input is recognised under a second name.
  std::filesystem::create_symlink("image.te", dir / "link.te");
  // A ROM of one volume with a second volume's header laid inside it.
  std::vector<uint8_t> overlapping = NvVolume();
  // The NV volume's 0x48 header bytes are repeated at offset 0x800. As a ROM, the 0x10000-byte
  // file starts at 0xffff0000, so the second header appears at 0xffff0800, within the first
  // volume's range. Source and target do not overlap, as std::copy needs here.
  std::copy(overlapping.begin(), overlapping.begin() + 0x48, overlapping.begin() + 0x800);
  const std::string overlap = Write("overlap.bin", overlapping);
  // Each row pairs the arguments with a piece of the message expected for them. A piece must fit
  // within one line, since it is also searched for in the last line alone. Where two things could
  // be wrong, the row fixes which is reported.
  const std::pair<std::string, std::string> cases[] = {
      {"", "give the image to run (--image FILE) or the volumes to boot from"},
      // A misspelt option, before or after the image.
      {"--bogus", "unknown option '--bogus' (peisim --help lists the options)"},
      {"--boot-mod 4 list", "unknown option '--boot-mod' (did you mean --boot-mode?)"},
      {"--image " + image + " --boot-mod=4 list",
       "unknown option '--boot-mod' (did you mean --boot-mode?)"},
      // Files bounded by the flash there is, before they are read.
      {"--rom " + huge,
       "--rom: " + huge + ": 16777217 bytes, above the 16777216-byte limit (all the flash this "
       "platform maps)"},
      {"--image " + image + " --flash " + huge,
       "--flash: " + huge + ": 16777217 bytes, above the 16777216-byte limit"},
      {"--fv " + huge + "@0xFFF00000", "--fv: " + huge + ": 16777217 bytes, above the"},
      // A dump over a file the boot reads, under any name.
      {"--image " + image + " dump --out " + image,
       "dump --out " + image + ": is also an input of this command, which writing it would "
       "destroy: write the output elsewhere"},
      {"--image " + image + " dump --out " + Path("link.te"),
       "dump --out " + Path("link.te") + ": is the input " + image + " of this command"},
      {at_boot + " --fv " + nv + "@0xFFF00000 list dump --out " + nv,
       "dump --out " + nv + ": is also an input of this command"},
      // Volumes laid one over the other, as the QEMU platform refuses them.
      {"--rom " + overlap + " list",
       "volume at 0xffff0800: it begins inside the volume at 0xffff0000, which runs to "
       "0xffffffff: the two overlap"},
      // A boot that refuses a PEIM runs no command.
      {at_boot + " --fv " + again + "@0xFFFA0000 list",
       "PEIM " PEISIM_MODULE_GUID " Again was refused: the module's image is placed already"},
      {"--image " + (dir / "missing.te").string(), "missing.te: cannot open: No such file"},
      {"--image " + d, d + ": not a regular file (a directory)"},
      {"--image /dev/zero", "/dev/zero: not a regular file (a character device)"},
      {"--image " + not_te, "not a TE image"},
      {"--image " + cut_te, "cut.te: not a TE image: "},
      {"--image " + image + " --map " + not_te, "no 'Preferred load address' line"},
      {"--image " + image + " --map /dev/zero", "/dev/zero: not a regular file"},
      {"--image " + image + " --map " + other_base,
       "other.map: its load address 0xfff6feb0 is not the image's ImageBase 0xfff7feb0: a map of "
       "another build, or of the image before it was rebased"},
      {"--image " + image + " --map " + other_entry,
       "entry.map: its entry point 0001:00000010 is not the image's (RVA 0x288)"},
      {"--image " + image + " --flash " + (dir / "none.bin").string(),
       "--flash: " + (dir / "none.bin").string() + ": cannot open: No such file or directory"},
      {"--image " + image + " --flash " + d, "--flash: " + d + ": not a regular file"},
      {"--image " + image + " --flash /dev/zero", "--flash: /dev/zero: not a regular file"},
      {"--image " + image + " --flash " + empty, "empty.bin: the flash file is empty"},
      {"--image " + image + " --flash " + junk,
       "junk.bin: not acceptable as the flash store: 16 + Size 0x78787878 does not fit in the "
       "64-byte area"},
      {"--image " + image + " --flash " + junk + " --allow-bad-flash --flash-base 0xFFFFFFF0",
       "--flash-base: 0xFFFFFFF0: the 64-byte area does not fit below 4 GiB"},
      {"--image " + image + " --flash " + junk + " --allow-bad-flash --area-type 12",
       "--area-type: 12 is not an area type the module asks for (11 or 14)"},
      {"--image " + image + " --flash-base 0xFFF00000", "--flash-base needs --flash"},
      {"--image " + image + " --boot-mode 0x100000000",
       "--boot-mode: '0x100000000' is out of range"},
      {"--image " + image + " --agent-status EFI_MAYBE",
       "--agent-status: 'EFI_MAYBE' is not a status"},
      {"--image " + image + " --flash-query maybe", "--flash-query: maybe not in {ok,fail}"},
      {"--image " + image + " --transcript", "--image excludes --transcript"},
      {"--image " + image + at_boot, "--image excludes --fv"},
      {"--image " + image + " frob",
       "unknown command 'frob' (commands: get NAME GUID [--size N], "},
      {"--image " + image + " list --flash x",
       "'--flash' is not an option of list (usage: list), and peisim's own options come before "
       "the commands"},
      {"--image " + image + " get Lang" + guid + " --sise 8",
       "'--sise' is not an option of get (usage: get NAME GUID [--size N])"},
      {"--image " + image + " get Lang", "get: missing GUID (usage: get NAME GUID [--size N])"},
      {"--image " + image + " get Lang" + guid + " --size", "get: --size needs N"},
      {"--image " + image + " get Lang" + guid + " --size 0x100001",
       "get: --size: '0x100001' is out of range"},
      {"--image " + image + " get Lang" + guid + " --size 8 --size 9",
       "get: --size is given twice"},
      {"--image " + image + " next Lang", "next: missing GUID (usage: next NAME GUID [--size N])"},
      {"--image " + image + " set Lang" + guid + " 7", "set: missing DATA"},
      {"--image " + image + " get Lang 1111-2222", "get: '1111-2222' is not a GUID"},
      {"--image " + image + " set Lang" + guid + " 0x1FFFFFFFF 0x00",
       "set: ATTRS: '0x1FFFFFFFF' is out of range (at most 0xFFFFFFFF)"},
      {"--image " + image + " set Lang" + guid + " 7 0x0g", "set: DATA '0x0g': '0g' is not a hex"},
      {"--image " + image + " set Lang" + guid + " 7 fra", "set: DATA 'fra' is not data"},
      {"--image " + image + " dump --out", "dump: --out needs FILE"},
      {"--image " + image + " dump --out " + d, "dump --out " + d + ": cannot write"},
      {"--fv " + boot, "--fv: '" + boot + "' is not FILE@ADDR (a volume's header holds no base)"},
      {"--fv " + boot + "@0x1FFFFFFFF", "'0x1FFFFFFFF' is out of range"},
      {"--fv " + d + "@0xFFF70000", "--fv: " + d + ": not a regular file (a directory)"},
      {"--fv /dev/zero@0xFFF70000", "--fv: /dev/zero: not a regular file"},
      {"--fv " + boot + "@0xFFFF0000",
       "--fv: " + boot + ": 131072 bytes do not fit in the 65536 bytes from 0xffff0000 to 4 GiB"},
      {"--fv " + junk + "@0xFFF70000", junk + ": not a firmware volume: "},
      {"--fv " + damaged_fv + "@0xFFF70000", damaged_fv + ": volume header checksum "},
      {"--fv " + no_module + "@0xFFF70000", "the volumes hold no PEIM named " PEISIM_MODULE_GUID
                                            ", the module (--module names another)"},
      {at_boot + " --fv " + nv + "@0xFFF00000 --fv " + nv + "@0xFFF10000",
       nv + ": a second NV-data volume (the first is " + nv + ")"},
      {at_boot + " --fv " + boot + "@0xFFF80000", "shares pages with"},
      {"--fv " + boot + "@0x00200000",
       boot + ": at 0x00200000 it would lie in the simulator's memory"},
      {at_boot + " --module 1111", "--module: '1111' is not a GUID"},
      {at_boot + " --transcript list", "--transcript prints the boot alone: give no commands"},
      {at_boot + " --flash " + junk, "--flash and --flash-base go with --image"},
      {at_boot + " --map " + other_base,
       "other.map: its load address 0xfff6feb0 is not the image's"},
      {"--rom /dev/zero", "--rom: /dev/zero: not a regular file"},
      {"--rom " + junk, junk + ": no firmware volume in the flash image"},
  };
  for (const auto& [args, message] : cases) {
    // Puts the arguments into each failure message of this pass, since the checks themselves do
    // not say which row they belong to.
    SCOPED_TRACE(args);
    ToolRun run = RunCli(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(message), std::string::npos) << run.out;
    // One line, after what the run printed before the command that failed.
    const size_t last = run.out.rfind('\n', run.out.size() - 2);
    // The search for `last` starts at size() - 2 to skip the newline that ends the output. For
    // "a\npeisim: x\n" it finds index 1, and the line starts at 2. With a single line nothing is
    // found and the line starts at 0. For output shorter than two characters the subtraction wraps
    // round, rfind searches the whole text, and the empty line that results fails the next check.
    const std::string line = run.out.substr(last == std::string::npos ? 0 : last + 1);
    // rfind with position 0 can match only at the very start, so this tests that the line begins
    // with the program's name.
    EXPECT_EQ(line.rfind("peisim: ", 0), 0u) << run.out;
    EXPECT_NE(line.find(message), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace kiv::peisim
