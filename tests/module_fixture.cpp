#include "module_fixture.h"

namespace kiv::test {

std::unique_ptr<Simulator> LoadModule() { return LoadModule(KIV_TE_PATH, KIV_MAP_PATH); }

std::unique_ptr<Simulator> LoadModule(const char* te_path, const char* map_path) {
  auto sim = Simulator::Load(te_path);
  if (!sim) {
    ADD_FAILURE() << "cannot load " << te_path << ": " << sim.error;
    return nullptr;
  }
  auto status = (*sim.value)->LoadSymbolMap(map_path);
  if (!status) ADD_FAILURE() << "cannot read " << map_path << ": " << status.error;
  return std::move(*sim.value);
}

namespace {

using simulator::ServiceResult;
using simulator::VariablePpi;
using simulator::VariableService;

VariablePpi PpiOf(const Guid& ppi) {
  EXPECT_TRUE(ppi == guids::kVarServicePpi || ppi == guids::kReadOnlyVariablePpi)
      << FormatGuid(ppi) << " is neither of the module's PPIs";
  // The expectation above does not stop the function, so an unknown GUID ends up as kReadOnly in a
  // test already marked failed.
  return ppi == guids::kVarServicePpi ? VariablePpi::kVarService : VariablePpi::kReadOnly;
}

// The result of a call that must be made and must not fault.
ServiceResult Made(Result<ServiceResult> r) {
  EXPECT_TRUE(r) << r.error;
  // EXPECT_TRUE lets execution continue, so this return keeps the lines below from dereferencing
  // an absent result.
  if (!r) return {};
  EXPECT_FALSE(r->call.fault) << r->call.fault->ToString();
  return std::move(*r);
}

}  // namespace

void ModuleTest::SetUp() {
  sim_ = LoadModule();
  // A fatal failure here returns before Dispatch can use a null sim_, and GoogleTest then skips
  // the test body.
  ASSERT_NE(sim_, nullptr);
  if (dispatch_in_setup_) Dispatch();
}

CallResult ModuleTest::Dispatch() {
  CallResult r = sim_->Dispatch();
  // Only a fault fails here; an error status in eax passes through for the caller to compare.
  EXPECT_TRUE(r.ok()) << r.fault->ToString();
  return r;
}

void ModuleTest::InstallFlashStore(const std::vector<uint8_t>& store, uint32_t base,
                                   uint8_t area_type) {
  auto mapped = sim_->MapFlash(base, store);
  ASSERT_TRUE(mapped) << mapped.error;
  simulator::QueryAreaAnswer answer;
  answer.entries.push_back(simulator::AreaEntry(base, store.size()));
  auto set = sim_->SetQueryArea(area_type, answer);
  ASSERT_TRUE(set) << set.error;
}

store::BuiltStore ModuleTest::Build(const store::StoreDesc& desc) {
  auto built = store::BuildStore(desc);
  EXPECT_TRUE(built) << built.error;
  return built ? *built.value : store::BuiltStore{};
}

CallResult ModuleTest::CallMember(const Guid& ppi, uint32_t index, std::vector<uint32_t> args) {
  const VariablePpi which = PpiOf(ppi);
  for (auto service : {VariableService::kSetVariable, VariableService::kGetVariable,
                       VariableService::kGetNextVariableName})
    if (simulator::MemberIndex(which, service) == index)
      return Made(Client().Call(which, service, std::move(args))).call;
  ADD_FAILURE() << "PPI " << FormatGuid(ppi) << " has no member " << index;
  return {};
}

GetResult ModuleTest::Get(std::u16string_view name, const Guid& guid, uint32_t buffer_size,
                          const Guid& ppi) {
  return Made(Client().GetVariable(
      {.name = std::u16string(name), .guid = guid, .data_size = buffer_size}, PpiOf(ppi)));
}

NextResult ModuleTest::Next(std::u16string_view name, const Guid& guid, uint32_t buffer_size,
                            const Guid& ppi) {
  return Made(Client().GetNextVariableName(
      {.name = std::u16string(name), .guid = guid, .name_size = buffer_size}, PpiOf(ppi)));
}

CallResult ModuleTest::Set(std::u16string_view name, const Guid& guid, uint32_t attributes,
                           const std::vector<uint8_t>& data) {
  return Made(Client().SetVariable({.name = std::u16string(name),
                                    .guid = guid,
                                    .attributes = attributes,
                                    .data = data}))
      .call;
}

std::optional<std::vector<uint8_t>> ModuleTest::HobStore() const {
  auto hob = sim_->FindGuidHob(guids::kHobVariableStore);
  if (!hob) return std::nullopt;
  return sim_->Read(*hob + store::kGuidHobDataOffset, KIV_HOB_VARIABLE_STORE_SIZE);
}

uint32_t ModuleTest::HobStoreAddress() const {
  auto hob = sim_->FindGuidHob(guids::kHobVariableStore);
  EXPECT_TRUE(hob) << "no HOB store";
  return hob ? *hob + store::kGuidHobDataOffset : 0;
}

std::optional<store::IndexCache> ModuleTest::IndexCache() const {
  auto hob = sim_->FindGuidHob(guids::kVarIndexCache);
  if (!hob) return std::nullopt;
  auto bytes = sim_->Read(*hob + store::kGuidHobDataOffset, VAR_INDEX_CACHE_SIZE);
  if (!bytes) return std::nullopt;
  return store::ParseIndexCache(*bytes);
}

bool ModuleTest::HobStoreValid() const {
  auto store = HobStore();
  return store && store::CheckStoreHeader(*store).verdict == store::Verdict::Valid;
}

}  // namespace kiv::test
