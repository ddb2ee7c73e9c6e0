#include "readable.h"

#include "guids.h"
#include "store_format.h"
#include "store_image.h"
#include "text.h"

namespace kiv::vss {
namespace {

using namespace store;

using ull = unsigned long long;

// Why the walk's end leaves records unread; empty for the ends a sound store
// has (its erased tail, its record start limit, the top of the address
// space).
std::string DamagedEnd(const WalkStop& stop) {
  switch (stop.end) {
    case WalkEnd::kForeignStartId:
      if (stop.start_id == kErasedStartId) return {};
      break;
    case WalkEnd::kOversized:
    case WalkEnd::kPastStoreBytes:
    case WalkEnd::kPastBytes:
    case WalkEnd::kPastTop:
      break;
    case WalkEnd::kNoHeader:
    case WalkEnd::kPastStartLimit:
    case WalkEnd::kAtTop:
      return {};
  }
  return stop.Reason() + ": the walk ends there, so no record from it on is read";
}

// Why a reader cannot get this live record; empty when it can.
std::string Unreadable(const Record& r, const std::vector<const Record*>& earlier_live) {
  if (!r.stored_name.terminated)
    return Format("no NUL within its NameSize of %u bytes: no name finds it, and enumeration "
                  "steps over it",
                  r.header.NameSize);
  if (r.stored_name.units.empty())
    return "an empty name: no lookup finds it by name (the empty name stands for the first live "
           "record), and enumeration steps over it";
  for (const Record* e : earlier_live) {
    if (e->Vendor() == r.Vendor() && e->HasName(r.stored_name.units))
      return Format("a second live record with the name and GUID of the one at offset 0x%llX: "
                    "lookups find that one, and enumeration steps over this one",
                    ull(e->offset));
  }
  if (!r.DataIntact())
    return "its data fails its CRC-32: lookups answer EFI_NOT_FOUND and enumeration steps over it";
  return {};
}

}  // namespace

Readability CheckReadable(std::span<const uint8_t> bytes) {
  Readability out;
  const StoreWalk walk = WalkStore(bytes, {.limit_included = true});
  std::vector<const Record*> earlier_live;
  for (const Record& r : walk.records) {
    ++out.records;
    if (!r.Live()) continue;
    ++out.live;
    const std::string why = Unreadable(r, earlier_live);
    if (why.empty())
      ++out.readable;
    else
      out.warnings.push_back(Format("record at offset 0x%llX (\"%s\"): ", ull(r.offset),
                                    PrintableText(r.stored_name.units).c_str()) +
                             why);
    earlier_live.push_back(&r);
  }
  if (std::string why = DamagedEnd(walk.stop); !why.empty()) out.warnings.push_back(why);
  // The reset request's test is a lookup: the first live record of the
  // name and GUID, whatever its data.
  for (const Record* r : earlier_live) {
    if (r->Vendor() != guids::kResetRequestVar || !r->HasName(kResetRequestName)) continue;
    out.reset_requested = true;
    out.warnings.push_back(Format("record at offset 0x%llX (\"ResetNVRam\", %s): a reset "
                                  "request: the module hides every variable of both stores and "
                                  "refuses every write",
                                  ull(r->offset), FormatGuid(guids::kResetRequestVar).c_str()));
    break;
  }
  if (!out.reset_requested && out.readable == 0)
    out.warnings.push_back("no record is readable: the module takes the store, but finds no "
                           "variable in it");
  return out;
}

}  // namespace kiv::vss
