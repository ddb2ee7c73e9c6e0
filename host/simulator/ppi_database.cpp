/*
 * Searches the installed descriptors in install order, by guest address for Remove and Contains
 * and by GUID for Locate.
 */
#include "ppi_database.h"

#include <algorithm>

namespace kiv::simulator {

bool PpiDatabase::Remove(uint32_t descriptor) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const InstalledPpi& p) { return p.descriptor == descriptor; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool PpiDatabase::Contains(uint32_t descriptor) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const InstalledPpi& p) { return p.descriptor == descriptor; });
}

std::optional<InstalledPpi> PpiDatabase::Locate(const Guid& guid, uint32_t instance) const {
  // The count drops only on a GUID match: with instance 1, the first match lowers it to 0 and the
  // second is returned.
  for (const InstalledPpi& p : entries_)
    if (p.guid == guid && instance-- == 0) return p;
  return std::nullopt;
}

}  // namespace kiv::simulator
