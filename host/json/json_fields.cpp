#include "json_fields.h"

#include <cmath>

#include "text.h"

namespace kiv::json {
namespace {

// "path: " before a fault, or nothing at the top level.
std::string At(std::string_view path) {
  return path.empty() ? std::string() : std::string(path) + ": ";
}

}  // namespace

std::string Member(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

std::string Element(std::string_view path, size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

std::string Shown(const Json& value) {
  std::string text = value.dump();
  return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

Done CheckObject(const Json& value, std::string_view path) {
  if (!value.is_object()) return Fail(At(path) + "expected an object, got " + Shown(value));
  return {};
}

Done CheckFields(const Json& object, std::string_view path,
                 std::initializer_list<const char*> known) {
  if (Done object_checked = CheckObject(object, path); !object_checked) return object_checked;
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool found = false;
    for (const char* k : known) found = found || it.key() == k;
    if (found) continue;
    std::string list;
    for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
    return Fail(Member(path, it.key()) + ": unknown field (expected one of: " + list + ")");
  }
  return {};
}

Result<uint64_t> ReadInteger(const Json& value, std::string_view path, uint64_t max) {
  using ull = unsigned long long;
  uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    return Fail(At(path) + Shown(value) + " is negative");
  } else if (value.is_number_float()) {
    // JSON parsers read a whole number too large for 64 bits as a float.
    const double d = value.get<double>();
    return Fail(At(path) + Shown(value) +
                (d == std::floor(d) && d > double(max)
                     ? Format(" is out of range (at most %llu)", ull(max))
                     : std::string(" is not a whole number")));
  } else if (value.is_string()) {
    auto parsed = ParseNumber(value.get<std::string>(), max);
    if (!parsed) return Fail(At(path) + parsed.error);
    n = *parsed;
  } else {
    return Fail(At(path) + "expected a number, got " + Shown(value));
  }
  if (n > max)
    return Fail(At(path) + Format("%llu is out of range (at most %llu)", ull(n), ull(max)));
  return n;
}

Result<std::string> ReadString(const Json& value, std::string_view path) {
  if (!value.is_string()) return Fail(At(path) + "expected a string, got " + Shown(value));
  return value.get<std::string>();
}

Result<bool> ReadBool(const Json& value, std::string_view path) {
  if (!value.is_boolean()) return Fail(At(path) + "expected true or false, got " + Shown(value));
  return value.get<bool>();
}

Result<Guid> ReadGuid(const Json& value, std::string_view path) {
  if (!value.is_string()) return Fail(At(path) + "expected a GUID string, got " + Shown(value));
  auto guid = ParseGuid(value.get<std::string>());
  if (!guid)
    return Fail(At(path) + "not a GUID: " + Shown(value) +
                " (expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
  return *guid;
}

}  // namespace kiv::json
