// The mkte commands as an integrator runs them: convert, ffs, volume, rom,
// link-base and info on what they make, and every bad input, a command line
// it cannot take among them, refused with one line that names the input and
// the fault, exit status 1 and no output file left.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "guid.h"
#include "te_image.h"
#include "tool_test_support.h"
#include "version.h"
#include "volume_build.h"

namespace {

using kiv::test::Bytes;
using kiv::test::ToolRun;

// The program under test and the firmware images come in as path macros set by the build, so the
// tests run the built tool itself and not its functions.
const std::string kMkte = MKTE_EXE;
const std::string kReloc = FIRMWARE_RELOC_EFI;
// This image has no relocations: it can run only with its TE header at 0xFFF80004, which is why
// the tests use it for refusals to move an image and for a header that misses the 8-byte grid.
const std::string kFixed = FIRMWARE_FIXED_EFI;
// The file name given to the firmware files that the tests wrap; the info test expects it back in
// this same upper-case spelling.
const std::string kNameText = "13A120D0-22B2-4779-9329-115D03329127";

// A code volume: the test module twice, rebased to two places, under a
// reset-vector file pinned to the top.
const char* const kCodeLayout = R"({
  "base": "0xFFF80000", "size": "0x20000",
  "files": [
    {"type": "peim", "pe32": "reloc.efi", "name": "6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B3",
     "ui": "RelocA"},
    {"type": "peim", "pe32": "reloc.efi", "name": "6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B4",
     "ui": "RelocB", "depex": ["CCEE425A-63DE-45AB-BA0F-E9D7AFC5DAC8"]},
    {"type": "raw", "file": "reset.bin", "top": true}
  ]})";

// Fills a scratch directory with the inputs that the tests share, so that a test names its files
// by bare relative names. Some inputs are made through the library and some by running the tool,
// so a fault in either can stop SetUp; gtest then skips the test body and reports the fatal
// failure.
class MkteRun : public kiv::test::ScratchDirectory {
 protected:
  void SetUp() override {
    // Comes first because Write and dir, used from here on, belong to the base fixture.
    ScratchDirectory::SetUp();
    Write("reloc.efi", kiv::test::ReadAll(kReloc));
    Write("fixed.efi", kiv::test::ReadAll(kFixed));
    Write("tiny.efi", kiv::test::ReadAll(FIRMWARE_TINY_EFI));
    // The /fixed image as a TE image where it runs, its header off a
    // volume's 8-byte file grid.
    auto fixed = kiv::firmware::ConvertPeToTe(kiv::test::ReadAll(kFixed), FIRMWARE_FIXED_ADDRESS);
    // The assertion also guards the dereference below: a refused conversion holds no TE bytes to
    // write.
    ASSERT_TRUE(fixed) << fixed.error;
    // With its header at 0xFFF80004 and 0x40 bytes of firmware file before it, the file would have
    // to start at 0xFFF7FFC4, which is 4 past an 8-byte boundary. The ffs command must refuse
    // that.
    Write("fixed.te", fixed->te);
    // Converted through the library, so that a test can use tiny.te without first running the
    // convert command. The address 0xFFF80000 is a multiple of 8, which lets the ffs command place
    // the wrapped file.
    auto tiny = kiv::firmware::ConvertPeToTe(kiv::test::ReadAll(FIRMWARE_TINY_EFI), 0xFFF80000);
    ASSERT_TRUE(tiny) << tiny.error;
    Write("tiny.te", tiny->te);
    // The 24 bytes left out are the firmware file header, so the wrapped file is exactly 0x1000
    // bytes. The refusals rest on this size: placed at 0xFFF80048, the file ends at 0xFFF81047,
    // and as a store its 0xFE8 bytes exceed the 0xFB8 that a 0x1000-byte volume has after its
    // 0x48-byte header.
    Write("reset.bin", Bytes(0x1000 - 24, 0x90));
    Write("code.json", kCodeLayout);
    // Comes after the images, reset.bin and code.json are written, because the layout names them.
    // The resulting code.fv is what the damage cases alter and what the ROM layouts place.
    ASSERT_EQ(Mkte("volume code.json -o code.fv").status, 0);
    // An empty store that fills its 4 KiB: "$VSS", Size 0xFF0, formatted,
    // healthy, Crc32 0 (not checksummed), then erased bytes.
    Bytes store(0x1000, 0xFF);
    // The size is little-endian and leaves out this 16-byte header: 0x10 + 0xFF0 = 0x1000, the
    // whole of store.bin.
    const uint8_t header[16] = {'$', 'V', 'S', 'S', 0xF0, 0x0F, 0, 0, 0x5A, 0xFE, 0xFE, 0x02, 0, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), store.begin());
    Write("store.bin", store);
    // The same store claiming 0x10000 bytes, more than a 64 KiB volume's
    // body holds, in such a volume.
    store[4] = 0x00, store[5] = 0x00, store[6] = 0x01;
    // Only the size that the store claims is wrong; the bytes handed over are still 0x1000 and
    // fit, so the volume must build. The fault is left for info to find, when it compares 16 +
    // 0x10000 with the 0x10000 - 0x48 = 65464 bytes of the body.
    kiv::firmware::VolumeSpec nv;
    nv.base = 0xFFF00000;
    nv.size = 0x10000;
    nv.file_system = kiv::firmware::kNvDataFileSystem;
    nv.nv_store = store;
    auto long_store = kiv::firmware::BuildVolume(nv);
    ASSERT_TRUE(long_store) << long_store.error;
    Write("long.fv", long_store->bytes);
    // The link's target is relative, so it resolves within the scratch directory. It gives
    // reloc.efi a second name, which a check comparing only path text would not recognise as the
    // input.
    std::filesystem::create_symlink("reloc.efi", dir / "link.efi");
  }
  // The arguments are joined to the program as one piece of text, so a space separates arguments
  // and a file name here must not contain one. An empty string runs the tool with no command at
  // all.
  ToolRun Mkte(const std::string& args) const { return Run(kMkte + " " + args); }
  // tiny.efi as tiny.te, to run at 0xFFF80000, wrapped as tiny.ffs.
  void MakeTinyFfs() const {
    // A failed assertion in this helper returns only from the helper, not from the calling test,
    // which then goes on and fails at its own checks.
    ToolRun run = Mkte("convert --address 0xFFF80000 tiny.efi -o tiny.te");
    ASSERT_EQ(run.status, 0) << run.err;
    run = Mkte("ffs --guid " + kNameText + " tiny.te -o tiny.ffs");
    ASSERT_EQ(run.status, 0) << run.err;
  }
};

