// One assertion report the module sends to its debug agent (service 1 of
// int 0x21): the source path, the line and the asserted expression, as the
// simulator captures it, the model predicts it and the tools print it.
#pragma once

#include <cstdint>
#include <string>

namespace kiv {

struct AssertReport {
  std::string file;
  uint32_t line = 0;
  std::string expression;
  bool operator==(const AssertReport&) const = default;
};

// "file(line): expression", the form a debug console shows.
inline std::string FormatReport(const AssertReport& r) {
  return r.file + "(" + std::to_string(r.line) + "): " + r.expression;
}

}  // namespace kiv
