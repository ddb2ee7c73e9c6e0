// The record of every PEI service and flash-area call a guest made, in call
// order, so that tests can compare what the module asked for with a table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::simulator {

struct ServiceCall {
  std::string name;            // "InstallPpi", "CreateHob", "QueryArea", ...
  std::vector<uint32_t> args;  // the 32-bit stack slots, PeiServices first
  uint32_t status = 0;         // what the service answered in EAX
  bool operator==(const ServiceCall&) const = default;
};

using ServiceCalls = std::vector<ServiceCall>;

}  // namespace kiv::simulator
