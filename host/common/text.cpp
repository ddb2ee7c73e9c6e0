#include "text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace kiv {

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // vsnprintf uses up the list it is given, so the second pass needs its own copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One extra byte holds the terminator vsnprintf writes, and is then dropped: "ab" needs 3
    // bytes and ends as 2.
    out.resize(size_t(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(size_t(n));
  }
  va_end(again);
  return out;
}

std::string Hex(uint64_t value, unsigned digits, HexCase letters) {
  // The width leaves out the "0x": 0x3F0 with 8 digits gives "0x000003F0".
  return Format(letters == HexCase::kUpper ? "0x%0*llX" : "0x%0*llx", int(digits),
                static_cast<unsigned long long>(value));
}

std::string HexBytes(std::span<const uint8_t> bytes, std::string_view separator) {
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += separator;
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

Result<uint64_t> ParseNumber(std::string_view text, uint64_t max) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const std::string_view digits = hex ? text.substr(2) : text;
  const std::string shown = "'" + Excerpt(text) + "'";
  if (digits.empty()) return Fail(shown + " is not a number");
  const uint64_t base = hex ? 16 : 10;
  uint64_t v = 0;
  bool over = false;
  for (char c : digits) {
    const int d = (c >= '0' && c <= '9')          ? c - '0'
                  : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                  : -1;
    if (d < 0) return Fail(shown + " is not a number (decimal, or hex after 0x)");
    if (v > (UINT64_MAX - uint64_t(d)) / base) over = true;
    v = v * base + uint64_t(d);
  }
  if (over || v > max)
    return Fail(shown + " is out of range (at most " +
                (hex ? Hex(max) : Format("%llu", static_cast<unsigned long long>(max))) + ")");
  return v;
}

std::string Excerpt(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max < 3 ? 0 : max - 3)) + "...";
}

std::string Count(uint64_t n, std::string_view singular, std::string_view plural) {
  return Format("%llu ", static_cast<unsigned long long>(n)) +
         std::string(n == 1 ? singular : plural);
}

std::string PrefixLines(std::string_view prefix, std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    // Without a further newline find gives npos, and min turns that into the end of the text.
    // "a\nb" and "a\nb\n" therefore give the same two lines.
    const size_t end = std::min(text.find('\n', at), text.size());
    out.append(prefix).append(text.substr(at, end - at)).append("\n");
    at = end + 1;
  }
  return out;
}

}  // namespace kiv
