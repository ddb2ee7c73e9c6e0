// The module's three variable services, called through its PPIs the way
// another PEIM calls them: the client finds the PPI in the PPI database,
// lays out each argument in a caller buffer of its own (or passes a null
// pointer or a chosen size, as a test probing the checks does), calls the
// member with the PEI services pointer first and reads every output back.
//
//   VAR_SERVICE_PPI                 {SetVariable, GetVariable, GetNextVariableName}
//   EFI_PEI_READ_ONLY_VARIABLE_PPI  {GetVariable, GetNextVariableName}
//
//   ServiceClient client(sim);  // after Dispatch
//   auto r = client.GetVariable({.name = u"Lang", .guid = vendor, .data_size = 16});
//   if (r && !r->call.fault && r->status == efi::kSuccess) use(r->data);
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator.h"

namespace kiv::simulator {

enum class VariablePpi { kVarService, kReadOnly };
enum class VariableService { kSetVariable, kGetVariable, kGetNextVariableName };

// "VAR_SERVICE_PPI", "EFI_PEI_READ_ONLY_VARIABLE_PPI".
const char* PpiName(VariablePpi ppi);
const Guid& PpiGuid(VariablePpi ppi);
// "GetVariable", ...
const char* ServiceName(VariableService service);
// The member's index in the PPI's table; nothing for SetVariable of the
// read-only PPI, which has none.
std::optional<uint32_t> MemberIndex(VariablePpi ppi, VariableService service);

// GetVariable(PeiServices, VariableName, VendorGuid, Attributes, DataSize, Data)
struct GetVariableArgs {
  std::u16string name = u"";  // written with its NUL
  Guid guid{};
  uint32_t data_size = 0;  // *DataSize before the call
  // Bytes of the Data buffer; by default data_size. The Attributes and Data
  // buffers hold `fill`.
  std::optional<uint32_t> data_buffer = std::nullopt;
  uint8_t fill = Simulator::kBufferFill;
  // Null pointers in place of buffers.
  bool null_name = false, null_guid = false, null_attributes = false, null_data_size = false,
       null_data = false;

  uint32_t DataBufferBytes() const { return data_buffer.value_or(data_size); }
};

// GetNextVariableName(PeiServices, VariableNameSize, VariableName, VendorGuid)
struct GetNextArgs {
  std::u16string name = u"";  // the name the walk goes on from, written with its NUL; "" starts it
  Guid guid{};
  uint32_t name_size = 0;  // *VariableNameSize before the call
  // Bytes of the VariableName buffer, never fewer than the name with its
  // NUL; by default name_size. Bytes after the name hold `fill`.
  std::optional<uint32_t> name_buffer = std::nullopt;
  uint8_t fill = Simulator::kBufferFill;
  bool null_name_size = false, null_name = false, null_guid = false;

  uint32_t NameBufferBytes() const {
    return std::max(name_buffer.value_or(name_size), uint32_t(2 * name.size() + 2));
  }
};

// SetVariable(PeiServices, VariableName, VendorGuid, Attributes, DataSize, Data)
struct SetVariableArgs {
  std::u16string name = u"";  // written with its NUL
  Guid guid{};
  uint32_t attributes = 0;
  // Data is a null pointer when this is empty, unless empty_data is set:
  // then it points at an address where no byte is mapped.
  std::vector<uint8_t> data = {};
  std::optional<uint32_t> data_size = std::nullopt;  // DataSize passed; by default data.size()
  bool null_name = false, null_guid = false, empty_data = false;

  bool NullData() const { return data.empty() && !empty_data; }
  uint32_t DataSize() const { return data_size.value_or(uint32_t(data.size())); }
};

// What one call did. After a fault the outputs are whatever the buffers
// held when it stopped.
struct ServiceResult {
  uint32_t member = 0;                // the address called
  uint32_t status = 0;                // EAX
  CallResult call;                    // instructions, stack bytes, the fault if any
  std::vector<AssertReport> asserts;  // the reports this call made
  uint64_t breakpoints = 0;           // and its `int3`s
  // The output buffers after the call; zero or empty where a null pointer
  // was passed.
  uint32_t attributes = 0;  // GetVariable
  uint32_t data_size = 0;
  std::vector<uint8_t> data;         // the whole Data buffer
  uint32_t name_size = 0;            // GetNextVariableName
  std::u16string name;               // up to the first NUL in the buffer
  std::vector<uint8_t> name_buffer;  // the whole VariableName buffer
  Guid guid{};
};

class ServiceClient {
 public:
  explicit ServiceClient(Simulator& sim) : sim_(sim) {}

  // The PPI's member table, if the PPI is installed.
  std::optional<uint32_t> Table(VariablePpi ppi) const;

  // Each fails, saying why, only when the call cannot be made: the PPI is
  // not installed, its member cannot be read, or no caller buffer is left.
  // A guest fault is no failure: it is in the result.
  Result<ServiceResult> GetVariable(const GetVariableArgs& args,
                                         VariablePpi ppi = VariablePpi::kVarService);
  Result<ServiceResult> GetNextVariableName(const GetNextArgs& args,
                                                 VariablePpi ppi = VariablePpi::kVarService);
  Result<ServiceResult> SetVariable(const SetVariableArgs& args);
  // A member with raw 32-bit arguments after the services pointer; no
  // outputs are read back.
  Result<ServiceResult> Call(VariablePpi ppi, VariableService service,
                                  std::vector<uint32_t> args);

  // Every later call runs under `policy` widened by the call's own buffers:
  // it may read each buffer it is given and write its output buffers
  // (*Attributes, *DataSize and Data; all three of GetNextVariableName's).
  // Nothing: calls run under the memory map alone.
  void SetAccessPolicy(std::optional<AccessPolicy> policy) { policy_ = std::move(policy); }

  // Where caller buffers come from: a function that gives the address of
  // `size` mapped bytes holding `fill` and followed by an unmapped page (0:
  // no room left), asked once for each buffer in argument order. By default
  // each buffer is a new Simulator::Alloc; a long run of calls can instead
  // reuse its own few buffers.
  using BufferSource = std::function<uint32_t(uint32_t size, uint8_t fill)>;
  void SetBufferSource(BufferSource source) { source_ = std::move(source); }

 private:
  // A caller buffer the call is given, and whether the callee may write it.
  struct Buffer {
    uint32_t address = 0;  // 0: a null pointer
    uint32_t size = 0;
    bool output = false;
  };
  // The member's address.
  Result<uint32_t> Member(VariablePpi ppi, VariableService service) const;
  // Calls the member with the services pointer before `args`, under the
  // policy widened by `buffers`.
  ServiceResult Run(uint32_t member, std::vector<uint32_t> args,
                    const std::vector<Buffer>& buffers = {});
  // A caller buffer holding `bytes`, then `fill` up to `size` bytes; address
  // 0 for a null pointer. False when no buffer is left.
  bool Place(bool null, std::span<const uint8_t> bytes, uint32_t size, uint8_t fill,
             Buffer& buffer);

  Simulator& sim_;
  std::optional<AccessPolicy> policy_;
  BufferSource source_;
};

}  // namespace kiv::simulator
