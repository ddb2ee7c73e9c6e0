// Reading the tools' JSON inputs, vss's store descriptions and mkte's volume
// and ROM layouts: the text, then the fields of its objects.
//
// Every fault is one line that starts with the JSON path of the bad value
// ("variables[1].guid: not a GUID: ...", "files[2].at: ..."); a value the
// message quotes is shown as JSON text, and only its first characters.
// Numbers are JSON numbers or strings of decimal or 0x hex digits, as
// kiv::ParseNumber reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "guid.h"
#include "result.h"

namespace kiv::json {

// Objects keep their fields in the order they were written, so that a
// fault names the first bad field of the file.
using Json = nlohmann::ordered_json;

// The deepest nesting of objects and arrays an input may have. A layout
// needs 7 levels, a description 4; the bound keeps a hostile file from
// exhausting the stack of whatever walks or prints the value.
inline constexpr size_t kMaxDepth = 32;

// The value JSON text holds. Refused, with one line: a syntax error (its
// line and column), an object that names a field twice (the path of the
// second: JSON leaves its meaning open, and a reader would take one
// silently), and nesting deeper than kMaxDepth.
Result<Json> Parse(std::string_view text);

// The path of a member, "files[2].type", or "type" at the top level (an
// empty path); and of an element, "files[2]". A long key shows as its
// first characters.
std::string Member(std::string_view path, std::string_view key);
std::string Element(std::string_view path, size_t index);

// The value as JSON text, cut short past 60 characters.
std::string Shown(const Json& value);

// Refuses anything but an object.
Done CheckObject(const Json& value, std::string_view path);
// Refuses anything but an object, and any field of it outside `known`, so
// that a misspelt field is not silently ignored; the fault lists the known
// fields.
Done CheckFields(const Json& object, std::string_view path,
                 std::initializer_list<const char*> known);

// A whole number of at most `max`. Faults: a negative or fractional JSON
// number, one above `max`, a string that is not a number, any other value.
Result<uint64_t> ReadInteger(const Json& value, std::string_view path, uint64_t max);
Result<std::string> ReadString(const Json& value, std::string_view path);
Result<bool> ReadBool(const Json& value, std::string_view path);
// A GUID string, XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.
Result<Guid> ReadGuid(const Json& value, std::string_view path);

}  // namespace kiv::json
