// mkte: converts the module's PE32 image into the TE image that runs in place
// from flash, refusing any image unfit for that, optionally wraps it into a
// PEIM firmware file, and shows TE images and firmware files.
//
//   mkte --address ADDR -o OUT.te [--ffs OUT.ffs --guid GUID] IN.efi
//   mkte --info FILE        (a TE image or a firmware file)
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffs.h"
#include "guid.h"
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

// The firmware file to write next to the TE image, if asked for.
struct FfsRequest {
  std::string path;
  kiv::Guid name{};
};

te::Result<kiv::Guid> ParseGuidOption(const std::string& text) {
  auto guid = kiv::ParseGuid(text);
  if (!guid)
    return {std::nullopt, "--guid '" + text +
                              "': not a GUID (give XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX in hex)"};
  return {*guid, {}};
}

// Where the firmware file goes in flash, for the build log. A firmware volume
// starts its files at 8-byte boundaries, so a placement off that grid cannot
// be met and is called out.
std::string PlacementText(uint64_t te_address, const ffsfile::Built& built) {
  auto place = ffsfile::PlacementAddress(te_address, built.te_offset);
  if (!place) return "  place at:    nowhere: the TE header would need the file to start below 0\n";
  char line[200];
  std::snprintf(line, sizeof line,
                "  FFS size:    %zu bytes, TE header at offset 0x%X\n"
                "  place at:    0x%llX (the FFS file's flash address, so that the TE image "
                "runs at 0x%llX)\n",
                built.bytes.size(), built.te_offset, static_cast<unsigned long long>(*place),
                static_cast<unsigned long long>(te_address));
  std::string out = line;
  if (*place % 8 != 0)
    out += "  note:        that address is not 8-byte aligned, as a firmware volume places its "
           "files; choose a TE address that is 4 modulo 8 to fit one\n";
  return out;
}

int RunConvert(const std::string& address_text, const std::string& in_path,
               const std::string& out_path, const std::optional<FfsRequest>& ffs_request) {
  auto address = ParseAddress(address_text);
  if (!address) return Complain("", address.error);
  auto pe = ReadFile(in_path);
  if (!pe) return Complain(in_path, pe.error);
  auto converted = te::ConvertPeToTe(*pe.value, *address.value);
  if (!converted) return Complain(in_path, converted.error);
  std::optional<ffsfile::Built> built;
  if (ffs_request) {
    auto file = ffsfile::BuildPeimFile(ffs_request->name, converted.value->te);
    if (!file) return Complain(in_path, file.error);
    built = std::move(*file.value);
  }
  std::string error = WriteFileAtomically(out_path, converted.value->te);
  if (!error.empty()) return Complain(out_path, error);
  if (built) {
    error = WriteFileAtomically(ffs_request->path, built->bytes);
    if (!error.empty()) {
      unlink(out_path.c_str());
      return Complain(ffs_request->path, error);
    }
  }
  std::printf("mkte: %s -> %s%s\n%s", in_path.c_str(), out_path.c_str(),
              built ? (", " + ffs_request->path).c_str() : "",
              converted.value->summary.c_str());
  if (built) std::printf("%s", PlacementText(*address.value, *built).c_str());
  return 0;
}

int ShowFfs(const std::string& path, size_t size, const ffsfile::FileInfo& info) {
  std::printf("%s: FFS file, %zu bytes\n%s", path.c_str(), size,
              ffsfile::FormatFileInfo(info).c_str());
  std::string faults = info.Faults();
  for (size_t at = 0; at < faults.size();) {
    size_t end = faults.find('\n', at);
    Complain(path, faults.substr(at, end - at));
    at = end + 1;
  }
  return faults.empty() ? 0 : kExitFault;
}

// A TE image starts with its "VZ" signature; anything else is read as a
// firmware file (whose name GUID may by chance start with those bytes too).
int RunInfo(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return Complain(path, bytes.error);
  const std::vector<uint8_t>& b = *bytes.value;
  std::string te_error = "no \"VZ\" signature at offset 0";
  if (b.size() >= 2 && (b[0] | b[1] << 8) == te::kTeSignature) {
    auto info = te::ParseTe(b);
    if (info) {
      std::printf("%s: TE image, %zu bytes\n%s", path.c_str(), b.size(),
                  te::FormatTeInfo(*info.value).c_str());
      return 0;
    }
    te_error = info.error;
  }
  auto file = ffsfile::ParseFile(b);
  if (file) return ShowFfs(path, b.size(), *file.value);
  return Complain(path, "neither a TE image (" + te_error + ") nor an FFS file (" +
                            file.error + ")");
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Converts a PE32 image into a TE image that runs in place, optionally wrapped "
               "into a PEIM firmware file, or shows a TE image or firmware file."};
  std::string address, out_path, in_path, info_path, ffs_path, guid_text;
  auto* address_opt =
      app.add_option("--address", address, "Flash address of the TE header (decimal or 0x hex)");
  auto* out_opt = app.add_option("-o", out_path, "Output TE file");
  auto* in_opt = app.add_option("input", in_path, "Input PE32 image");
  auto* ffs_opt = app.add_option("--ffs", ffs_path, "Also write the TE image as a PEIM FFS file");
  auto* guid_opt = app.add_option("--guid", guid_text, "Name GUID of the FFS file");
  auto* info_opt =
      app.add_option("--info", info_path, "Show a TE image or FFS file: headers and sections");
  info_opt->excludes(address_opt)->excludes(out_opt)->excludes(in_opt)->excludes(ffs_opt)->excludes(
      guid_opt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "mkte: %s\n", OneLine(e.what()).c_str());
    return kExitUsage;
  }

  if (info_opt->count() != 0) return RunInfo(info_path);
  const char* usage =
      "mkte: usage: mkte --address ADDR -o OUT.te [--ffs OUT.ffs --guid GUID] IN.efi | "
      "mkte --info FILE\n";
  if (address_opt->count() == 0 || out_opt->count() == 0 || in_opt->count() == 0 ||
      ffs_opt->count() != guid_opt->count()) {
    if (ffs_opt->count() != guid_opt->count())
      std::fprintf(stderr, "mkte: --ffs and --guid go together\n");
    std::fprintf(stderr, "%s", usage);
    return kExitUsage;
  }
  std::optional<FfsRequest> ffs_request;
  if (ffs_opt->count() != 0) {
    auto guid = ParseGuidOption(guid_text);
    if (!guid) {
      Complain("", guid.error);
      return kExitUsage;
    }
    if (ffs_path == out_path) {
      std::fprintf(stderr, "mkte: --ffs and -o both name %s\n", out_path.c_str());
      return kExitUsage;
    }
    ffs_request = FfsRequest{ffs_path, *guid.value};
  }
  return RunConvert(address, in_path, out_path, ffs_request);
}