TEST_F(MkteRun, ConvertWritesATeImageThatRunsAtTheAddress) {
  // The address cannot be chosen freely: ImageBase is the address less StrippedSize plus the
  // 40-byte TE header, here 0xFFF90010 - 0x198 + 0x28 = 0xFFF8FEA0, and for this image it must be
  // a multiple of 0x20. An address of 0xFFF80018 would give 0xFFF7FEA8 and be refused.
  ToolRun run = Mkte("convert --address 0xFFF90010 reloc.efi -o out.te");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("HIGHLOW applied"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(".reloc dropped (StrippedSize 0x198)"), std::string::npos) << run.out;
  // Reads the written file back, so the address is checked as the TE header records it and not
  // just as convert's summary tells it.
  ToolRun info = Mkte("info out.te");
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("  Runs in place at     0xFFF90010"), std::string::npos) << info.out;
  // The relocations were applied and then dropped, so the header must not point at a table that is
  // no longer there.
  EXPECT_NE(info.out.find("  Relocations          0x0, size 0x0"), std::string::npos) << info.out;
}

TEST_F(MkteRun, VolumeListsWhereEachFileWentAndInfoShowsEachPeimRunningThere) {
  ToolRun run = Mkte("volume code.json -o code.fv");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("mkte: code.json -> code.fv: 0x20000 bytes at 0xFFF80000, FFS2"),
            std::string::npos)
      << run.out;
  // The address is cut short on purpose: only its upper digits are checked here, while the
  // complaints expected further down fix the exact place, 0xB0 into the volume.
  EXPECT_NE(run.out.find("PEIM  files[0] (reloc.efi): TE header at 0xFFF80"), std::string::npos)
      << run.out;
  // A raw file has no TE image, so its row ends after the top-file note and gives no running
  // address.
  EXPECT_NE(run.out.find("RAW   files[2] (reset.bin): the volume top file"), std::string::npos)
      << run.out;

  // The top file ends the volume at 4 GiB, so `mkte info` knows its base.
  ToolRun info = Mkte("info code.fv");
  // The implied base is 4 GiB less the file's size: 0x100000000 - 0x20000 = 0xFFFE0000. The base
  // in the layout, 0xFFF80000, is not what info works from here.
  EXPECT_NE(info.out.find("code.fv: firmware volume, 131072 bytes at 0xFFFE0000 (its top file ends "
                          "it at 4 GiB)"),
            std::string::npos)
      << info.out;
  // Laid out for 0xFFF80000, the PEIMs do not run where they lie at the
  // base the top file implies, which is a fault of the volume; with --base
  // they do.
  EXPECT_NE(info.out.find("does NOT run where it lies"), std::string::npos) << info.out;
  // The volume is well formed, yet misplaced PEIMs count as faults, so info prints its whole
  // report and still exits with 1.
  EXPECT_EQ(info.status, 1);
  // The whole list is compared, so the two PEIMs must be named in file order and nothing else may
  // be complained of. For the first, 0xFFFE0000 + 0xB0 is where the image lies; it runs at
  // 0xFFF800B0, and taking off the same 0xB0 gives the base it was laid out for. It starts at 0x78
  // and not 0x48 because its TE header address must be 0x10 past a multiple of 0x20, with room for
  // a pad file before it.
  EXPECT_EQ(info.ErrLines(),
            (std::vector<std::string>{
                "mkte: code.fv: file at offset 0x78 (6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B3): its TE "
                "image lies at 0xFFFE00B0 but runs at 0xFFF800B0: the volume was laid out for "
                "0xFFF80000",
                "mkte: code.fv: file at offset 0x1548 (6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B4): its "
                "TE image lies at 0xFFFE1590 but runs at 0xFFF81590: the volume was laid out for "
                "0xFFF80000"}));
  // A given base takes precedence over the one implied by the top file, so the same bytes now pass
  // without a complaint.
  info = Mkte("info code.fv --base 0xFFF80000");
  ASSERT_EQ(info.status, 0) << info.err;
  size_t runs = 0;
  // The leading colon and the closing newline keep out the other verdicts, such as the one for an
  // unknown base, which goes on after these words. Stepping on by one past each hit makes the
  // search move forward and end.
  for (size_t at = 0; (at = info.out.find(": runs where it lies\n", at)) != std::string::npos; ++at)
    ++runs;
  // Two files carry a TE image; the pad files and the raw top file get no verdict.
  EXPECT_EQ(runs, 2u) << info.out;
  // Block map and size must agree: 0x20000 bytes in blocks of 0x1000 make 32. The dependency comes
  // from the second PEIM's depex list in the layout, and the pad entry from the gaps that the
  // builder had to fill.
  for (const char* part : {"  Header checksum      0x", "(valid)\n", "Block map            32 x 0x1000",
                           "Dependencies         PUSH CCEE425A-63DE-45AB-BA0F-E9D7AFC5DAC8 END",
                           ", the volume top file", "0xF0 FFS_PAD"})
    EXPECT_NE(info.out.find(part), std::string::npos) << part << "\nin\n" << info.out;
}

