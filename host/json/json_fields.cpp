#include "json_fields.h"

#include <cmath>
#include <vector>

#include "text.h"

namespace kiv::json {
namespace {

// "path: " before a fault, or nothing at the top level.
std::string At(std::string_view path) {
  return path.empty() ? std::string() : std::string(path) + ": ";
}

// Builds the value as the parser reads it, one event at a time, so that a
// duplicate field or a nesting too deep stops the parse where it is met,
// before any of it is built.
class Builder {
 public:
  Json root;
  std::string fault;  // set when the parse stopped

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(v); }
  bool string(Json::string_t& v) { return Put(std::move(v)); }
  bool binary(Json::binary_t&) { return Stop("", "binary data is no JSON text"); }
  bool start_object(size_t) { return Open(Json::object()); }
  bool start_array(size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& k) {
    Container& top = open_.back();
    const std::string path = Member(top.path, k);
    if (top.value->contains(k)) return Stop(path, "the field is given twice");
    key_ = std::move(k);
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 13:
    // ...; last read: '...'": the library's tag goes, and the text it last
    // read shows as its end, where the fault is.
    std::string what = e.what();
    if (size_t close = what.find("] "); what.starts_with("[") && close != std::string::npos)
      what = what.substr(close + 2);
    const std::string read = "; last read: '";
    if (size_t at = what.find(read); at != std::string::npos && what.ends_with("'")) {
      const std::string token = what.substr(at + read.size(), what.size() - at - read.size() - 1);
      if (token.size() > 20) what = what.substr(0, at + read.size()) + "..." + token.substr(token.size() - 17) + "'";
    }
    fault = "malformed JSON: " + what;
    return false;
  }

 private:
  struct Container {
    Json* value;
    std::string path;
  };

  // Where the next value goes, and its path.
  std::pair<Json*, std::string> Slot() {
    if (open_.empty()) return {&root, ""};
    Container& top = open_.back();
    if (top.value->is_array()) {
      const std::string path = Element(top.path, top.value->size());
      top.value->push_back(nullptr);
      return {&top.value->back(), path};
    }
    return {&(*top.value)[key_], Member(top.path, key_)};
  }

  template <typename T>
  bool Put(T&& v) {
    *Slot().first = std::forward<T>(v);
    return true;
  }

  bool Open(Json empty) {
    if (open_.size() == kMaxDepth)
      return Stop(open_.back().path,
                  Format("nested deeper than %zu objects and arrays", kMaxDepth));
    auto [slot, path] = Slot();
    *slot = std::move(empty);
    open_.push_back({slot, std::move(path)});
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  bool Stop(const std::string& path, const std::string& why) {
    fault = At(Excerpt(path)) + why;
    return false;
  }

  // The objects and arrays being filled, outermost first; each lies in its
  // parent, which is not changed while it is open.
  std::vector<Container> open_;
  std::string key_;  // of the next value of the innermost object
};

}  // namespace

Result<Json> Parse(std::string_view text) {
  Builder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder))
    return Fail(builder.fault.empty() ? "malformed JSON" : builder.fault);
  return std::move(builder.root);
}

// Keys as long as the longest a tool knows, and a little more, show whole.
constexpr size_t kShownKey = 40;

std::string Member(std::string_view path, std::string_view key) {
  const std::string k = Excerpt(key, kShownKey);
  return path.empty() ? k : std::string(path) + "." + k;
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
