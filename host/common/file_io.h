// Reading and writing the files a tool is given, the same way in every tool:
// what it reads must be a regular file no larger than the format it holds
// allows (a device or a pipe would be read without end), and what it writes
// is either the whole new file or nothing at all. "-" as a name to write to
// means standard output.
//
// The faults say what is wrong, not which file: the caller names it
// ("mkte: in.efi: not a regular file (a directory)").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace kiv {

// The whole file, when it is a regular file of at most `max_bytes`; the size
// is checked before anything is read. Faults: "cannot open: No such file or
// directory", "not a regular file (a character device)", "17825792 bytes,
// above the 16777216-byte limit", with `limit` after it when given ("...
// limit (all the flash this platform maps)"), "cannot read: ...".
Result<std::vector<uint8_t>> ReadRegularFile(const std::string& path, uint64_t max_bytes,
                                             std::string_view limit = {});

// Which file a name stands for, whatever the name: its device and inode,
// symbolic links followed. None when the name names no file (yet).
struct FileIdentity {
  uint64_t device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(const std::string& path);

// The files a command reads, so that it can refuse an output that is one of
// them: written, that output would destroy what the command made it from
// (a PE32 that every later rebase needs, a layout). The same file under any
// name counts, through a link or another path.
class InputFiles {
 public:
  // Reads the file as ReadRegularFile does, and counts it among the inputs.
  Result<std::vector<uint8_t>> Read(const std::string& path, uint64_t max_bytes);
  // Counts a file that was read by other means.
  void Add(const std::string& path);
  // Refuses an output that is one of the inputs: "is also an input of this
  // command, which writing it would destroy: write the output elsewhere", or
  // "is the input boot.json of this command, ..." when it goes by another
  // name. Standard output, and a name that names no file yet, pass.
  Done CheckOutput(const std::string& path) const;

 private:
  std::vector<std::pair<FileIdentity, std::string>> files_;
};

// Whether a name to write to means standard output.
inline bool IsStandardOutput(std::string_view path) { return path == "-"; }

// A file written beside its final place but not yet in it, so that a tool
// that writes several files can write them all before any of them appears.
// A name that is a symbolic link is written through, to the file it names;
// one that is a device or a pipe (/dev/null, say) is written into as it is,
// at commit, since nothing can stand in for it.
struct StagedFile {
  std::string path;    // where it goes, as given
  std::string target;  // the file the temporary file replaces
  std::string temp;    // where it is now; empty when the bytes are held
  std::vector<uint8_t> bytes;  // held for standard output, a device or a pipe
};

// Writes `bytes` to a temporary file beside `path` (nothing yet for "-", a
// device or a pipe).
Result<StagedFile> StageFile(const std::string& path, std::span<const uint8_t> bytes);
// Moves a staged file into place, or writes the held bytes out.
Done CommitFile(StagedFile& file);
// Removes a staged file that is not to be committed.
void DiscardFile(StagedFile& file);

// StageFile and CommitFile in one: `path` is then the complete new file, or
// untouched if anything failed.
Done WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes);
Done WriteFileAtomically(const std::string& path, std::string_view text);

}  // namespace kiv
