#include "materialize.h"

#include <algorithm>

#include "address_space.h"
#include "text.h"

namespace kiv::fuzz {
namespace {


std::u16string Numbered(unsigned i) {
  std::u16string name = u"V";
  for (char c : std::to_string(i)) name.push_back(char16_t(c));
  return name;
}

Bytes RecordData(const RecordPlan& r) {
  if (r.data_from_input) return r.data_raw;
  return Bytes(r.data_length, r.data_fill);
}

// A raw store under a header that checks out: Size covers every byte after
// the header.
Bytes Sealed(Bytes bytes) {
  if (bytes.size() < store::kStoreHeaderBytes) bytes.resize(store::kStoreHeaderBytes, VAR_ERASED_BYTE);
  store::WriteStoreHeader(bytes,
                        store::NewStoreHeader(uint32_t(bytes.size() - store::kStoreHeaderBytes)));
  (void)store::SealStore(bytes);  // Size runs exactly to the end
  return bytes;
}

FLASH_AREA_ENTRY MakeEntry(const EntryPlan& e,
                                 const std::vector<model::FlashRegion>& flash) {
  const uint64_t r0 = flash.empty() ? kLowFlashBase[0] : flash[0].base;
  const uint64_t r1 = flash.size() > 1 ? flash[1].base : r0;
  FLASH_AREA_ENTRY out{};
  switch (e.base) {
    case 0:
      out.Base = r0;
      break;
    case 1:
      out.Base = r1;
      break;
    case 2:
      out.Base = r0 + e.base_value;
      break;
    case 3:
      out.Base = 0;
      break;
    case 4:
      out.Base = uint32_t(e.base_value);
      break;
    default:
      out.Base = r0 | uint64_t(uint32_t(e.base_value)) << 32;
      break;
  }
  const uint64_t base = uint32_t(out.Base);  // the module reads the low half
  const model::FlashRegion* region = model::RegionHolding(flash, base, 1);
  const uint64_t to_end = region ? region->base + region->bytes.size() - base : 0x1000;
  uint64_t store = store::kStoreHeaderBytes;
  if (region)
    store += store::GetLe32(region->bytes, base - region->base + offsetof(VAR_STORE_HEADER, Size))
                 .value_or(0);
  const uint64_t delta = e.length_value;
  switch (e.length) {
    case 0:
      out.Length = to_end;
      break;
    case 1:
      out.Length = store;
      break;
    case 2:
      out.Length = store > delta ? store - delta : 0;
      break;
    case 3:
      out.Length = store + delta;
      break;
    case 4:
      out.Length = e.length_value;
      break;
    case 5:
      out.Length = kAddressSpaceEnd - base;
      break;
    case 6:
      out.Length = kAddressSpaceEnd - base + delta;
      break;
    case 7:
      out.Length = uint64_t(0) - delta;
      break;
    default:
      out.Length = store::kStoreHeaderBytes + delta;
      break;
  }
  return out;
}

std::optional<simulator::QueryAreaAnswer> MakeAnswer(const AnswerPlan& a,
                                                  const std::vector<model::FlashRegion>& flash) {
  if (a.kind == 0) return std::nullopt;
  simulator::QueryAreaAnswer out;
  out.status = a.kind == 1 ? 0 : ErrorStatus(a.status);
  // A status that is no error comes with its outputs, as from any service.
  out.write_outputs_on_error = a.kind != 2 || !efi::IsError(out.status);
  for (const EntryPlan& e : a.entries) out.entries.push_back(MakeEntry(e, flash));
  return out;
}

}  // namespace

std::vector<store::RecordDesc> RecordDescs(const StorePlan& plan) {
  std::vector<store::RecordDesc> out;
  for (unsigned i = 0; i < plan.bulk; ++i) {
    store::RecordDesc d;
    d.name = Numbered(i);
    d.guid = GuidPool()[0];
    d.data = {uint8_t(i)};
    out.push_back(std::move(d));
  }
  const size_t first = out.size();
  for (const RecordPlan& r : plan.records) {
    store::RecordDesc d;
    const size_t i = out.size() - first;
    if (r.copy_of && r.copy_of <= i) {
      d.name = out[out.size() - r.copy_of].name;
      d.guid = out[out.size() - r.copy_of].guid;
    } else {
      d.name = NameOf(r.name);
      d.guid = GuidOf(r.guid);
    }
    d.attributes = RecordAttributes(r.attributes);
    d.data = RecordData(r);
    if (r.damage & RecordPlan::kDamageState) d.state = r.state;
    if (r.damage & RecordPlan::kDamageStartId) d.start_id = r.start_id;
    d.bad_data_crc = (r.damage & RecordPlan::kDamageBadCrc) && (d.attributes & VAR_ATTR_DATA_CRC) &&
                     !d.data.empty();
    d.omit_name_nul = r.damage & RecordPlan::kDamageNoNul;
    if (r.damage & RecordPlan::kDamageNameSize) d.name_size = r.name_size;
    if (r.damage & RecordPlan::kDamageDataSize) d.data_size = r.data_size;
    out.push_back(std::move(d));
  }
  return out;
}

Bytes BuildStoreBytes(const StorePlan& plan, agreement::KnownSizes* known) {
  store::StoreDesc desc;
  desc.records = RecordDescs(plan);
  uint64_t used = 0;
  for (const auto& r : desc.records) {
    used += store::RecordBytes(r).size();
    if (known) (*known)[{r.name, r.guid}] = uint32_t(r.data.size());
  }
  switch (plan.size_mode) {
    case 0:
      desc.data_size = uint32_t(used + plan.size_value);
      break;
    case 1:
      desc.data_size = uint32_t(used > plan.size_value ? used - plan.size_value : 0);
      break;
    case 2:
      desc.data_size = plan.size_value;
      break;
    default:
      desc.data_size = KIV_HOB_VARIABLE_STORE_RECORD_BYTES;
      break;
  }
  const uint64_t store_end = store::kStoreHeaderBytes + uint64_t(desc.data_size);
  desc.crc_mode = static_cast<store::CrcMode>(plan.crc_mode);
  desc.crc_value = plan.crc_value;
  // A Size past what is materialised cannot be checksummed; such a store
  // cannot fit its area anyway, so any CRC does.
  if (store_end > kMaxFlashBytes &&
      (desc.crc_mode == store::CrcMode::Computed || desc.crc_mode == store::CrcMode::Bad)) {
    desc.crc_mode = store::CrcMode::Explicit;
    desc.crc_value = 0x5EA1ED00u | plan.crc_mode;
  }
  if (plan.header_damage & StorePlan::kBadSignature) desc.signature = plan.signature;
  if (plan.header_damage & StorePlan::kBadFormat) desc.format = plan.format;
  if (plan.header_damage & StorePlan::kBadState) desc.state = plan.state;
  if (plan.header_damage & StorePlan::kBadFlags) desc.flags = plan.flags;
  uint64_t area = std::min<uint64_t>(store_end, kMaxFlashBytes);
  if (plan.area_mode == 1) area = area > plan.area_delta ? area - plan.area_delta : 0;
  if (plan.area_mode == 2) area += plan.area_delta;
  desc.area_size = std::clamp<uint64_t>(area, store::kStoreHeaderBytes, kMaxFlashBytes);
  auto built = store::BuildStore(desc);
  if (!built) return Sealed({});  // cannot happen within the limits above
  return built.value->bytes;
}

Platform Materialize(const Scenario& s) {
  Platform p;
  p.flash_ppi_installed = !(s.platform & Scenario::kNoFlashPpi);
  p.store_failure = agreement::CreateHobFailure(s.StoreFailure());
  p.cache_failure = agreement::CreateHobFailure(s.CacheFailure());
  p.boot_mode = BootMode(s.boot_mode);
  p.agent_status = AgentStatus(s.agent_status);
  bool top_taken = false;
  for (size_t i = 0; i < s.flash.size(); ++i) {
    const FlashPlan& f = s.flash[i];
    Bytes bytes;
    if (f.content == 0)
      bytes = BuildStoreBytes(f.store, &p.known_sizes);
    else if (f.content == 1)
      bytes = f.raw.empty() ? Bytes(store::kStoreHeaderBytes, VAR_ERASED_BYTE) : f.raw;
    else
      bytes = Sealed(f.raw);
    if (bytes.size() > kMaxFlashBytes) bytes.resize(kMaxFlashBytes);
    uint64_t base = kLowFlashBase[i] + f.offset;
    if (f.placement == 1 && !top_taken) {
      base = kAddressSpaceEnd - bytes.size();
      top_taken = true;
    }
    p.flash.push_back({uint32_t(base), std::move(bytes)});
  }
  if (auto a = MakeAnswer(s.primary, p.flash)) p.areas[FLASH_AREA_TYPE_PRIMARY] = *a;
  if (auto a = MakeAnswer(s.fallback, p.flash)) p.areas[FLASH_AREA_TYPE_FALLBACK] = *a;
  return p;
}

std::string Describe(const CorruptStep& c) {
  static const char* crc[] = {"CRC left", "CRC recomputed", "CRC zeroed"};
  std::string what = c.mode == 0   ? std::to_string(c.edits.size()) + " byte edits"
                     : c.mode == 1 ? "a rebuilt store"
                                   : "Size " + Hex(c.size);
  // The remainder keeps the index inside the three texts whatever crc holds.
  return "another module writes the HOB store: " + what + ", " + crc[c.crc % 3];
}

std::string Describe(const BootModeStep& b) {
  // Shows the mode after the same BootMode mapping that Materialize applies, not the scenario's
  // raw number.
  return "the boot mode becomes " + Hex(BootMode(b.mode));
}

}  // namespace kiv::fuzz
