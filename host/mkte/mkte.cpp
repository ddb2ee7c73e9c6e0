// mkte: converts the module's PE32 image into the TE image that runs in place
// from flash, refusing any image unfit for that, and shows TE images.
//
//   mkte --address ADDR -o OUT.te IN.efi
//   mkte --info FILE.te
//
// Any fault is one line on stderr and a nonzero exit; a failed conversion
// leaves no output file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "te_image.h"

namespace {

constexpr int kExitFault = 1;
constexpr int kExitUsage = 2;

int Complain(const std::string& where, const std::string& fault) {
  std::fprintf(stderr, "mkte: %s%s%s\n", where.c_str(), where.empty() ? "" : ": ",
               fault.c_str());
  return kExitFault;
}

// Decimal or 0x-prefixed hex, the whole text, within the 32-bit address space.
te::Result<uint64_t> ParseAddress(std::string_view text) {
  std::string_view digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  std::string quoted = "--address '" + std::string(text) + "'";
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return {std::nullopt, quoted + ": not a number (give decimal or 0x-prefixed hex)"};
  if (ec == std::errc::result_out_of_range || value > 0xFFFFFFFFull)
    return {std::nullopt, quoted + ": beyond the 32-bit address space (max 0xFFFFFFFF)"};
  return {value, {}};
}

te::Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, std::string("cannot open: ") + std::strerror(errno)};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return {std::nullopt, "not a regular file"};
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = std::string("cannot read: ") + std::strerror(errno);
      close(fd);
      return {std::nullopt, error};
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  close(fd);
  return {std::move(bytes), {}};
}

// Writes to a temporary file next to `path` and renames it into place, so that
// `path` is either the complete new file or untouched.
std::string WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string temp = path + ".tmpXXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return std::string("cannot create a temporary file: ") + std::strerror(errno);
  mode_t mask = umask(0);
  umask(mask);
  std::string error;
  if (fchmod(fd, 0666 & ~mask) != 0) error = std::string("cannot set mode: ") + std::strerror(errno);
  for (size_t done = 0; error.empty() && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = std::string("cannot write: ") + std::strerror(errno);
    else done += size_t(n);
  }
  if (close(fd) != 0 && error.empty()) error = std::string("cannot write: ") + std::strerror(errno);
  if (error.empty() && rename(temp.c_str(), path.c_str()) != 0)
    error = std::string("cannot rename into place: ") + std::strerror(errno);
  if (!error.empty()) unlink(temp.c_str());
  return error;
}

int RunConvert(const std::string& address_text, const std::string& in_path,
               const std::string& out_path) {
  auto address = ParseAddress(address_text);
  if (!address) return Complain("", address.error);
  auto pe = ReadFile(in_path);
  if (!pe) return Complain(in_path, pe.error);
  auto converted = te::ConvertPeToTe(*pe.value, *address.value);
  if (!converted) return Complain(in_path, converted.error);
  std::string error = WriteFileAtomically(out_path, converted.value->te);
  if (!error.empty()) return Complain(out_path, error);
  std::printf("mkte: %s -> %s\n%s", in_path.c_str(), out_path.c_str(),
              converted.value->summary.c_str());
  return 0;
}

int RunInfo(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return Complain(path, bytes.error);
  auto info = te::ParseTe(*bytes.value);
  if (!info) return Complain(path, info.error);
  std::printf("%s: TE image, %zu bytes\n%s", path.c_str(), bytes.value->size(),
              te::FormatTeInfo(*info.value).c_str());
  return 0;
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Converts a PE32 image into a TE image that runs in place, or shows a TE image."};
  std::string address, out_path, in_path, info_path;
  auto* address_opt =
      app.add_option("--address", address, "Flash address of the TE header (decimal or 0x hex)");
  auto* out_opt = app.add_option("-o", out_path, "Output TE file");
  auto* in_opt = app.add_option("input", in_path, "Input PE32 image");
  auto* info_opt = app.add_option("--info", info_path, "Show a TE image's header and section table");
  info_opt->excludes(address_opt)->excludes(out_opt)->excludes(in_opt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "mkte: %s\n", OneLine(e.what()).c_str());
    return kExitUsage;
  }

  if (info_opt->count() != 0) return RunInfo(info_path);
  if (address_opt->count() == 0 || out_opt->count() == 0 || in_opt->count() == 0) {
    std::fprintf(stderr, "mkte: usage: mkte --address ADDR -o OUT.te IN.efi | mkte --info FILE.te\n");
    return kExitUsage;
  }
  return RunConvert(address, in_path, out_path);
}
