/*
 * Plays the guest-callable service that reports flash areas, with answers chosen by the host.
 * Build puts descriptor, GUID and a one-entry member table into guest memory, and that entry is a
 * thunk that leads to QueryArea. Answers are laid out in guest buffers when they are set, so a
 * query only looks one up, writes a count and a pointer, and logs the call. Build has to come
 * first, as QueryArea compares the guest's This pointer with the table address fixed there.
 */
#include "flash_area.h"

#include "efi.h"
#include "efi_status.h"
#include "guids.h"
#include "text.h"

namespace kiv::simulator {

FLASH_AREA_ENTRY AreaEntry(uint64_t base, uint64_t length, uint32_t attributes,
                           const Guid& file_system) {
  return {attributes, 0, base, length, EfiGuid(file_system)};
}

FlashAreaService::FlashAreaService(Machine& machine, ServiceCalls& log, uint32_t services_pointer)
    : machine_(machine), log_(log), services_pointer_(services_pointer) {}

Done FlashAreaService::Build(uint32_t at) {
  // The three pieces lie back to back, kLayoutBytes in all, and the caller must have that much
  // mapped at `at`.
  descriptor_ = at;
  guid_ = at + kPpiDescriptorBytes;
  table_ = guid_ + sizeof(EFI_GUID);
  if (Done s = machine_.Write(guid_, guids::kFlashAreaPpi.data(), sizeof(EFI_GUID)); !s)
    return s;
  // The thunk captures `this`, so the service must not move afterwards.
  if (Done s =
          machine_.WriteValue<uint32_t>(table_, machine_.AddThunk([this] { QueryArea(); }));
      !s)
    return s;
  uint32_t descriptor[KIV_PEI_PPI_DESCRIPTOR_WORDS];
  descriptor[KIV_PEI_WORD_Flags] = kFlags;
  descriptor[KIV_PEI_WORD_Guid] = guid_;
  descriptor[KIV_PEI_WORD_Ppi] = table_;
  return machine_.Write(descriptor_, descriptor, sizeof descriptor);
}

InstalledPpi FlashAreaService::Descriptor() const {
  return {descriptor_, kFlags, guids::kFlashAreaPpi, table_};
}

// The entries of an answer, laid out in a read-only buffer of their own.
Result<FlashAreaService::Stored> FlashAreaService::Lay(const std::string& name,
                                                            QueryAreaAnswer answer) {
  // The product is 64-bit and at most 1 MiB once past the check, so the cast to uint32_t loses
  // nothing. With no entries the address is an unmapped one and nothing is written.
  const uint64_t bytes = uint64_t(answer.entries.size()) * sizeof(FLASH_AREA_ENTRY);
  if (bytes > 0x100000) return Fail("too many flash-area entries");
  // Read-only to the guest; the host fills it.
  auto address = machine_.Alloc(name, RegionKind::kFlashAreaEntries, uint32_t(bytes), 0, kPermRead);
  if (!address) return Fail("no room for the flash-area entries");
  if (Done s = machine_.Write(*address.value, answer.entries.data(), bytes); !s)
    return Fail(s.error);
  return Stored{std::move(answer), *address.value};
}

Done FlashAreaService::SetAnswer(uint32_t area_type, QueryAreaAnswer answer) {
  auto stored = Lay(Format("flash-area entries of type 0x%x", area_type), std::move(answer));
  if (!stored) return Fail(stored.error);
  answers_[area_type] = std::move(*stored);
  return {};
}

Done FlashAreaService::SetAnswerForEveryType(QueryAreaAnswer answer) {
  // Laid out first, so a failure leaves the earlier answers in place. A later SetAnswer still
  // overrides this one for its own type.
  auto stored = Lay("flash-area entries of every type", std::move(answer));
  if (!stored) return Fail(stored.error);
  answers_.clear();
  every_type_ = std::move(*stored);
  return {};
}

void FlashAreaService::QueryArea() {
  static const std::string kName = "QueryArea";
  std::vector<uint32_t> args;
  for (unsigned i = 0; i < 6; ++i) {
    auto v = machine_.StackArg(kName, i);
    // StackArg has already faulted the call when it returns nothing.
    if (!v) return;
    args.push_back(*v);
  }
  constexpr FaultKind kMisuse = FaultKind::kServiceMisuse;
  // Of the others, args[2] is the area type and args[3] the reserved word, which is logged but not
  // checked.
  const uint32_t this_ppi = args[1], num_out = args[4], entries_out = args[5];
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
  // Both pointers are checked before either is written, even when the answer will leave them
  // alone.
  for (auto [what, address] : {std::pair{"NumEntries", num_out}, {"Entries", entries_out}}) {
    if (!machine_.GuestCanWrite(address, 4))
      return machine_.Fail(kMisuse,
                           Format("QueryArea: %s 0x%08x is not writable (%s)", what, address,
                                  machine_.Describe(address).c_str()),
                           address);
  }
  // A type the platform has no area of: no entries, and no error, which the
  // module would report.
  uint32_t status = efi::kSuccess;
  auto it = answers_.find(args[2]);
  // An answer for the exact type wins over the one for every type.
  const Stored* answer = it != answers_.end() ? &it->second : every_type_ ? &*every_type_ : nullptr;
  if (!answer) {
    if (!machine_.WriteValueOrFault<uint32_t>(num_out, 0)) return;
  } else {
    const Stored& s = *answer;
    status = s.answer.status;
    if (status == efi::kSuccess || s.answer.write_outputs_on_error) {
      if (!machine_.WriteValueOrFault<uint32_t>(num_out, uint32_t(s.answer.entries.size())) ||
          !machine_.WriteValueOrFault<uint32_t>(entries_out, s.array))
        return;
    }
  }
  // Reached only when no step faulted, so a misused call appears in neither log.
  calls_.push_back({args[2], this_ppi, args[3], num_out, entries_out, status});
  log_.push_back({kName, args, status});
  machine_.SetEax(status);
}

}  // namespace kiv::simulator
