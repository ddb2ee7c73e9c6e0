/*
 * Formats calls, values and differences as one-line texts for messages. The Describe overloads
 * render a call from the arguments it was given, with null pointers shown as "null". Diff collects
 * a line for each value that differs between image and model, using the value formatters here, and
 * Result joins them into the model oracle's message.
 */
#include "reports.h"

#include <algorithm>
#include <span>

#include "efi_status.h"
#include "guids.h"
#include "platform.h"
#include "text.h"

namespace kiv::agreement {

std::string NameText(const std::u16string& name) {
  std::string s = "\"";
  for (char16_t u : name) {
    if (u >= 0x20 && u < 0x7F)
      s.push_back(char(u));
    else
      s += Format("\\u%04X", unsigned(u));
  }
  return s + "\"";
}

std::string GuidText(const std::optional<Guid>& guid) {
  if (!guid) return "null";
  const auto& vendors = VendorGuids();
  // The position gives the letter: index 0 is A, index 2 is C. A vendor GUID is therefore
  // recognised before the reset request's.
  for (size_t i = 0; i < vendors.size(); ++i)
    if (vendors[i] == *guid) return std::string(1, char('A' + i));
  if (*guid == guids::kResetRequestVar) return "reset";
  return FormatGuid(*guid);
}

std::string WordText(const std::optional<uint32_t>& word) { return word ? Hex(*word) : "null"; }

std::string BytesText(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) return "null";
  constexpr size_t kShown = 48;
  // The full size is printed even when the bytes are cut: 60 bytes give "60 bytes [", 48 values
  // and " ...]".
  const size_t shown = std::min(bytes->size(), kShown);
  return std::to_string(bytes->size()) + " bytes [" + HexBytes(std::span(bytes->data(), shown)) +
         (bytes->size() > kShown ? " ...]" : "]");
}

std::string ReportsText(const std::vector<AssertReport>& reports) {
  std::string s = "{";
  for (const auto& r : reports) s += " " + std::to_string(r.line) + ":" + r.expression;
  return s + " }";
}

std::string StatusText(const uint32_t& status) { return efi::StatusName(status); }

namespace {

std::string PpiText(simulator::VariablePpi ppi) {
  return ppi == simulator::VariablePpi::kReadOnly ? " (read-only PPI)" : "";
}

// Both arguments are evaluated before the call, so `text` is built even when the pointer is null
// and must not depend on it.
std::string PointerText(bool null, const std::string& text) { return null ? "null" : text; }

}  // namespace

std::string Describe(const simulator::GetVariableArgs& a, simulator::VariablePpi ppi) {
  return "GetVariable" + PpiText(ppi) + "(" + PointerText(a.null_name, NameText(a.name)) + ", " +
         PointerText(a.null_guid, GuidText(a.guid)) + ", Attributes " +
         PointerText(a.null_attributes, "given") + ", *DataSize " +
         PointerText(a.null_data_size, std::to_string(a.data_size)) + ", Data " +
         PointerText(a.null_data, std::to_string(a.DataBufferBytes()) + " bytes") + ")";
}

// Name text and buffer size appear together because the buffer's size can differ from what the
// name needs.
std::string Describe(const simulator::GetNextArgs& a, simulator::VariablePpi ppi) {
  return "GetNextVariableName" + PpiText(ppi) + "(*VariableNameSize " +
         PointerText(a.null_name_size, std::to_string(a.name_size)) + ", " +
         PointerText(a.null_name,
                     NameText(a.name) + " in " + std::to_string(a.NameBufferBytes()) + " bytes") +
         ", " + PointerText(a.null_guid, GuidText(a.guid)) + ")";
}

std::string Describe(const simulator::SetVariableArgs& a) {
  return "SetVariable(" + PointerText(a.null_name, NameText(a.name)) + ", " +
         PointerText(a.null_guid, GuidText(a.guid)) + ", attributes " + Hex(a.attributes) +
         ", DataSize " + std::to_string(a.DataSize()) + ", Data " +
         PointerText(a.NullData(), std::to_string(a.data.size()) + " bytes") + ")";
}

std::optional<std::string> Diff::Result() const {
  // No recorded line means that both sides agreed, which Run::Compare reads as success.
  if (lines_.empty()) return std::nullopt;
  std::string s = "model:";
  for (const auto& l : lines_) s += " " + l + ";";
  return s;
}

}  // namespace kiv::agreement
