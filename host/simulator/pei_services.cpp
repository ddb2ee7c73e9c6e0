/*
 * Answers the guest's calls to PEI services on the host. Build fills a table in guest memory with
 * thunks, so a guest call through a slot lands in one of the handlers below. A handler reads its
 * arguments from the guest stack, checks the pointers, writes its results to guest memory and
 * finishes in Answer, which logs the call and sets EAX. A path that faults returns before Answer,
 * so that call is not logged. Build has to run before the guest calls a service, because Args
 * compares the first argument with the pointer address recorded there.
 */
#include "pei_services.h"

#include <tuple>
#include <utility>

#include "efi.h"
#include "efi_status.h"
#include "text.h"

namespace kiv::simulator {

// Only references are kept, so all four objects must outlive this one.
PeiServices::PeiServices(Machine& machine, HobList& hobs, PpiDatabase& ppis, ServiceCalls& log)
    : machine_(machine), hobs_(hobs), ppis_(ppis), log_(log) {}

Done PeiServices::Build(uint32_t table_address, uint32_t pointer_address) {
  table_ = table_address;
  pointer_ = pointer_address;
  // HeaderSize is the whole table's; nothing checks CRC32.
  const EFI_TABLE_HEADER header{PEI_SERVICES_SIGNATURE, PEI_SERVICES_REVISION,
                                KIV_PEI_SERVICES_BYTES, 0, 0};
  if (Done s = machine_.Write(table_, &header, sizeof header); !s) return s;
  const std::map<uint32_t, void (PeiServices::*)()> implemented = {
      {KIV_PEI_SERVICE_OFFSET(InstallPpi), &PeiServices::InstallPpi},
      {KIV_PEI_SERVICE_OFFSET(LocatePpi), &PeiServices::LocatePpi},
      {KIV_PEI_SERVICE_OFFSET(GetBootMode), &PeiServices::GetBootMode},
      {KIV_PEI_SERVICE_OFFSET(GetHobList), &PeiServices::GetHobList},
      {KIV_PEI_SERVICE_OFFSET(CreateHob), &PeiServices::CreateHob},
  };
  // Slots start right after the header and are 4 bytes wide, as guest pointers are. Each gets a
  // thunk, so a call through one without a handler still reaches the host and can be named.
  for (uint32_t slot = sizeof header; slot < KIV_PEI_SERVICES_BYTES; slot += 4) {
    auto it = implemented.find(slot);
    // The thunks capture this, so the object must stay at the same address for as long as the
    // guest can call them.
    uint32_t thunk = it != implemented.end()
                         ? machine_.AddThunk([this, fn = it->second] { (this->*fn)(); })
                         : machine_.AddThunk([this, slot] { Unimplemented(slot); });
    if (Done s = machine_.WriteValue<uint32_t>(table_ + slot, thunk); !s) return s;
  }
  // The guest is handed pointer_, not the table, so it goes through two loads: pointer_ gives
  // table_, and table_ + slot gives the thunk.
  return machine_.WriteValue<uint32_t>(pointer_, table_);
}

// n must be at least 1, since the first argument is always checked.
std::optional<std::vector<uint32_t>> PeiServices::Args(const std::string& name, unsigned n) {
  std::vector<uint32_t> args;
  for (unsigned i = 0; i < n; ++i) {
    auto v = machine_.StackArg(name, i);
    if (!v) return std::nullopt;
    args.push_back(*v);
  }
  if (args[0] != pointer_) {
    machine_.Fail(FaultKind::kServiceMisuse,
                  name + ": PeiServices argument " + AddressText(args[0]) +
                      " is not the services pointer " + AddressText(pointer_),
                  args[0]);
    return std::nullopt;
  }
  return args;
}

// Zero gets no special treatment here, so a caller with an optional output has to test for null
// first.
bool PeiServices::CheckWritable(const std::string& name, const char* what, uint32_t address,
                                uint32_t n) {
  if (machine_.GuestCanWrite(address, n)) return true;
  machine_.Fail(FaultKind::kServiceMisuse,
                name + ": " + what + " " + AddressText(address) + " is not writable (" +
                    machine_.Describe(address) + ")",
                address);
  return false;
}

// Call this last, once the outputs are written, so the log holds only calls that returned a status
// to the guest.
void PeiServices::Answer(const std::string& name, std::vector<uint32_t> args, uint32_t status) {
  log_.push_back({name, std::move(args), status});
  machine_.SetEax(status);
}

void PeiServices::Unimplemented(uint32_t slot) {
  machine_.Fail(FaultKind::kUnimplementedService,
                Format("call to unimplemented PEI service slot 0x%02X (%s)", slot,
                            ServiceSlotName(slot)),
                table_ + slot);
}

// InstallPpi(PeiServices, PpiList)
void PeiServices::InstallPpi() {
  static const std::string kName = "InstallPpi";
  auto args = Args(kName, 2);
  if (!args) return;
  std::optional<uint32_t> status;
  // A scripted status is used before the list is looked at, so even a bad list pointer gets it.
  // The exchange clears it, and the next call works normally.
  if (next_install_) {
    status = std::exchange(next_install_, std::nullopt);
  } else {
    status = InstallList((*args)[1]);
    // No status means the call has already faulted, so there is nothing to answer.
    if (!status) return;
  }
  Answer(kName, *args, *status);
}

// Checks the whole list before installing any of it, so a bad descriptor
// leaves the database as it was.
std::optional<uint32_t> PeiServices::InstallList(uint32_t list) {
  static const std::string kName = "InstallPpi";
  // A null list is an error the guest can handle, so it gets a status, while an unreadable one
  // faults.
  if (list == 0) return efi::kInvalidParameter;
  std::vector<InstalledPpi> add;
  for (uint32_t at = list;; at += kPpiDescriptorBytes) {
    // This also bounds the walk: a list with no terminator stops after 64 descriptors instead of
    // running on through memory.
    if (add.size() == PpiDatabase::kCapacity) return efi::kOutOfResources;
    if (!machine_.GuestCanRead(at, kPpiDescriptorBytes)) {
      machine_.Fail(FaultKind::kServiceMisuse,
                    kName + ": descriptor " + AddressText(at) + " is not readable (" +
                        machine_.Describe(at) + ")",
                    at);
      return std::nullopt;
    }
    uint32_t descriptor[KIV_PEI_PPI_DESCRIPTOR_WORDS];
    if (!machine_.ReadOrFault(at, descriptor, sizeof descriptor)) return std::nullopt;
    InstalledPpi p;
    p.descriptor = at;
    p.flags = descriptor[KIV_PEI_WORD_Flags];
    const uint32_t guid = descriptor[KIV_PEI_WORD_Guid];
    p.ppi = descriptor[KIV_PEI_WORD_Ppi];
    // One descriptor without the PPI flag rejects the whole list, including the good ones before
    // it.
    if (!(p.flags & EFI_PEI_PPI_DESCRIPTOR_PPI)) return efi::kInvalidParameter;
    if (!machine_.GuestCanRead(guid, sizeof(EFI_GUID))) {
      machine_.Fail(FaultKind::kServiceMisuse,
                    kName + ": GUID pointer " + AddressText(guid) + " of descriptor " +
                        AddressText(at) + " is not readable (" + machine_.Describe(guid) + ")",
                    guid);
      return std::nullopt;
    }
    if (!machine_.ReadOrFault(guid, p.guid.data(), p.guid.size())) return std::nullopt;
    add.push_back(p);
    // The flag sits on the last real descriptor, so that entry is added before the loop ends.
    if (p.flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // The list goes in whole or not at all: with 60 installed, a list of 5 would make 65, over the
  // limit of 64, and adds none.
  if (!ppis_.HasRoomFor(add.size())) return efi::kOutOfResources;
  for (const InstalledPpi& p : add) ppis_.Add(p);
  return efi::kSuccess;
}

// LocatePpi(PeiServices, Guid, Instance, Descriptor (optional), Ppi)
void PeiServices::LocatePpi() {
  static const std::string kName = "LocatePpi";
  auto args = Args(kName, 5);
  if (!args) return;
  auto [guid_ptr, instance, descriptor_out, ppi_out] =
      std::tuple((*args)[1], (*args)[2], (*args)[3], (*args)[4]);
  if (!machine_.GuestCanRead(guid_ptr, sizeof(EFI_GUID))) {
    machine_.Fail(FaultKind::kServiceMisuse,
                  kName + ": Guid " + AddressText(guid_ptr) + " is not readable (" +
                      machine_.Describe(guid_ptr) + ")",
                  guid_ptr);
    return;
  }
  // Outputs are checked before the lookup, so a bad pointer faults even when the PPI would not be
  // found.
  if (!CheckWritable(kName, "Ppi", ppi_out, 4)) return;
  if (descriptor_out != 0 && !CheckWritable(kName, "Descriptor", descriptor_out, 4)) return;
  Guid guid;
  if (!machine_.ReadOrFault(guid_ptr, guid.data(), guid.size())) return;
  auto found = ppis_.Locate(guid, instance);
  // When nothing matches, both outputs keep their old contents and the guest sees only the status.
  if (found) {
    if (!machine_.WriteValueOrFault<uint32_t>(ppi_out, found->ppi)) return;
    if (descriptor_out != 0 &&
        !machine_.WriteValueOrFault<uint32_t>(descriptor_out, found->descriptor))
      return;
  }
  Answer(kName, *args, found ? efi::kSuccess : efi::kNotFound);
}

// GetBootMode(PeiServices, BootMode)
void PeiServices::GetBootMode() {
  static const std::string kName = "GetBootMode";
  auto args = Args(kName, 2);
  if (!args || !CheckWritable(kName, "BootMode", (*args)[1], 4)) return;
  if (!machine_.WriteValueOrFault<uint32_t>((*args)[1], boot_mode_)) return;
  Answer(kName, *args, efi::kSuccess);
}

// GetHobList(PeiServices, HobList)
void PeiServices::GetHobList() {
  static const std::string kName = "GetHobList";
  auto args = Args(kName, 2);
  if (!args || !CheckWritable(kName, "HobList", (*args)[1], 4)) return;
  if (!machine_.WriteValueOrFault<uint32_t>((*args)[1], hobs_.Head())) return;
  Answer(kName, *args, efi::kSuccess);
}

// CreateHob(PeiServices, Type, Length, Hob): Type and Length are UINT16 in
// 32-bit stack slots; the log keeps the slots as passed.
void PeiServices::CreateHob() {
  static const std::string kName = "CreateHob";
  auto args = Args(kName, 4);
  if (!args) return;
  // Only the low 16 bits count: a slot holding 0x00010018 means a length of 0x18.
  uint16_t type = uint16_t((*args)[1]);
  uint16_t length = uint16_t((*args)[2]);
  uint32_t hob_out = (*args)[3];
  if (!CheckWritable(kName, "Hob", hob_out, 4)) return;
  // A one-shot answer comes before the failures set by length. It is used up only after the Hob
  // pointer has passed its check.
  if (next_create_) {
    NextCreate next = *std::exchange(next_create_, std::nullopt);
    // A plain scripted failure has no fake value, which never equals kPointerNull, so the guest's
    // pointer stays untouched.
    if (next.fake == FakeHob::kPointerNull && !machine_.WriteValueOrFault<uint32_t>(hob_out, 0))
      return;
    return Answer(kName, *args, next.status);
  }
  // Unlike the one-shot answers, these entries stay and apply to each later request of that
  // length.
  if (auto it = fail_length_.find(length); it != fail_length_.end())
    return Answer(kName, *args, it->second);
  std::optional<HobList::Created> created = hobs_.Create(type, length);
  if (!created) return;  // the call faulted
  // The pointer is written only on success; any other status is still logged and returned.
  if (created->status == efi::kSuccess &&
      !machine_.WriteValueOrFault<uint32_t>(hob_out, created->address))
    return;
  Answer(kName, *args, created->status);
}

}  // namespace kiv::simulator