TEST_F(MkteRun, NvStoreVolumeNamesTheStoreAddressAndRomHoldsBothVolumes) {
  // The store starts right after the volume header, at 0xFFF00000 + 0x48, but the area answered
  // for it is the rest of the volume, 0x10000 - 0x48 = 0xFFB8 bytes, and not just the 4096 bytes
  // of store.bin.
  ToolRun run = Mkte("volume --nv-store store.bin --base 0xFFF00000 --size 0x10000 -o nv.fv");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("variable store at 0xFFF00048 (the volume's base 0xFFF00000 + its "
                         "0x48-byte header), 4096 bytes;\n  a flash-area service answers the "
                         "volume's body for it: Base 0xFFF00048, Length 0xFFB8\n"),
            std::string::npos)
      << run.out;
  // Covers both ways to name a volume: a built one, which needs its base given, and a layout,
  // which brings its own. A ROM of 0x100000 bytes starts at 0xFFF00000, so the volumes land at
  // offsets 0 and 0x80000.
  Write("rom.json", R"({"size": "0x100000", "volumes": [
      {"fv": "nv.fv", "base": "0xFFF00000"}, {"layout": "code.json"}]})");
  run = Mkte("rom rom.json -o rom.bin");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(kiv::test::ReadAll(Path("rom.bin")).size(), 0x100000u);
  // The ROM begins with a volume header, but that volume's length of 0x10000 is not the file's
  // 0x100000, so info goes on to search the whole file for volumes. No base is given: a flash
  // image is taken to end at 4 GiB.
  ToolRun info = Mkte("info rom.bin");
  ASSERT_EQ(info.status, 0) << info.err;
  for (const char* part :
       {"rom.bin: flash image, 1048576 bytes at 0xFFF00000 (a flash image ends at 4 GiB), 2 volumes",
        "volume at offset 0x0 (0xFFF00000):", "Variable store       at offset 0x48 (0xFFF00048): "
        "Signature \"$VSS\"", "volume at offset 0x80000 (0xFFF80000):"})
    EXPECT_NE(info.out.find(part), std::string::npos) << part << "\nin\n" << info.out;
  // The code volume lies at 0xFFF00000 + 0x80000, the base it was laid out for, so its PEIMs must
  // get the good verdict in the ROM although they failed it in code.fv on its own.
  EXPECT_EQ(info.out.find("does NOT run"), std::string::npos) << info.out;
}

// A volume laid out 8 bytes below its place in a ROM, as a boot that is to
// refuse a misplaced module needs: both faults built because marked, and
// `mkte info` fails on the ROM, naming each PEIM that does not run there.
TEST_F(MkteRun, MarkedMisplacementIsBuiltAndInfoRefusesIt) {
  std::string layout = kCodeLayout;
  const std::string base = "\"base\": \"0xFFF80000\"";
  // The text to replace must match the layout letter for letter; if it is not found, replace
  // throws std::out_of_range and the test fails here, before a wrong layout is built.
  layout.replace(layout.find(base), base.size(), "\"base\": \"0xFFF7FFF8\", \"misaligned\": true");
  Write("low.json", layout);
  ToolRun run = Mkte("volume low.json -o low.fv");
  ASSERT_EQ(run.status, 0) << run.err;
  // Two separate marks are involved: "misaligned" in the layout lets the volume be built for a
  // base off its block grid, and "misplaced" here lets the ROM hold it at a base where its PEIMs
  // do not run.
  Write("rom.json", R"({"size": "0x100000", "volumes": [
      {"fv": "low.fv", "base": "0xFFF80000", "misplaced": true}]})");
  run = Mkte("rom rom.json -o rom.bin");
  ASSERT_EQ(run.status, 0) << run.err;
  ToolRun info = Mkte("info rom.bin");
  EXPECT_EQ(info.status, 1);
  // Each image lies 8 bytes above where it runs: the first has its TE header at offset 0x98, so it
  // runs at 0xFFF7FFF8 + 0x98 = 0xFFF80090 but lies at 0xFFF80000 + 0x98 = 0xFFF80098. In a ROM
  // the volume's own offset comes before the file's.
  EXPECT_EQ(info.ErrLines(),
            (std::vector<std::string>{
                "mkte: rom.bin: volume at offset 0x80000: file at offset 0x60 "
                "(6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B3): its TE image lies at 0xFFF80098 but runs "
                "at 0xFFF80090: the volume was laid out for 0xFFF7FFF8",
                "mkte: rom.bin: volume at offset 0x80000: file at offset 0x1530 "
                "(6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B4): its TE image lies at 0xFFF81578 but runs "
                "at 0xFFF81570: the volume was laid out for 0xFFF7FFF8"}));
}

// A firmware file whose PE32 lies beside it is rebased to where it lands;
// with "pe32": null it lands where its TE image runs as built.
TEST_F(MkteRun, FirmwareFileWithoutItsPe32StaysWhereItsImageRuns) {
  // This address settles where the file goes when it may not move: the ffs command puts the TE
  // header 0x40 into the file, so the file belongs at 0xFFF90010 - 0x40 = 0xFFF8FFD0, which is on
  // the 8-byte grid.
  ASSERT_EQ(Mkte("convert --address 0xFFF90010 reloc.efi -o r.te").status, 0);
  ASSERT_EQ(Mkte("ffs --guid 6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B3 r.te -o r.ffs").status, 0);
  // The PE32 is found by its name beside r.ffs; the same image is already there as reloc.efi, and
  // this copy gives it the matching name. Both layouts see it, so what keeps the second from
  // rebasing is its null field and not a lack of the file.
  Write("r.efi", kiv::test::ReadAll(kReloc));
  Write("moved.json", R"({"base": "0xFFF80000", "size": "0x20000",
      "files": [{"type": "ffs", "file": "r.ffs"}]})");
  Write("kept.json", R"({"base": "0xFFF80000", "size": "0x20000",
      "files": [{"type": "ffs", "file": "r.ffs", "pe32": null}]})");
  ToolRun moved = Mkte("volume moved.json -o moved.fv");
  ASSERT_EQ(moved.status, 0) << moved.err;
  // The file moves down to the first place that suits it: the TE header lands 0xB0 into the
  // volume, so the file starts at 0x70, after a pad file from 0x48.
  EXPECT_NE(moved.out.find("(r.ffs): TE header at 0xFFF800B0, rebased there\n"), std::string::npos)
      << moved.out;
  ToolRun kept = Mkte("volume kept.json -o kept.fv");
  ASSERT_EQ(kept.status, 0) << kept.err;
  // The pad row proves that the gap is filled exactly: 0xFFF80048 + 0xFF88 = 0xFFF8FFD0, the start
  // of the next file.
  EXPECT_NE(kept.out.find("  0xFFF80048  0x0000FF88  pad\n"
                          "  0xFFF8FFD0  0x000014B0  PEIM  files[0] (r.ffs): TE header at "
                          "0xFFF90010, runs there as built\n"),
            std::string::npos)
      << kept.out;
}

