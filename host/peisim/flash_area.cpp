/*
 * Answers the module's queries for flash areas from answers prepared on the host. Build lays the
 * descriptor, GUID and function table into guest memory and puts a thunk in the table, so a guest
 * call through it lands in QueryArea. The setters pass an answer through Lay, which copies its
 * entries into guest memory ahead of time; a query then only looks up the type and writes a count
 * and a pointer. Build has to come first, since the addresses it sets are zero until then.
 */
#include "flash_area.h"

#include <cstring>

#include "efi.h"
#include "text.h"

namespace peisim {

FlashAreaService::FlashAreaService(Machine& machine, ServiceCalls& log, uint32_t services_pointer)
    : machine_(machine), log_(log), services_pointer_(services_pointer) {}

// The three parts lie back to back: with `at` 0x1000 the GUID starts at 0x100C, the table at
// 0x101C, and the end is 0x1020, the 32 bytes of kLayoutBytes.
kiv::Done FlashAreaService::Build(uint32_t at) {
  namespace d = efi::ppi_descriptor;
  descriptor_ = at;
  guid_ = at + d::kBytes;
  table_ = guid_ + 16;
  if (kiv::Done s = machine_.Write(guid_, kiv::guids::kFlashAreaPpi.data(), 16); !s) return s;
  // The thunk captures this object's address, so the service must stay in place for as long as the
  // guest can call it.
  if (kiv::Done s =
          machine_.WriteValue<uint32_t>(table_, machine_.AddThunk([this] { QueryArea(); }));
      !s)
    return s;
  uint32_t descriptor[d::kBytes / 4];
  // The terminate flag makes this descriptor a complete list of one. Descriptor() repeats the same
  // flags, so the two must change together.
  descriptor[d::kFlags / 4] = efi::kPpiFlagPpi | efi::kPpiFlagTerminateList;
  descriptor[d::kGuid / 4] = guid_;
  descriptor[d::kPpi / 4] = table_;
  return machine_.Write(descriptor_, descriptor, sizeof descriptor);
}

InstalledPpi FlashAreaService::Descriptor() const {
  return {descriptor_, efi::kPpiFlagPpi | efi::kPpiFlagTerminateList, kiv::guids::kFlashAreaPpi,
          table_};
}

// The entries of an answer, laid out in a read-only buffer of their own.
kiv::Result<FlashAreaService::Stored> FlashAreaService::Lay(const std::string& name,
                                                            QueryAreaAnswer answer) {
  namespace e = efi::flash_area_entry;
  const uint64_t bytes = uint64_t(answer.entries.size()) * e::kBytes;
  // Tested in 64 bits, before the size is cast to uint32_t below. 26214 entries make 1048560 bytes
  // and pass; 26215 make 1048600 and fail.
  if (bytes > 0x100000) return kiv::Fail("too many flash-area entries");
  // The zero fill also sets the reserved field, which the loop skips.
  std::vector<uint8_t> array(bytes, 0);
  for (size_t i = 0; i < answer.entries.size(); ++i) {
    const FlashAreaEntry& entry = answer.entries[i];
    uint8_t* p = array.data() + i * e::kBytes;
    std::memcpy(p + e::kAttributes, &entry.attributes, 4);
    std::memcpy(p + e::kBase, &entry.base, 8);
    std::memcpy(p + e::kLength, &entry.length, 8);
    std::memcpy(p + e::kFileSystem, entry.file_system.data(), 16);
  }
  // Read-only to the guest; the host fills it.
  auto address = machine_.Alloc(name, RegionKind::kFlashAreaEntries, uint32_t(bytes), 0, kPermRead);
  if (!address) return kiv::Fail("no room for the flash-area entries");
  if (kiv::Done s = machine_.Write(*address.value, array.data(), array.size()); !s)
    return kiv::Fail(s.error);
  return Stored{std::move(answer), *address.value};
}

kiv::Done FlashAreaService::SetAnswer(uint32_t area_type, QueryAreaAnswer answer) {
  auto stored = Lay(kiv::Format("flash-area entries of type 0x%x", area_type), std::move(answer));
  // On failure the former answer for the type stays in force.
  if (!stored) return kiv::Fail(stored.error);
  answers_[area_type] = std::move(*stored);
  return {};
}

kiv::Done FlashAreaService::SetAnswerForEveryType(QueryAreaAnswer answer) {
  auto stored = Lay("flash-area entries of every type", std::move(answer));
  if (!stored) return kiv::Fail(stored.error);
  // Dropped because QueryArea looks here first; a later SetAnswer still takes precedence for its
  // own type.
  answers_.clear();
  every_type_ = std::move(*stored);
  return {};
}

void FlashAreaService::QueryArea() {
  static const std::string kName = "QueryArea";
  std::vector<uint32_t> args;
  for (unsigned i = 0; i < 6; ++i) {
    auto v = machine_.StackArg(kName, i);
    if (!v) return;
    args.push_back(*v);
  }
  using kiv::Format;
  constexpr FaultKind kMisuse = FaultKind::kServiceMisuse;
  const uint32_t this_ppi = args[1], num_out = args[4], entries_out = args[5];
  // Misuse ends the call as a fault before anything is written or logged, so Calls() holds only
  // queries that were answered.
  if (args[0] != services_pointer_)
    return machine_.Fail(
        kMisuse,
        Format("QueryArea: PeiServices argument 0x%08x is not the services pointer 0x%08x", args[0],
               services_pointer_),
        args[0]);
  if (this_ppi != table_)
    return machine_.Fail(kMisuse,
                         Format("QueryArea: This 0x%08x is not the PPI 0x%08x", this_ppi, table_),
                         this_ppi);
  // Both pointers are tested before either is written, so a bad Entries pointer leaves *NumEntries
  // unchanged.
  for (auto [what, address] : {std::pair{"NumEntries", num_out}, {"Entries", entries_out}}) {
    if (!machine_.GuestCanWrite(address, 4))
      return machine_.Fail(kMisuse,
                           Format("QueryArea: %s 0x%08x is not writable (%s)", what, address,
                                  machine_.Describe(address).c_str()),
                           address);
  }
  // A type the platform has no area of: no entries, and no error, which the
  // module would report.
  uint32_t status = kiv::efi::kSuccess;
  auto it = answers_.find(args[2]);
  const Stored* answer = it != answers_.end() ? &it->second : every_type_ ? &*every_type_ : nullptr;
  if (!answer) {
    if (!machine_.WriteValueOrFault<uint32_t>(num_out, 0)) return;
  } else {
    const Stored& s = *answer;
    status = s.answer.status;
    if (status == kiv::efi::kSuccess || s.answer.write_outputs_on_error) {
      if (!machine_.WriteValueOrFault<uint32_t>(num_out, uint32_t(s.answer.entries.size())) ||
          !machine_.WriteValueOrFault<uint32_t>(entries_out, s.array))
        return;
    }
  }
  calls_.push_back({args[2], this_ppi, args[3], num_out, entries_out, status});
  log_.push_back({kName, args, status});
  machine_.SetEax(status);
}

}  // namespace peisim
