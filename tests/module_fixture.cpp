#include "module_fixture.h"

namespace kiv::test {

std::unique_ptr<Simulator> LoadModule() {
  auto sim = Simulator::Load(KIV_TE_PATH);
  if (!sim) {
    ADD_FAILURE() << "cannot load " << KIV_TE_PATH << ": " << sim.error;
    return nullptr;
  }
  auto status = (*sim.value)->LoadSymbolMap(KIV_MAP_PATH);
  if (!status) ADD_FAILURE() << "cannot read " << KIV_MAP_PATH << ": " << status.error;
  return std::move(*sim.value);
}

std::string StatusName(uint32_t status) { return peisim::efi::StatusName(status); }

void ModuleTest::SetUp() {
  sim_ = LoadModule();
  ASSERT_NE(sim_, nullptr);
  if (dispatch_in_setup_) Dispatch();
}

CallResult ModuleTest::Dispatch() {
  CallResult r = sim_->Dispatch();
  EXPECT_TRUE(r.ok()) << r.fault->ToString();
  return r;
}

void ModuleTest::InstallFlashStore(const std::vector<uint8_t>& store, uint32_t base,
                                   uint8_t area_type) {
  auto mapped = sim_->MapFlash(base, store);
  ASSERT_TRUE(mapped) << mapped.error;
  peisim::QueryAreaAnswer answer;
  answer.entries.push_back({.attributes = 0, .base = base, .length = store.size()});
  auto set = sim_->SetQueryArea(area_type, answer);
  ASSERT_TRUE(set) << set.error;
}

vss::BuiltStore ModuleTest::Build(const vss::StoreDesc& desc) {
  auto built = vss::BuildStore(desc);
  EXPECT_TRUE(built) << built.error;
  return built ? *built.value : vss::BuiltStore{};
}

CallResult ModuleTest::CallMember(const Guid& ppi, uint32_t index, std::vector<uint32_t> args) {
  auto member = sim_->ReadPpiMember(ppi, index);
  EXPECT_TRUE(member) << "PPI " << FormatGuid(ppi) << " is not installed";
  if (!member) return {};
  args.insert(args.begin(), sim_->PeiServicesPointer());
  CallResult r = sim_->Call(*member, args);
  EXPECT_TRUE(r.ok()) << r.fault->ToString();
  return r;
}

// Member indexes: VAR_SERVICE_PPI is {Set, Get, GetNext}; the read-only PPI
// is {Get, GetNext}.
static uint32_t GetIndex(const Guid& ppi) { return ppi == guids::kVarServicePpi ? 1 : 0; }

GetResult ModuleTest::Get(std::u16string_view name, const Guid& guid, uint32_t buffer_size,
                          const Guid& ppi) {
  uint32_t name_at = sim_->AllocString(name);
  uint32_t guid_at = sim_->AllocGuid(guid);
  uint32_t attributes_at = sim_->Alloc(4);
  uint32_t size_at = sim_->Alloc(4);
  sim_->WriteU32(size_at, buffer_size);
  uint32_t data_at = buffer_size ? sim_->Alloc(buffer_size) : sim_->Alloc(1);
  GetResult r;
  r.call = CallMember(ppi, GetIndex(ppi), {name_at, guid_at, attributes_at, size_at, data_at});
  r.status = r.call.eax;
  r.attributes = sim_->ReadU32(attributes_at).value_or(0);
  r.data_size = sim_->ReadU32(size_at).value_or(0);
  r.data = sim_->Read(data_at, buffer_size).value_or(std::vector<uint8_t>{});
  return r;
}

NextResult ModuleTest::Next(std::u16string_view name, const Guid& guid, uint32_t buffer_size,
                            const Guid& ppi) {
  uint32_t size_at = sim_->Alloc(4);
  sim_->WriteU32(size_at, buffer_size);
  uint32_t name_at = sim_->Alloc(std::max<uint32_t>(buffer_size, 2 * (name.size() + 1)));
  std::u16string text(name);
  text.push_back(u'\0');
  sim_->Write(name_at, {reinterpret_cast<const uint8_t*>(text.data()), 2 * text.size()});
  uint32_t guid_at = sim_->AllocGuid(guid);
  NextResult r;
  r.call = CallMember(ppi, GetIndex(ppi) + 1, {size_at, name_at, guid_at});
  r.status = r.call.eax;
  r.name_size = sim_->ReadU32(size_at).value_or(0);
  for (uint32_t at = name_at;; at += 2) {
    auto c = sim_->ReadU16(at);
    if (!c || *c == 0) break;
    r.name.push_back(char16_t(*c));
  }
  r.guid = sim_->ReadGuid(guid_at).value_or(Guid{});
  return r;
}

CallResult ModuleTest::Set(std::u16string_view name, const Guid& guid, uint32_t attributes,
                           const std::vector<uint8_t>& data) {
  uint32_t name_at = sim_->AllocString(name);
  uint32_t guid_at = sim_->AllocGuid(guid);
  uint32_t data_at = data.empty() ? 0 : sim_->AllocBytes(data);
  return CallMember(guids::kVarServicePpi, 0,
                    {name_at, guid_at, attributes, uint32_t(data.size()), data_at});
}

std::optional<std::vector<uint8_t>> ModuleTest::HobStore() const {
  auto hob = sim_->FindGuidHob(guids::kHobVariableStore);
  if (!hob) return std::nullopt;
  return sim_->Read(*hob + vss::kGuidHobDataOffset, kHobStoreBytes);
}

uint32_t ModuleTest::HobStoreAddress() const {
  auto hob = sim_->FindGuidHob(guids::kHobVariableStore);
  EXPECT_TRUE(hob) << "no HOB store";
  return hob ? *hob + vss::kGuidHobDataOffset : 0;
}

std::optional<vss::IndexCache> ModuleTest::IndexCache() const {
  auto hob = sim_->FindGuidHob(guids::kVarIndexCache);
  if (!hob) return std::nullopt;
  auto bytes = sim_->Read(*hob + vss::kGuidHobDataOffset, kIndexCacheBytes);
  if (!bytes) return std::nullopt;
  return vss::ParseIndexCache(*bytes);
}

bool ModuleTest::HobStoreValid() const {
  auto store = HobStore();
  return store && vss::CheckStoreHeader(*store).verdict == vss::Verdict::Valid;
}

}  // namespace kiv::test