// "-" writes the image to standard output, and the summary moves to stderr
// so that the bytes stay whole.
TEST_F(MkteRun, DashWritesTheImageToStandardOutput) {
  // The same conversion into a file serves as the reference for the bytes sent to standard output.
  ASSERT_EQ(Mkte("convert --address 0xFFF90010 reloc.efi -o out.te").status, 0);
  ToolRun run = Mkte("convert --address 0xFFF90010 reloc.efi -o -");
  ASSERT_EQ(run.status, 0) << run.err;
  const Bytes file = kiv::test::ReadAll(Path("out.te"));
  // Compares every byte, so a single line of summary on standard output would make the two differ.
  EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), file);
  EXPECT_TRUE(run.err.starts_with("mkte: reloc.efi -> -\n")) << run.err;

  // The version is asked for without a command, which a normal run requires; the parser reports it
  // as a success, so it must end with status 0 and not as a complaint.
  ToolRun version = Mkte("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("mkte ") + kiv::ProjectVersion() + " (VariablePei tools)\n");
}

// The base a build links an image at so that its TE image runs at ADDRESS:
// what the TE header strips decides it, the .reloc header among it.
TEST_F(MkteRun, LinkBaseIsWhereTheTeHeaderLandsAtTheAddress) {
  // The base is the address less StrippedSize plus the 40-byte TE header. For reloc.efi that is
  // 0x198 - 0x28 = 0x170, so 0x10170 gives 0x10000. For fixed.efi it is 0x148: one section header
  // of 0x28 bytes fewer comes before its first section, so 0xFFF80004 gives 0xFFF7FEBC.
  const std::pair<std::string, std::string> cases[] = {
      {"link-base --address 0x10170 reloc.efi", "0x00010000\n"},  // its link address
      {"link-base --address 0xFFF90010 reloc.efi", "0xFFF8FEA0\n"},
      {"link-base --address 0xFFF80004 fixed.efi", "0xFFF7FEBC\n"},  // no .reloc header
  };
  for (const auto& [args, base] : cases) {
    ToolRun run = Mkte(args);
    EXPECT_EQ(run.status, 0) << args << ": " << run.err;
    // The whole output is compared, because a build script takes it as the number: eight hex
    // digits and a newline, with no summary around them.
    EXPECT_EQ(run.out, base) << args;
  }
}

// Damages a copy of the code volume at `offset` and writes it as bad.fv.
struct Damage {
  // Counted from the start of the volume, not of a file in it, so these offsets hold only while
  // kCodeLayout and its images lay out as they do now.
  size_t offset;
  // Flips bits in place of setting a value, so a nonzero mask is sure to change the byte whatever
  // it held.
  uint8_t xor_with;
};

// One refused command: what to prepare, what to run and how the complaint must begin. Strings and
// damages that a case does not need stay empty, and nothing is written for them.
struct BadInput {
  // Becomes part of the gtest test name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // Written as it stands and not checked, so it may be broken JSON, or no JSON at all where info
  // is given a file it cannot recognise.
  std::string setup;  // a layout to write as bad.json, or a damage to code.fv
  // The changes are made together on one copy. For example, mask 0x10 at 0x48 + 22 hits the top
  // byte of the pad file's three-byte size, turning 0x30 into 0x100030, far past the 0x20000-byte
  // volume.
  std::vector<Damage> damage;
  std::string command;  // what to run; "out" is the output it must not leave
  // Compared as a prefix, so a case can stop before a checksum value or a message from the
  // operating system, but it should reach far enough to tell this fault from its neighbours.
  std::string line;     // the one stderr line, up to what varies
};
// gtest finds this by argument type, so it must stay in the namespace of BadInput. Without it a
// failing case would be shown as a dump of the struct's bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }
// Adds only the parameter interface, because MkteRun already brings the gtest fixture base;
// testing::TestWithParam would bring a second one. SetUp runs anew for each case, so a case starts
// from undamaged inputs.
class MkteBadInput : public MkteRun, public testing::WithParamInterface<BadInput> {};

TEST_P(MkteBadInput, OneLineNamingTheInputAndTheFaultAndNoOutput) {
  const BadInput& c = GetParam();
  if (!c.setup.empty()) Write("bad.json", c.setup);
  if (!c.damage.empty()) {
    Bytes fv = kiv::test::ReadAll(Path("code.fv"));
    // The checked access throws if the volume ever gets shorter than a damage offset, which fails
    // the case and does not write outside the buffer.
    for (const Damage& d : c.damage) fv.at(d.offset) ^= d.xor_with;
    Write("bad.fv", fv);
  }
  // Taken after the case's own inputs are written and before the command runs, so a difference
  // later can come only from the command.
  std::vector<std::string> before = Files();
  ToolRun run = Mkte(c.command);
  // Exactly 1, also for a command line that the parser refuses: Main turns parse errors into its
  // own complaint and does not pass on the status that CLI11 gives them.
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> lines = run.ErrLines();
  // Fatal, because the next check indexes the first line. It also fails a command that reports the
  // same fault twice or adds usage text on further lines.
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line) << lines[0];
  // Catches both an output written before the fault was found and a temporary file left over from
  // an unfinished write.
  EXPECT_EQ(Files(), before) << "an output or temporary file was left";
}

