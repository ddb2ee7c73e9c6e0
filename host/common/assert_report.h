// One assertion report the module sends to its debug agent (service 1 of
// int 0x21): the source path, the line and the asserted expression, as the
// simulator captures it, the model predicts it and the tools print it; and
// every report the module makes, from include/KivVariableReports.h.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "KivVariableReports.h"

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
// The same form in test failure messages.
inline void PrintTo(const AssertReport& r, std::ostream* os) { *os << FormatReport(r); }

// kReportConstructor, kReportQueryArea, kReportLocateFlashArea,
// kReportNoRoom: each report as the agent receives it.
#define KIV_REPORT_CONSTANT(Name, File, Line, Expression) \
  inline const AssertReport kReport##Name{File, Line, Expression};
KIV_VARIABLE_REPORTS(KIV_REPORT_CONSTANT)
#undef KIV_REPORT_CONSTANT

}  // namespace kiv
