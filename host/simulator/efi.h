// The PEI Foundation's layouts as the simulated platform lays them out in
// guest memory and reads them back: the services table and the PPI
// descriptor (KivPeiServices.h), the HOBs (KivPiFormats.h), the flash-area
// entries (KivFlashAreaPpi.h) and the variable PPIs' member tables
// (KivVariablePpi.h). Guest memory is IA-32, little-endian with 32-bit
// pointers, as is the host's for the pointer-free layouts: those are the
// headers' structs, written and read as they are. For the services table
// and the descriptor, which hold pointers, the headers give byte offsets.
#pragma once

#include <cstdint>

#include "KivFlashAreaPpi.h"
#include "KivPeiServices.h"
#include "KivPiFormats.h"
#include "KivVariablePpi.h"

namespace kiv::simulator {

// A PPI descriptor's bytes on IA-32: one word a field.
inline constexpr uint32_t kPpiDescriptorBytes = 4 * KIV_PEI_PPI_DESCRIPTOR_WORDS;

// The name of the service slot at this offset in the services table
// ("ReInstallPpi"), or "" where no slot is.
const char* ServiceSlotName(uint32_t offset);

}  // namespace kiv::simulator
