// A decoded scenario made concrete: the flash regions' bytes and addresses,
// the flash-area service's answers, and the platform's failures, in the
// shapes both the simulator and the reference model take.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform.h"
#include "scenario.h"
#include "store_image.h"

namespace kiv::fuzz {

// Where low flash regions go: below the image (which runs in place at
// 0xFFF80000), far enough apart that no two share a page.
inline constexpr uint32_t kLowFlashBase[2] = {0xFFE00000u, 0xFFC00000u};

using agreement::Platform;

Platform Materialize(const Scenario& scenario);

// A store image from a description: the records, the header's Size and
// damage, cut or padded to its area size. `known` collects the records'
// data sizes.
Bytes BuildStoreBytes(const StorePlan& plan, agreement::KnownSizes* known = nullptr);

// The records of a store description, as the store builder takes them.
std::vector<store::RecordDesc> RecordDescs(const StorePlan& plan);

// For messages and the replay tool: what another module does between calls
// (the calls themselves are described as they are made).
std::string Describe(const CorruptStep& step);
std::string Describe(const BootModeStep& step);

}  // namespace kiv::fuzz
