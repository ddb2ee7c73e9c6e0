#include "symbol_map.h"

#include <cctype>
#include <vector>

#include "file_io.h"
#include "text.h"

namespace kiv::simulator {
namespace {

bool IsHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<uint64_t> ParseHex(std::string_view s) {
  if (!IsHex(s) || s.size() > 16) return std::nullopt;
  return std::stoull(std::string(s), nullptr, 16);
}

// "0001:00000040": a section number and an offset.
bool IsSectionOffset(std::string_view s) {
  size_t colon = s.find(':');
  return colon != std::string_view::npos && IsHex(s.substr(0, colon)) && IsHex(s.substr(colon + 1));
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

Result<SymbolMap> SymbolMap::Parse(std::string_view text) {
  static constexpr std::string_view kPreferred = "Preferred load address is ";
  static constexpr std::string_view kEntryPoint = "entry point at ";
  SymbolMap map;
  bool have_preferred = false;
  size_t line_number = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line_number;
    if (size_t at = line.find(kPreferred); at != std::string_view::npos) {
      auto words = Words(line.substr(at + kPreferred.size()));
      auto value = words.empty() ? std::nullopt : ParseHex(words[0]);
      if (!value)
        return Fail("map line " + std::to_string(line_number) +
                         ": preferred load address is not a hex number");
      map.preferred_ = *value;
      have_preferred = true;
      continue;
    }
    if (size_t at = line.find(kEntryPoint); at != std::string_view::npos) {
      auto words = Words(line.substr(at + kEntryPoint.size()));
      if (words.empty() || !IsSectionOffset(words[0]))
        return Fail("map line " + std::to_string(line_number) +
                         ": the entry point is not a section and an offset");
      const size_t colon = words[0].find(':');
      auto section = ParseHex(words[0].substr(0, colon));
      auto offset = ParseHex(words[0].substr(colon + 1));
      if (!section || !offset || *section > UINT32_MAX || *offset > UINT32_MAX)
        return Fail("map line " + std::to_string(line_number) +
                         ": the entry point's section or offset is out of range");
      map.entry_point_ = Place{uint32_t(*section), uint32_t(*offset)};
      continue;
    }
    auto words = Words(line);
    if (words.size() < 3 || !IsSectionOffset(words[0])) continue;
    auto address = ParseHex(words[2]);
    if (!address) {
      // A section table line: "0001:00000000 00001234H .text".
      std::string_view length = words[1];
      if (length.size() > 1 && length.back() == 'H') length.remove_suffix(1);
      const size_t colon = words[0].find(':');
      auto section = ParseHex(words[0].substr(0, colon));
      auto offset = ParseHex(words[0].substr(colon + 1));
      auto bytes = ParseHex(length);
      if (section && offset && bytes && *section <= UINT32_MAX && *offset <= UINT32_MAX &&
          *bytes <= UINT32_MAX)
        map.pieces_.push_back(
            {uint32_t(*section), uint32_t(*offset), uint32_t(*bytes), std::string(words[2])});
      continue;
    }
    std::string name(words[1]);
    if (map.by_name_.emplace(name, *address).second) map.by_address_.emplace(*address, name);
  }
  if (!have_preferred) return Fail("map has no 'Preferred load address' line");
  if (map.by_name_.empty()) return Fail("map lists no symbols");
  return map;
}

Result<SymbolMap> SymbolMap::Load(const std::string& path) {
  auto bytes = ReadRegularFile(path, kMaxFileBytes);
  if (!bytes) return Fail(path + ": " + bytes.error);
  auto map = Parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!map) map.error = path + ": " + map.error;
  return map;
}

std::optional<uint64_t> SymbolMap::Address(std::string_view name) const {
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> SymbolMap::NameAt(uint64_t address) const {
  if (auto it = by_address_.find(address); it != by_address_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> SymbolMap::Locate(uint64_t address) const {
  auto it = by_address_.upper_bound(address);
  if (it == by_address_.begin()) return std::nullopt;
  --it;
  if (address == it->first) return it->second;
  return it->second + Format("+0x%llx", (unsigned long long)(address - it->first));
}

}  // namespace kiv::simulator