// The code volume: header checksum at 0x32, the first file (a pad before the
// first PEIM) at 0x48 with its size at 0x5C and data from 0x60.
INSTANTIATE_TEST_SUITE_P(
    Cases, MkteBadInput,
    testing::Values(
        BadInput{"VolumeHeaderChecksum", "", {{0x32, 0x01}}, "info bad.fv --base 0xFFF80000",
                 "mkte: bad.fv: volume header checksum 0x"},
        BadInput{"FileRunsPastTheVolume", "", {{0x48 + 22, 0x10}}, "info bad.fv",
                 "mkte: bad.fv: firmware volume: file at offset 0x48: Size 0x"},
        BadInput{"FileHeaderChecksum", "", {{0x48 + 16, 0x01}}, "info bad.fv --base 0xFFF80000",
                 "mkte: bad.fv: file at offset 0x48 (00000000-0000-0000-0000-000000000000): "
                 "header checksum 0x"},
        BadInput{"PeimDataChecksum", "", {{0x1100, 0x01}}, "info bad.fv --base 0xFFF80000",
                 "mkte: bad.fv: file at offset 0x78 (6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B3): file "
                 "checksum 0x"},
        BadInput{"LayoutWrongType",
                 R"({"base": 0, "size": "0x10000", "files": [{"type": "elf", "file": "x"}]})", {},
                 "volume bad.json -o out.fv",
                 "mkte: bad.json: files[0].type: \"elf\" is not a type of file (expected ffs, "
                 "peim or raw)"},
        BadInput{"LayoutNotJson", "{\"base\": ", {}, "volume bad.json -o out.fv",
                 "mkte: bad.json: malformed JSON: parse error at line 1, column 10: syntax error "
                 "while parsing value - unexpected end of input"},
        BadInput{"LayoutUnknownField", R"({"base": 0, "size": "0x10000", "files": [], "adress": 1})",
                 {}, "volume bad.json -o out.fv", "mkte: bad.json: adress: unknown field (expected one of: base, size, block_size, "
                 "misaligned, files, nv_store)"},
        BadInput{"LayoutMissingFile",
                 R"({"base": 0, "size": "0x10000", "files": [{"type": "raw", "file": "no.bin",
                     "name": "0D3E5B7A-1C2F-4A6B-8D9E-0F1A2B3C4D5E"}]})",
                 {}, "volume bad.json -o out.fv", "mkte: bad.json: files[0].file: "},
        BadInput{"OverlappingPlacement",
                 R"({"base": "0xFFF80000", "size": "0x10000", "files": [
                     {"type": "raw", "file": "reset.bin", "name": "0D3E5B7A-1C2F-4A6B-8D9E-0F1A2B3C4D5E"},
                     {"type": "raw", "file": "reset.bin", "name": "0D3E5B7A-1C2F-4A6B-8D9E-0F1A2B3C4D5F",
                      "at": "0xFFF80800"}]})",
                 {}, "volume bad.json -o out.fv",
                 "mkte: bad.json: files[1] (reset.bin): placement at 0xFFF80800 overlaps what "
                 "comes before it, up to 0xFFF81047"},
        BadInput{"UnalignedPlacement",
                 R"({"base": "0xFFF80000", "size": "0x10000", "files": [
                     {"type": "raw", "file": "reset.bin", "name": "0D3E5B7A-1C2F-4A6B-8D9E-0F1A2B3C4D5E",
                      "at": "0xFFF82004"}]})",
                 {}, "volume bad.json -o out.fv",
                 "mkte: bad.json: files[0] (reset.bin): placement at 0xFFF82004 is misaligned"},
        BadInput{"PeimThatCannotMove",
                 R"({"base": "0xFFF90000", "size": "0x10000", "files": [
                     {"type": "peim", "pe32": "fixed.efi", "name": "6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B3"}]})",
                 {}, "volume bad.json -o out.fv",
                 "mkte: bad.json: files[0] (fixed.efi): its TE image runs only with its header at "
                 "0xFFF80004"},
        BadInput{"RomOverlap",
                 R"({"size": "0x100000", "volumes": [{"layout": "code.json"}, {"layout": "code.json"}]})",
                 {}, "rom bad.json -o out.bin",
                 "mkte: bad.json: volumes[1] (code.json): volume at 0xFFF80000 overlaps"},
        BadInput{"RomVolumeOutside", R"({"size": "0x10000", "volumes": [{"layout": "code.json"}]})",
                 {}, "rom bad.json -o out.bin",
                 "mkte: bad.json: volumes[0] (code.json): volume at 0xFFF80000 (0x20000 bytes) "
                 "lies outside the ROM"},
        BadInput{"Pe32WithoutRelocations", "", {}, "convert --address 0xFFF90000 fixed.efi -o out.te",
                 "mkte: fixed.efi: would need relocation to run at "},
        BadInput{"ConvertWrapsPast4GiB", "", {}, "convert --address 0xFFFFF010 reloc.efi -o out.te",
                 "mkte: reloc.efi: TE address 0xFFFFF010: the image would run up to 0x1"},
        BadInput{"ConvertBelowZero", "", {}, "convert --address 0x100 reloc.efi -o out.te",
                 "mkte: reloc.efi: TE address 0x100 puts ImageBase outside the 32-bit address space"},
        BadInput{"ConvertMisaligned", "", {}, "convert --address 0xFFF80018 reloc.efi -o out.te",
                 "mkte: reloc.efi: TE address 0xFFF80018 puts ImageBase at 0xFFF7FEA8, which is not "
                 "a multiple of 0x20"},
        // The module's file must start where a volume can put a file.
        BadInput{"FirmwareFileNoVolumeCanHold", "", {},
                 "ffs --guid 13A120D0-22B2-4779-9329-115D03329127 fixed.te -o out.ffs",
                 "mkte: fixed.te: the firmware file would start at 0xFFF7FFC4, which no "
                 "firmware volume can hold (volumes start their files at 8-byte boundaries): its "
                 "TE header lies at offset 0x40, so convert the image for a TE address that is 0 "
                 "modulo 8, such as 0xFFF80000 or 0xFFF80008"},
        BadInput{"FirmwareFileOfNoTeImage", "", {},
                 "ffs --guid 13A120D0-22B2-4779-9329-115D03329127 fixed.efi -o out.ffs",
                 "mkte: fixed.efi: not a TE image: Signature 0x5A4D at offset 0 is not 0x5A56"},
        BadInput{"FirmwareFileGuidShort", "", {},
                 "ffs --guid 13A120D0-22B2-4779-9329-115D0332912 fixed.te -o out.ffs",
                 "mkte: --guid '13A120D0-22B2-4779-9329-115D0332912': not a GUID"},
        BadInput{"FirmwareFileGuidMisspelt", "", {},
                 "ffs --guid 13A120D0+22B2-4779-9329-115D03329127 fixed.te -o out.ffs",
                 "mkte: --guid '13A120D0+22B2-4779-9329-115D03329127': not a GUID"},
        BadInput{"InfoOfNothingItKnows", std::string(40, 'Z'), {}, "info bad.json",
                 "mkte: bad.json: neither a TE image (no \"VZ\" signature at offset 0), a firmware "
                 "volume (truncated: 40 bytes, too short for the 56-byte volume header), nor an FFS "
                 "file (Size 0x5A5A5A at offset 0x14 does not match"},
        // A volume whose signature is damaged is no volume, and says why.
        BadInput{"InfoOfAVolumeWithoutItsSignature", "", {{0x28, 0x01}}, "info bad.fv",
                 "mkte: bad.fv: neither a TE image (no \"VZ\" signature at offset 0), a firmware "
                 "volume (no \"_FVH\" signature at offset 0x28 (found 0x4856465E)), nor an FFS "
                 "file"},
        BadInput{"LinkBaseBelowZero", "", {}, "link-base --address 0x100 reloc.efi",
                 "mkte: reloc.efi: TE address 0x100 puts ImageBase outside the 32-bit address space"},
        BadInput{"LinkBaseOfNoImage", "", {}, "link-base --address 0xFFF80000 code.json",
                 "mkte: code.json: not a PE image"},
        BadInput{"InputIsADevice", "", {}, "info /dev/zero",
                 "mkte: /dev/zero: not a regular file (a character device)"},
        BadInput{"LayoutIsADevice", "", {}, "volume /dev/zero -o out.fv",
                 "mkte: /dev/zero: not a regular file (a character device)"},
        BadInput{"OutputFolderMissing", "", {}, "convert --address 0xFFF90010 reloc.efi -o no/out.te",
                 "mkte: no/out.te: cannot create a file there: No such file or directory"},
        BadInput{"NvStoreTooBig", "", {},
                 "volume --nv-store reset.bin --base 0xFFF00000 --size 0x1000 -o out.fv",
                 "mkte: reset.bin: the 0xFE8-byte store does not fit"},
        // Command lines it cannot take, the spellings of earlier versions among them.
        BadInput{"NoCommand", "", {}, "", "mkte: A subcommand is required (convert, ffs, volume"},
        BadInput{"UnknownCommand", "", {}, "rebase --address 0xFFF90010 reloc.efi -o out.te",
                 "mkte: unknown command 'rebase' (convert, ffs, volume, rom, link-base or info"},
        BadInput{"OptionsWithoutACommand", "", {}, "--address 0xFFF90010 -o out.te reloc.efi",
                 "mkte: A subcommand is required (convert, ffs, volume"},
        BadInput{"MissingAddress", "", {}, "convert reloc.efi -o out.te",
                 "mkte: convert: --address is required"},
        BadInput{"OptionOfAnotherCommand", "", {},
                 "convert --address 0xFFF90010 reloc.efi -o out.te --ffs out.ffs",
                 "mkte: convert: The following arguments were not expected: out.ffs --ffs"},
        BadInput{"AddressNotANumber", "", {}, "convert --address banana reloc.efi -o out.te",
                 "mkte: --address 'banana' is not a number"},
        BadInput{"LayoutAndNvStore", "", {}, "volume code.json --nv-store store.bin -o out.fv",
                 "mkte: volume: layout excludes --nv-store"},
        BadInput{"ConvertWithoutArguments", "", {}, "convert",
                 "mkte: convert: --address is required (usage: mkte convert --address ADDR IN.efi "
                 "-o OUT.te)"},
        // ROMs: at most the 16 MiB this platform maps, in whole blocks.
        BadInput{"RomOf4GiB", R"({"size": "0x100000000", "volumes": [{"layout": "code.json"}]})", {},
                 "rom bad.json -o out.bin",
                 "mkte: bad.json: size: 0x100000000 bytes, above the 0x1000000 (16 MiB) of flash "
                 "this platform maps below 4 GiB"},
        BadInput{"RomOfPartBlocks", R"({"size": "0x100001", "volumes": [{"layout": "code.json"}]})",
                 {}, "rom bad.json -o out.bin",
                 "mkte: bad.json: size: 0x100001 is not a whole number of 0x1000-byte blocks"},
        // A built volume placed where its PEIMs do not run, or off its block
        // grid, unless marked so; a mark nothing needs.
        BadInput{"RomVolumeMisplaced",
                 R"({"size": "0x100000", "volumes": [{"fv": "code.fv", "base": "0xFFF40000"}]})", {},
                 "rom bad.json -o out.bin",
                 "mkte: bad.json: volumes[0] (code.fv): at 0xFFF40000 its PEIMs do not run where "
                 "they lie: file at offset 0x78 (6E1B0C7A-3F52-4C1D-9E8B-2A7D5F10C4B3): its TE "
                 "image lies at 0xFFF400B0 but runs at 0xFFF800B0: the volume was laid out for "
                 "0xFFF80000 (\"misplaced\": true says that is meant)"},
        BadInput{"RomVolumeMarkedMisplacedThatIsNot",
                 R"({"size": "0x100000", "volumes": [
                     {"fv": "code.fv", "base": "0xFFF80000", "misplaced": true}]})",
                 {}, "rom bad.json -o out.bin",
                 "mkte: bad.json: volumes[0] (code.fv): misplaced: at 0xFFF80000 every PEIM of the "
                 "volume runs where it lies"},
        BadInput{"RomVolumeOffItsBlocks",
                 R"({"size": "0x100000", "volumes": [
                     {"fv": "code.fv", "base": "0xFFF40008", "misplaced": true}]})",
                 {}, "rom bad.json -o out.bin",
                 "mkte: bad.json: volumes[0] (code.fv): volume base 0xFFF40008 is not a whole "
                 "number of 0x1000-byte blocks, and flash is erased by the block (\"misaligned\": "
                 "true says that is meant)"},
        BadInput{"VolumeBaseOffItsBlocks",
                 R"({"base": "0xFFF40008", "size": "0x10000", "files": []})", {},
                 "volume bad.json -o out.fv",
                 "mkte: bad.json: volume base 0xFFF40008 is not a whole number of 0x1000-byte "
                 "blocks"},
        BadInput{"VolumeMarkedMisalignedThatIsNot",
                 R"({"base": "0xFFF40000", "size": "0x10000", "misaligned": true, "files": []})",
                 {}, "volume bad.json -o out.fv",
                 "mkte: bad.json: misaligned: the volume base 0xFFF40000 is a whole number of "
                 "0x1000-byte blocks"},
        BadInput{"NvStoreBaseOffItsBlocks", "", {},
                 "volume --nv-store store.bin --base 0xFFF00008 --size 0x10000 -o out.fv",
                 "mkte: store.bin: volume base 0xFFF00008 is not a whole number of 0x1000-byte "
                 "blocks"},
        BadInput{"TwoFilesOfOneName",
                 R"({"base": "0xFFF80000", "size": "0x10000", "files": [
                     {"type": "raw", "file": "reset.bin", "name": "0D3E5B7A-1C2F-4A6B-8D9E-0F1A2B3C4D5E"},
                     {"type": "peim", "pe32": "reloc.efi", "name": "0D3E5B7A-1C2F-4A6B-8D9E-0F1A2B3C4D5E"}]})",
                 {}, "volume bad.json -o out.fv",
                 "mkte: bad.json: files[1] (reloc.efi): its name 0D3E5B7A-1C2F-4A6B-8D9E-0F1A2B3C4D5E "
                 "is files[0] (reset.bin)'s too: each file of a volume has a name of its own"},
        BadInput{"TopFileOfAnotherName",
                 R"({"base": "0xFFF80000", "size": "0x10000", "files": [
                     {"type": "raw", "file": "reset.bin", "top": true,
                      "name": "0D3E5B7A-1C2F-4A6B-8D9E-0F1A2B3C4D5E"}]})",
                 {}, "volume bad.json -o out.fv",
                 "mkte: bad.json: files[0].name: a top file (\"top\": true) always bears the volume "
                 "top file's name, 1BA0062E-C779-4582-8566-336AE8F78F09: give that name or none"},
        // The one JSON reader's refusals, each a short line.
        BadInput{"LayoutFieldTwice", R"({"base": "0xFFF80000", "size": "0x10000", "base": 0, "files": []})",
                 {}, "volume bad.json -o out.fv", "mkte: bad.json: base: the field is given twice"},
        BadInput{"LayoutTooDeep",
                 "{\"files\": " + std::string(100000, '[') + std::string(100000, ']') + "}", {},
                 "volume bad.json -o out.fv",
                 "mkte: bad.json: files[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][...: "
                 "nested deeper than 32 objects and arrays"},
        BadInput{"LayoutLongType",
                 R"({"base": 0, "size": "0x10000", "files": [{"type": ")" + std::string(5000, 'x') + R"("}]})",
                 {}, "volume bad.json -o out.fv",
                 "mkte: bad.json: files[0].type: \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                 "x... is not a type of file (expected ffs, peim or raw)"},
        // A store its volume's body cannot hold.
        BadInput{"InfoStoreSizePastTheVolume", "", {}, "info long.fv",
                 "mkte: long.fv: variable store at offset 0x48: not acceptable as the flash store: "
                 "16 + Size 0x10000 does not fit in the 65464-byte area"},
        // An output that is one of the inputs, under any name.
        BadInput{"ConvertOverItsPe32", "", {}, "convert --address 0xFFF90010 reloc.efi -o reloc.efi",
                 "mkte: reloc.efi: is also an input of this command, which writing it would destroy: "
                 "write the output elsewhere"},
        BadInput{"ConvertOverALinkToItsPe32", "", {},
                 "convert --address 0xFFF90010 reloc.efi -o link.efi",
                 "mkte: link.efi: is the input reloc.efi of this command"},
        BadInput{"FfsOverItsTeImage", "", {},
                 "ffs --guid 13A120D0-22B2-4779-9329-115D03329127 tiny.te -o tiny.te",
                 "mkte: tiny.te: is also an input of this command"},
        BadInput{"VolumeOverItsLayout", "", {}, "volume code.json -o code.json",
                 "mkte: code.json: is also an input of this command"},
        BadInput{"VolumeOverAFileItsLayoutNames", "", {}, "volume code.json -o reset.bin",
                 "mkte: reset.bin: is also an input of this command"},
        BadInput{"NvVolumeOverItsStore", "", {},
                 "volume --nv-store store.bin --base 0xFFF00000 --size 0x10000 -o store.bin",
                 "mkte: store.bin: is also an input of this command"},
        BadInput{"RomOverAVolumeItHolds",
                 R"({"size": "0x100000", "volumes": [{"fv": "code.fv", "base": "0xFFF80000"}]})", {},
                 "rom bad.json -o code.fv", "mkte: code.fv: is also an input of this command"}),
    [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });

