#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace kiv {
namespace {

// Reads errno, so it has to run before close, unlink or any other call that may change it; the
// callers build the text first and clean up after.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

std::string TooLarge(uint64_t bytes, uint64_t max_bytes, std::string_view limit) {
  return Format("%llu bytes, above the %llu-byte limit", static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(max_bytes)) +
         (limit.empty() ? "" : " (" + std::string(limit) + ")");
}

// All of `bytes` to `fd`.
Done WriteAll(int fd, std::span<const uint8_t> bytes) {
  // A write may take fewer bytes than it was given: if 4 of 10 are taken, the next turn writes 6
  // from offset 4. An interrupted call took nothing and is repeated, and an empty span succeeds
  // without a write.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errno("cannot write"));
    done += size_t(n);
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> ReadRegularFile(const std::string& path, uint64_t max_bytes,
                                             std::string_view limit) {
  // Not blocking: opening a pipe would otherwise wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Errno("cannot open"));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    std::string error = Errno("cannot read");
    close(fd);
    return Fail(error);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(std::string("not a regular file (") + KindOf(st.st_mode) + ")");
  }
  if (uint64_t(st.st_size) > max_bytes) {
    close(fd);
    return Fail(TooLarge(uint64_t(st.st_size), max_bytes, limit));
  }
  // The size can change while the file is read, and some files report none:
  // the limit holds for what is read, not for what fstat said.
  std::vector<uint8_t> bytes;
  bytes.reserve(size_t(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = Errno("cannot read");
      close(fd);
      return Fail(error);
    }
    if (bytes.size() + size_t(n) > max_bytes) {
      close(fd);
      return Fail(TooLarge(bytes.size() + size_t(n), max_bytes, limit));
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  close(fd);
  return bytes;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

Result<std::vector<uint8_t>> InputFiles::Read(const std::string& path, uint64_t max_bytes) {
  auto bytes = ReadRegularFile(path, max_bytes);
  if (bytes) Add(path);
  return bytes;
}

void InputFiles::Add(const std::string& path) {
  if (auto identity = IdentityOf(path)) files_.emplace_back(*identity, path);
}

Done InputFiles::CheckOutput(const std::string& path) const {
  if (IsStandardOutput(path)) return {};
  const auto identity = IdentityOf(path);
  if (!identity) return {};
  for (const auto& [input, name] : files_)
    if (input == *identity)
      return Fail((name == path ? std::string("is also an input") : "is the input " + name) +
                  " of this command, which writing it would destroy: write the output elsewhere");
  return {};
}

Result<StagedFile> StageFile(const std::string& path, std::span<const uint8_t> bytes) {
  StagedFile file{path, path, "", {}};
  if (path.empty()) return Fail("an empty file name");
  struct stat st {};
  // Any failure of stat counts as no existing file; a missing folder is then reported by mkstemp
  // below.
  const bool exists = stat(path.c_str(), &st) == 0;
  if (IsStandardOutput(path) || (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))) {
    file.bytes.assign(bytes.begin(), bytes.end());
    return file;
  }
  if (exists && !S_ISREG(st.st_mode))
    return Fail(std::string("cannot write over ") + KindOf(st.st_mode));
  if (exists) {
    // Through a symbolic link to the file it names, so that the link stays.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return Fail(Errno("cannot follow its name"));
    file.target = resolved;
    std::free(resolved);
  }
  // Built from the resolved target so that both names share a directory, because rename cannot
  // cross file systems. mkstemp replaces the X's in place, which leaves the real name in temp.
  std::string temp = file.target + ".tmpXXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return Fail(Errno("cannot create a file there"));
  // mkstemp makes the file private; the output gets the mode any new file
  // gets.
  const mode_t mask = umask(0);
  // umask gives the old mask only while setting a new one, so it is put back at once. A mask of
  // 022 makes the mode 0666 & ~022 = 0644.
  umask(mask);
  Done written =
      fchmod(fd, 0666 & ~mask) == 0 ? WriteAll(fd, bytes) : Fail(Errno("cannot set its mode"));
  // A write error may surface only at close, so its result counts too, unless an earlier fault is
  // already recorded.
  if (close(fd) != 0 && written) written = Fail(Errno("cannot write"));
  if (!written) {
    unlink(temp.c_str());
    return Fail(written.error);
  }
  file.temp = std::move(temp);
  return file;
}

Done CommitFile(StagedFile& file) {
  if (IsStandardOutput(file.path)) {
    const size_t n = std::fwrite(file.bytes.data(), 1, file.bytes.size(), stdout);
    if (n != file.bytes.size() || std::fflush(stdout) != 0)
      return Fail(Errno("cannot write to standard output"));
    return {};
  }
  // Standard output was handled above, so held bytes here belong to a device or a pipe. Without
  // O_CREAT, a name that has vanished since staging is a fault and does not become a new file.
  if (file.temp.empty()) {
    const int fd = open(file.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Errno("cannot open"));
    Done written = WriteAll(fd, file.bytes);
    if (close(fd) != 0 && written) written = Fail(Errno("cannot write"));
    return written;
  }
  if (rename(file.temp.c_str(), file.target.c_str()) != 0) {
    std::string error = Errno("cannot move it into place");
    DiscardFile(file);
    return Fail(error);
  }
  // The temporary name no longer exists, and clearing it makes a later DiscardFile do nothing.
  file.temp.clear();
  return {};
}

void DiscardFile(StagedFile& file) {
  if (!file.temp.empty()) unlink(file.temp.c_str());
  file.temp.clear();
}

Done WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
  auto staged = StageFile(path, bytes);
  if (!staged) return Fail(staged.error);
  return CommitFile(*staged);
}

Done WriteFileAtomically(const std::string& path, std::string_view text) {
  return WriteFileAtomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace kiv
