/*
 * Loads a regular file into memory in chunks of up to 65536 bytes. The limit is applied first to
 * the size fstat reports and then to the running total. Each exit after a successful open closes
 * the descriptor, and errno is turned into text before that close can change it.
 */
#include "read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv {
namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

std::string TooLarge(uint64_t size, uint64_t max_bytes) {
  return std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) +
         " bytes it can be";
}

}  // namespace

Result<std::vector<uint8_t>> ReadRegularFile(const std::string& path, uint64_t max_bytes) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer, so the type check below gets to
  // refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  // Asks about the open descriptor and not the path, so the file checked is the file read even if
  // the name is changed meanwhile.
  if (fstat(fd, &st) != 0) {
    const std::string error = std::string("cannot read: ") + std::strerror(errno);
    close(fd);
    return Fail(error);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(std::string("not a regular file (") + KindOf(st.st_mode) + ")");
  }
  if (uint64_t(st.st_size) > max_bytes) {
    close(fd);
    return Fail(TooLarge(uint64_t(st.st_size), max_bytes));
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(size_t(st.st_size));
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read took no bytes, so repeating it loses nothing.
      if (errno == EINTR) continue;
      const std::string error = std::string("cannot read: ") + std::strerror(errno);
      close(fd);
      return Fail(error);
    }
    // A file that grows while it is read is held to the same bound.
    if (bytes.size() + size_t(n) > max_bytes) {
      close(fd);
      return Fail(TooLarge(bytes.size() + size_t(n), max_bytes));
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(fd);
  return bytes;
}

}  // namespace kiv