// ---- Firmware files ----

TEST_F(MkteRun, FfsWrapsTheTeImageAndPrintsWhereToPlaceIt) {
  // Run through the tool even though SetUp already made tiny.te, so this test covers the two
  // commands as an integrator chains them.
  ASSERT_EQ(Mkte("convert --address 0xFFF80000 tiny.efi -o tiny.te").status, 0);
  ToolRun run = Mkte("ffs --guid " + kNameText + " tiny.te -o tiny.ffs");
  ASSERT_EQ(run.status, 0) << run.err;
  const Bytes te = kiv::test::ReadAll(Path("tiny.te")), file = kiv::test::ReadAll(Path("tiny.ffs"));
  // Compared whole, so a change to the wording shows up here. The placing address is the running
  // address less the header's offset: 0xFFF80000 - 0x40 = 0xFFF7FFC0.
  EXPECT_EQ(run.out, "mkte: tiny.te -> tiny.ffs\n  FFS size:    " + std::to_string(file.size()) +
                         " bytes, TE header at offset 0x40\n  place at:    0xFFF7FFC0 (the FFS "
                         "file's flash address, so that the TE image runs at 0xFFF80000)\n");
  // The 64 bytes are all that the wrapping adds: a 24-byte file header, the dependency section at
  // 0x18, the name section at 0x20 and the 4-byte TE section header at 0x3C. Nothing follows the
  // image.
  ASSERT_EQ(file.size(), te.size() + 64);
  EXPECT_TRUE(std::equal(te.begin(), te.end(), file.begin() + 64));
  const kiv::Guid name = kiv::GuidOf(kNameText);
  // The name GUID is the first field of the firmware file header, so its bytes are compared from
  // offset 0.
  EXPECT_TRUE(std::equal(name.begin(), name.end(), file.begin()));
}

