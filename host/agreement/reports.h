// The texts of a run that people read: the calls as they were made, the
// values the image and the model gave, and the side-by-side differences
// that make the model oracle's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assert_report.h"
#include "guid.h"
#include "service_client.h"

namespace kiv::agreement {

// "\"Lang\"", with units outside printable ASCII as \uXXXX.
std::string NameText(const std::u16string& name);
// A, B, C for the vendor GUIDs, "reset" for the reset request's, else the GUID.
// "null" when absent.
std::string GuidText(const std::optional<Guid>& guid);
std::string WordText(const std::optional<uint32_t>& word);  // "0x10", "null"
// "20 bytes [CC CC ...]": at most the first 48 bytes.
std::string BytesText(const std::optional<std::vector<uint8_t>>& bytes);
// "{ LINE:EXPRESSION ... }": each report's line and expression.
std::string ReportsText(const std::vector<AssertReport>& reports);
std::string StatusText(const uint32_t& status);  // "EFI_NOT_FOUND"

// A call as the service client makes it:
// "GetVariable (read-only PPI)(\"A\", B, Attributes given, *DataSize 16, Data 16 bytes)".
std::string Describe(const simulator::GetVariableArgs& a, simulator::VariablePpi ppi);
std::string Describe(const simulator::GetNextArgs& a, simulator::VariablePpi ppi);
std::string Describe(const simulator::SetVariableArgs& a);

// What the image and the model answered, each output that differs on a
// line: "model: status: image EFI_SUCCESS, model EFI_NOT_FOUND; ...".
class Diff {
 public:
  template <typename T, typename F>
  void Check(const char* what, const T& image, const T& model, F text) {
    if (!(image == model))
      lines_.push_back(std::string(what) + ": image " + text(image) + ", model " + text(model));
  }
  std::optional<std::string> Result() const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace kiv::agreement
