// The project's one version, which every tool's --version prints. It is the
// VERSION of the top-level project() in CMakeLists.txt.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// "0.1.0".
const char* ProjectVersion();

// What `TOOL --version` prints: "vss 0.1.0 (VariablePei tools)".
std::string VersionText(std::string_view tool);

}  // namespace kiv
