// What the tools read and write through: regular files within a limit, and
// outputs that appear whole or not at all.
#include "file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tool_test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class Files : public test::ScratchDirectory {
 protected:
  std::string Slurp(const std::string& name) const { return test::ReadText(Path(name)); }
  // The fixture's name hides ScratchDirectory::Files.
  std::vector<std::string> Names() const { return ScratchDirectory::Files(); }
};

TEST_F(Files, ReadsARegularFileUpToItsLimitAndRefusesEverythingElse) {
  const std::string four = Write("four.bin", "abcd");
  auto read = ReadRegularFile(four, 4);
  ASSERT_TRUE(read) << read.error;
  EXPECT_EQ(*read, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
  EXPECT_TRUE(ReadRegularFile(Write("empty.bin", ""), 0));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);

  const std::pair<std::string, std::string> refused[] = {
      {four + "|3", "4 bytes, above the 3-byte limit"},
      {Path("missing.bin") + "|10", "cannot open: No such file or directory"},
      {dir.string() + "|10", "not a regular file (a directory)"},
      {"/dev/zero|10", "not a regular file (a character device)"},
      // Opened without waiting for a writer, then refused.
      {Path("fifo") + "|10", "not a regular file (a pipe)"},
  };
  for (const auto& [input, fault] : refused) {
    SCOPED_TRACE(input);
    const size_t bar = input.rfind('|');
    auto r = ReadRegularFile(input.substr(0, bar), std::stoull(input.substr(bar + 1)));
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, fault);
  }
}

// A file that reports no size (as /proc's do) is still held to the limit
// by what is read.
TEST_F(Files, TheLimitHoldsForFilesThatReportNoSize) {
  auto r = ReadRegularFile("/proc/self/maps", 16);
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.error.ends_with("bytes, above the 16-byte limit")) << r.error;
}

TEST_F(Files, AnOutputIsWholeOrUntouched) {
  const std::string out = Write("out.bin", "old");
  ASSERT_TRUE(WriteFileAtomically(out, std::string_view("new bytes")));
  EXPECT_EQ(Slurp("out.bin"), "new bytes");

  auto no_folder = WriteFileAtomically(Path("no/such/folder/x.bin"), std::string_view("x"));
  EXPECT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error, "cannot create a file there: No such file or directory");
  fs::create_directories(dir / "taken");
  auto taken = WriteFileAtomically(Path("taken"), std::string_view("x"));
  EXPECT_FALSE(taken);
  EXPECT_EQ(taken.error, "cannot write over a directory");
  EXPECT_EQ(Names(), (std::vector<std::string>{"out.bin", "taken"}));
}

// A link is written through and stays a link; a device is written into, not
// replaced by a file.
TEST_F(Files, LinksAreFollowedAndDevicesWrittenInto) {
  Write("real.bin", "old");
  fs::create_symlink("real.bin", dir / "link.bin");
  ASSERT_TRUE(WriteFileAtomically(Path("link.bin"), std::string_view("new")));
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(Slurp("real.bin"), "new");
  EXPECT_EQ(Names(), (std::vector<std::string>{"link.bin", "real.bin"}));

  ASSERT_TRUE(WriteFileAtomically("/dev/null", std::string_view("gone")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(Files, StagedFilesAppearOnlyWhenCommitted) {
  auto a = StageFile(Path("a.txt"), std::vector<uint8_t>{'A'});
  auto b = StageFile(Path("b.txt"), std::vector<uint8_t>{'B'});
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(fs::exists(Path("a.txt")));
  ASSERT_TRUE(CommitFile(*a));
  DiscardFile(*b);
  EXPECT_EQ(Names(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Slurp("a.txt"), "A");
}

// An output is refused when it is one of the inputs under any name: the
// same path, a symbolic link to it, a hard link, another spelling of the
// path. Another file, one not made yet and standard output pass.
TEST_F(Files, AnOutputThatIsAnInputUnderAnyNameIsRefused) {
  InputFiles inputs;
  const std::string layout = Write("boot.json", "{}");
  ASSERT_TRUE(inputs.Read(layout, 16));
  inputs.Add(Write("module.efi", "MZ"));
  inputs.Add(Path("missing.bin"));  // never read: nothing to protect
  fs::create_symlink("boot.json", dir / "link.json");
  fs::create_hard_link(dir / "module.efi", dir / "hard.efi");
  fs::create_directories(dir / "sub");
  Write("other.json", "{}");

  const std::pair<std::string, std::string> refused[] = {
      {layout, "is also an input of this command"},
      {Path("link.json"), "is the input " + layout + " of this command"},
      {Path("hard.efi"), "is the input " + Path("module.efi") + " of this command"},
      {Path("sub/../boot.json"), "is the input " + layout + " of this command"},
  };
  for (const auto& [output, fault] : refused) {
    SCOPED_TRACE(output);
    Done checked = inputs.CheckOutput(output);
    EXPECT_FALSE(checked);
    EXPECT_EQ(checked.error, fault + ", which writing it would destroy: write the output elsewhere");
  }
  for (const std::string& output : {Path("other.json"), Path("new.fv"), std::string("-")})
    EXPECT_TRUE(inputs.CheckOutput(output)) << output;
  // A file that was refused is no input.
  InputFiles none;
  EXPECT_FALSE(none.Read(layout, 1));
  EXPECT_TRUE(none.CheckOutput(layout));
}

TEST_F(Files, NewFilesGetTheModeOfAnyNewFile) {
  const mode_t old = umask(022);
  ASSERT_TRUE(WriteFileAtomically(Path("m.bin"), std::string_view("x")));
  umask(old);
  EXPECT_EQ(fs::status(Path("m.bin")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

}  // namespace
}  // namespace kiv
