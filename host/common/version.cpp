/*
 * Builds version strings from KIV_PROJECT_VERSION, a macro the build must define.
 */
#include "version.h"

namespace kiv {

const char* ProjectVersion() { return KIV_PROJECT_VERSION; }

std::string VersionText(std::string_view tool) {
  return std::string(tool) + " " + ProjectVersion() + " (VariablePei tools)";
}

}  // namespace kiv
