// EFI_GUID values on the host: the 16 bytes as they lie in guest memory
// (Data1, Data2 and Data3 little-endian, then Data4 as is), and the usual
// registry text form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

using Guid = std::array<uint8_t, 16>;

// Parses the text form; any other length, a misplaced dash or a non-hex
// digit gives no value.
inline std::optional<Guid> ParseGuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  for (size_t i : {8u, 13u, 18u, 23u})
    if (text[i] != '-') return std::nullopt;
  auto hex = [&](size_t pos, size_t digits) -> std::optional<uint32_t> {
    uint32_t v = 0;
    for (size_t i = pos; i < pos + digits; ++i) {
      char c = text[i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = v << 4 | uint32_t(d);
    }
    return v;
  };
  Guid g{};
  auto d1 = hex(0, 8), d2 = hex(9, 4), d3 = hex(14, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  for (int i = 0; i < 4; ++i) g[i] = uint8_t(*d1 >> (8 * i));
  g[4] = uint8_t(*d2), g[5] = uint8_t(*d2 >> 8);
  g[6] = uint8_t(*d3), g[7] = uint8_t(*d3 >> 8);
  static constexpr size_t kTail[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    auto b = hex(kTail[i], 2);
    if (!b) return std::nullopt;
    g[8 + i] = uint8_t(*b);
  }
  return g;
}

// A GUID constant from its text form, for tables and tests; a bad text is a
// programming error and aborts.
inline Guid GuidOf(std::string_view text) {
  auto g = ParseGuid(text);
  if (!g) {
    std::fprintf(stderr, "bad GUID text: %.*s\n", int(text.size()), text.data());
    std::abort();
  }
  return *g;
}

inline std::string FormatGuid(const Guid& g) {
  char buf[37];
  std::snprintf(buf, sizeof buf,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10],
                g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

}  // namespace kiv
