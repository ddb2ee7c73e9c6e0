/*
 * Turns a typed request into one guest call and a typed result. Each service method first resolves
 * the member's address through the PPI database, so a missing PPI fails before a buffer is taken.
 * It then places its arguments in parameter order, hands their addresses to the shared runner and
 * reads the outputs back from the same buffers. The runner puts the services pointer in front,
 * applies the policy for that call alone and picks this call's asserts and breakpoints out of the
 * simulator's running totals. The simulator is held by reference and must outlive the client.
 */
#include "service_client.h"

#include <algorithm>
#include <array>

#include "guids.h"
#include "store_format.h"

namespace kiv::simulator {
namespace {

const Failure kNoRoom = Fail("no room left for caller buffers");

std::array<uint8_t, 4> Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

}  // namespace

const char* PpiName(VariablePpi ppi) {
  return ppi == VariablePpi::kVarService ? "VAR_SERVICE_PPI" : "EFI_PEI_READ_ONLY_VARIABLE_PPI";
}

const Guid& PpiGuid(VariablePpi ppi) {
  return ppi == VariablePpi::kVarService ? guids::kVarServicePpi
                                         : guids::kReadOnlyVariablePpi;
}

const char* ServiceName(VariableService service) {
  switch (service) {
    case VariableService::kSetVariable:
      return "SetVariable";
    case VariableService::kGetVariable:
      return "GetVariable";
    case VariableService::kGetNextVariableName:
      return "GetNextVariableName";
  }
  return "an unknown service";
}

// GetVariable is second in one table and first in the other, so an index holds only for the PPI it
// was asked for.
std::optional<uint32_t> MemberIndex(VariablePpi ppi, VariableService service) {
  if (ppi == VariablePpi::kVarService) {
    switch (service) {
      case VariableService::kSetVariable: return KIV_VAR_SERVICE_SET_VARIABLE;
      case VariableService::kGetVariable: return KIV_VAR_SERVICE_GET_VARIABLE;
      case VariableService::kGetNextVariableName: return KIV_VAR_SERVICE_GET_NEXT_VARIABLE_NAME;
    }
  }
  switch (service) {
    case VariableService::kSetVariable: return std::nullopt;
    case VariableService::kGetVariable: return KIV_READ_ONLY_VARIABLE_GET_VARIABLE;
    case VariableService::kGetNextVariableName:
      return KIV_READ_ONLY_VARIABLE_GET_NEXT_VARIABLE_NAME;
  }
  return std::nullopt;
}

std::optional<uint32_t> ServiceClient::Table(VariablePpi ppi) const {
  auto found = sim_.LocatePpi(PpiGuid(ppi));
  if (!found) return std::nullopt;
  return found->ppi;
}

Result<uint32_t> ServiceClient::Member(VariablePpi ppi, VariableService service) const {
  const auto index = MemberIndex(ppi, service);
  if (!index) return Fail(std::string(PpiName(ppi)) + " has no " + ServiceName(service));
  const auto table = Table(ppi);
  if (!table)
    return Fail(std::string(PpiName(ppi)) + " " + FormatGuid(PpiGuid(ppi)) +
                     " is not installed");
  // Worked out in 64 bits so that a table near the top cannot wrap: 0xFFFFFFFC plus 4 is
  // 0x100000000, not 0, and the range check sees it before the slot is narrowed.
  const uint64_t slot = uint64_t(*table) + 4 * *index;
  const auto member = slot + 4 <= kAddressSpaceEnd ? sim_.ReadU32(uint32_t(slot)) : std::nullopt;
  if (!member)
    return Fail(std::string(PpiName(ppi)) + " member " + std::to_string(*index) + " at " +
                     AddressText(slot) + " is not readable");
  return *member;
}

ServiceResult ServiceClient::Run(uint32_t member, std::vector<uint32_t> args,
                                 const std::vector<Buffer>& buffers) {
  args.insert(args.begin(), sim_.PeiServicesPointer());
  const size_t asserts_before = sim_.Asserts().size();
  const uint64_t breakpoints_before = sim_.Breakpoints();
  if (policy_) {
    // A copy, so that one call's buffers do not stay open to the next one.
    AccessPolicy policy = *policy_;
    for (const Buffer& b : buffers) {
      if (!b.address) continue;
      policy.read.push_back({b.address, b.size});
      if (b.output) policy.write.push_back({b.address, b.size});
    }
    sim_.SetAccessPolicy(std::move(policy));
  }
  ServiceResult r;
  r.member = member;
  r.call = sim_.Call(member, args);
  // Cleared, not restored: with a client policy set, one put on the simulator directly is gone
  // after the call.
  if (policy_) sim_.SetAccessPolicy(std::nullopt);
  r.status = r.call.eax;
  const auto& asserts = sim_.Asserts();
  // Reports from before the call are skipped: with 2 before and 3 after, only the third is taken.
  // The minimum keeps the start within the list should it have shrunk; the breakpoint count below
  // is kept from wrapping the same way.
  r.asserts.assign(asserts.begin() + std::min(asserts_before, asserts.size()), asserts.end());
  r.breakpoints = sim_.Breakpoints() - std::min(breakpoints_before, sim_.Breakpoints());
  return r;
}

bool ServiceClient::Place(bool null, std::span<const uint8_t> bytes, uint32_t size, uint8_t fill,
                          Buffer& buffer) {
  buffer.address = buffer.size = 0;
  if (null) return true;
  // Input-only arguments pass size 0 and get just their bytes: "Lang" with its NUL takes 10.
  buffer.size = std::max(size, uint32_t(bytes.size()));
  buffer.address = source_ ? source_(buffer.size, fill) : sim_.Alloc(buffer.size, fill);
  return buffer.address && (bytes.empty() || sim_.Write(buffer.address, bytes));
}

Result<ServiceResult> ServiceClient::GetVariable(const GetVariableArgs& a, VariablePpi ppi) {
  auto member = Member(ppi, VariableService::kGetVariable);
  if (!member) return Fail(member.error);
  const auto guid_bytes = std::span<const uint8_t>(a.guid);
  const auto size_bytes = Le32(a.data_size);
  const uint32_t data_bytes = a.DataBufferBytes();
  Buffer name, guid, attributes{.output = true}, size{.output = true}, data{.output = true};
  if (!Place(a.null_name, store::NameBytes(a.name), 0, 0, name) ||
      !Place(a.null_guid, guid_bytes, 0, 0, guid) ||
      !Place(a.null_attributes, {}, 4, a.fill, attributes) ||
      !Place(a.null_data_size, size_bytes, 4, 0, size) ||
      !Place(a.null_data, {}, data_bytes, a.fill, data))
    return kNoRoom;
  ServiceResult r =
      Run(*member, {name.address, guid.address, attributes.address, size.address, data.address},
          {name, guid, attributes, size, data});
  if (attributes.address) r.attributes = sim_.ReadU32(attributes.address).value_or(0);
  if (size.address) r.data_size = sim_.ReadU32(size.address).value_or(0);
  // Reads the buffer's full extent rather than the size the member reported, so a test can see
  // bytes left at the fill or written past that size.
  if (data.address)
    r.data = sim_.Read(data.address, data_bytes).value_or(std::vector<uint8_t>{});
  return r;
}

Result<ServiceResult> ServiceClient::GetNextVariableName(const GetNextArgs& a,
                                                              VariablePpi ppi) {
  auto member = Member(ppi, VariableService::kGetNextVariableName);
  if (!member) return Fail(member.error);
  const auto size_bytes = Le32(a.name_size);
  Buffer size{.output = true}, name{.output = true}, guid{.output = true};
  // The name is input and output in one buffer, so the old name is gone once the member writes its
  // answer.
  if (!Place(a.null_name_size, size_bytes, 4, 0, size) ||
      !Place(a.null_name, store::NameBytes(a.name), a.NameBufferBytes(), a.fill, name) ||
      !Place(a.null_guid, std::span<const uint8_t>(a.guid), 0, 0, guid))
    return kNoRoom;
  ServiceResult r = Run(*member, {size.address, name.address, guid.address}, {size, name, guid});
  if (size.address) r.name_size = sim_.ReadU32(size.address).value_or(0);
  if (name.address) {
    r.name_buffer = sim_.Read(name.address, name.size).value_or(std::vector<uint8_t>{});
    r.name = store::ReadStoredName(r.name_buffer).units;
  }
  if (guid.address) r.guid = sim_.ReadGuid(guid.address).value_or(Guid{});
  return r;
}

Result<ServiceResult> ServiceClient::SetVariable(const SetVariableArgs& a) {
  auto member = Member(VariablePpi::kVarService, VariableService::kSetVariable);
  if (!member) return Fail(member.error);
  Buffer name, guid, data;
  if (!Place(a.null_name, store::NameBytes(a.name), 0, 0, name) ||
      !Place(a.null_guid, std::span<const uint8_t>(a.guid), 0, 0, guid) ||
      !Place(a.NullData(), a.data, 0, 0, data))
    return kNoRoom;
  // No buffer here is marked as output, so under a policy the member may read them but gains no
  // write access. DataSize is passed as chosen, even when it differs from the bytes placed.
  return Run(*member, {name.address, guid.address, a.attributes, a.DataSize(), data.address},
             {name, guid, data});
}

Result<ServiceResult> ServiceClient::Call(VariablePpi ppi, VariableService service,
                                               std::vector<uint32_t> args) {
  auto member = Member(ppi, service);
  if (!member) return Fail(member.error);
  // Raw arguments carry no buffer list, so a policy is not widened and must itself cover the
  // memory they point to.
  return Run(*member, std::move(args));
}

}  // namespace kiv::simulator