TEST_F(MkteRun, InfoShowsFfsFieldsSectionsAndTheTeHeader) {
  MakeTinyFfs();
  ToolRun run = Mkte("info tiny.ffs");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const Bytes te = kiv::test::ReadAll(Path("tiny.te"));
  char te_section[64];
  // The section size counts its own 4-byte header, hence the image size plus 4. The buffer has
  // room even if the size printed with more than eight digits.
  std::snprintf(te_section, sizeof te_section, "  TE              0x0000003C  0x%08zX\n", te.size() + 4);
  // The numbers fit together: the dependency section starts at 0x18 and takes 6 bytes, up to 0x1E;
  // the next starts at the 4-byte boundary 0x20 and takes 0x1C, up to 0x3C, where the TE section
  // begins. State 0xF8 is an erased 0xFF with its three lowest bits cleared, one for each stage
  // named.
  for (std::string expected :
       {std::string("tiny.ffs: FFS file, ") + std::to_string(te.size() + 64) + " bytes\n",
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
  // The list above matches the checksum lines only up to their values; this shows that neither of
  // them was judged wrong.
  EXPECT_EQ(run.out.find("BAD"), std::string::npos) << run.out;
}

TEST_F(MkteRun, InfoReportsADamagedChecksumAndFails) {
  MakeTinyFfs();
  struct Case {
    size_t offset;
    const char* shown;
    const char* complaint;
  };
  // Byte 18 is the file's type, inside the 24-byte header and covered by the header checksum. Byte
  // 200 lies beyond offset 0x40, in the TE image, and is covered by the file checksum. Neither
  // touches the size field, by which info recognises a firmware file.
  for (const Case& c : {Case{18, "  Header checksum      0x", "header checksum 0x"},
                        Case{200, "  File checksum        0x", "file checksum 0x"}}) {
    SCOPED_TRACE(c.complaint);
    // Read afresh on each turn, so the second case does not carry the damage of the first.
    Bytes file = kiv::test::ReadAll(Path("tiny.ffs"));
    file[c.offset] ^= 0x01;
    Write("damaged.ffs", file);
    ToolRun run = Mkte("info damaged.ffs");
    EXPECT_EQ(run.status, 1);
    // Remembers where the checksum's line begins, so that the verdict is looked for from there on
    // and not before it.
    size_t line = run.out.find(c.shown);
    ASSERT_NE(line, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(BAD: should be 0x", line), std::string::npos) << run.out;
    // The report goes to standard output and the complaint to stderr, so a damaged file must be
    // both shown and refused.
    EXPECT_NE(run.err.find(std::string("damaged.ffs: ") + c.complaint), std::string::npos)
        << run.err;
  }
}

// Every command is listed, with what it does.
TEST_F(MkteRun, HelpListsEveryCommand) {
  ToolRun run = Mkte("--help");
  ASSERT_EQ(run.status, 0) << run.err;
  // The line break, two spaces and closing space match a row of the command list; a word such as
  // "volume" in the descriptions would not count.
  for (const char* command : {"convert", "ffs", "volume", "rom", "link-base", "info"})
    EXPECT_NE(run.out.find("\n  " + std::string(command) + " "), std::string::npos)
        << command << "\nin\n" << run.out;
}

}  // namespace
