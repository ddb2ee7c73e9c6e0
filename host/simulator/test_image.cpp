#include "test_image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guids.h"

namespace kiv::simulator {
namespace {

// The guest library, linked at kCodeAddress.
constexpr uint8_t kGuestCode[] = {
    // Add:
    0x8B, 0x44, 0x24, 0x04,  // mov eax, dword ptr [esp + 0x4]
    0x03, 0x44, 0x24, 0x08,  // add eax, dword ptr [esp + 0x8]
    0xC3,                    // ret
    // PushPop:
    0x53,        // push ebx
    0x56,        // push esi
    0x5E,        // pop esi
    0x5B,        // pop ebx
    0x31, 0xC0,  // xor eax, eax
    0xC3,        // ret
    // ReadByteAt:
    0x8B, 0x4C, 0x24, 0x04,  // mov ecx, dword ptr [esp + 0x4]
    0x8B, 0x44, 0x24, 0x08,  // mov eax, dword ptr [esp + 0x8]
    0x0F, 0xB6, 0x04, 0x01,  // movzx eax, byte ptr [ecx + eax]
    0xC3,                    // ret
    // ReadDwordAt:
    0x8B, 0x4C, 0x24, 0x04,  // mov ecx, dword ptr [esp + 0x4]
    0x8B, 0x44, 0x24, 0x08,  // mov eax, dword ptr [esp + 0x8]
    0x8B, 0x04, 0x01,        // mov eax, dword ptr [ecx + eax]
    0xC3,                    // ret
    // WriteByteAt:
    0x8B, 0x4C, 0x24, 0x04,  // mov ecx, dword ptr [esp + 0x4]
    0x8B, 0x44, 0x24, 0x08,  // mov eax, dword ptr [esp + 0x8]
    0xC6, 0x04, 0x01, 0x01,  // mov byte ptr [ecx + eax], 0x1
    0xC3,                    // ret
    // SumTwo:
    0x8B, 0x4C, 0x24, 0x04,  // mov ecx, dword ptr [esp + 0x4]
    0x8B, 0x01,              // mov eax, dword ptr [ecx]
    0x03, 0x41, 0x08,        // add eax, dword ptr [ecx + 0x8]
    0xC3,                    // ret
    // LoadMm7:
    0x8B, 0x44, 0x24, 0x04,  // mov eax, dword ptr [esp + 0x4]
    0x0F, 0x6F, 0x38,        // movq mm7, qword ptr [eax]
    0xC3,                    // ret
    // StoreMm7:
    0x8B, 0x44, 0x24, 0x04,  // mov eax, dword ptr [esp + 0x4]
    0x0F, 0x7F, 0x38,        // movq qword ptr [eax], mm7
    0xC3,                    // ret
    // CallSlot:
    0x55,              // push ebp
    0x89, 0xE5,        // mov ebp, esp
    0xFF, 0x75, 0x1C,  // push dword ptr [ebp + 0x1c]
    0xFF, 0x75, 0x18,  // push dword ptr [ebp + 0x18]
    0xFF, 0x75, 0x14,  // push dword ptr [ebp + 0x14]
    0xFF, 0x75, 0x10,  // push dword ptr [ebp + 0x10]
    0xFF, 0x75, 0x08,  // push dword ptr [ebp + 0x8]
    0x8B, 0x45, 0x08,  // mov eax, dword ptr [ebp + 0x8]
    0x8B, 0x00,        // mov eax, dword ptr [eax]
    0x8B, 0x4D, 0x0C,  // mov ecx, dword ptr [ebp + 0xc]
    0xFF, 0x14, 0x08,  // call dword ptr [eax + ecx]
    0x83, 0xC4, 0x14,  // add esp, 0x14
    0x5D,              // pop ebp
    0xC3,              // ret
    // CallPtr:
    0x55,              // push ebp
    0x89, 0xE5,        // mov ebp, esp
    0xFF, 0x75, 0x20,  // push dword ptr [ebp + 0x20]
    0xFF, 0x75, 0x1C,  // push dword ptr [ebp + 0x1c]
    0xFF, 0x75, 0x18,  // push dword ptr [ebp + 0x18]
    0xFF, 0x75, 0x14,  // push dword ptr [ebp + 0x14]
    0xFF, 0x75, 0x10,  // push dword ptr [ebp + 0x10]
    0xFF, 0x75, 0x0C,  // push dword ptr [ebp + 0xc]
    0xFF, 0x55, 0x08,  // call dword ptr [ebp + 0x8]
    0x83, 0xC4, 0x18,  // add esp, 0x18
    0x5D,              // pop ebp
    0xC3,              // ret
    // Trap:
    0x31, 0xC0,  // xor eax, eax
    0xCD, 0x21,  // int 0x21
    0xC3,        // ret
    // AgentCall:
    0xFF, 0x74, 0x24, 0x10,        // push dword ptr [esp + 0x10]
    0xFF, 0x74, 0x24, 0x10,        // push dword ptr [esp + 0x10]
    0xFF, 0x74, 0x24, 0x10,        // push dword ptr [esp + 0x10]
    0xFF, 0x74, 0x24, 0x10,        // push dword ptr [esp + 0x10]
    0xE8, 0xE6, 0xFF, 0xFF, 0xFF,  // call Trap
    0x83, 0xC4, 0x10,              // add esp, 0x10
    0xC3,                          // ret
    // TwoBreakpoints:
    0xCC,                          // int3
    0xCC,                          // int3
    0xB8, 0x07, 0x00, 0x00, 0x00,  // mov eax, 0x7
    0xC3,                          // ret
    // TrapWithEax:
    0xB8, 0x01, 0x00, 0x00, 0x00,  // mov eax, 0x1
    0xCD, 0x21,                    // int 0x21
    0xC3,                          // ret
    // WriteImage:
    0xB8, 0x50, 0x00, 0xF8, 0xFF,        // mov eax, 0xfff80050
    0xC7, 0x00, 0x01, 0x00, 0x00, 0x00,  // mov dword ptr [eax], 0x1
    0xC3,                                // ret
    // InvalidOpcode:
    0x0F, 0x0B,  // ud2
    // DivideByZero:
    0x31, 0xC9,  // xor ecx, ecx
    0xF7, 0xF1,  // div ecx
    0xC3,        // ret
    // GeneralProtection:
    0xCD, 0x0D,  // int 0xd
    // JumpToStack:
    0xB8, 0x00, 0x00, 0x10, 0x00,  // mov eax, 0x100000
    0xFF, 0xE0,                    // jmp eax
    // CallUnmapped:
    0xB8, 0x78, 0x56, 0x34, 0x12,  // mov eax, 0x12345678
    0xFF, 0xD0,                    // call eax
    // ClobberEbx:
    0xBB, 0x05, 0x00, 0x00, 0x00,  // mov ebx, 0x5
    0xC3,                          // ret
    // Loop:
    0xEB, 0xFE,  // jmp Loop
    // Entry:
    0x55,                          // push ebp
    0x89, 0xE5,                    // mov ebp, esp
    0x53,                          // push ebx
    0x8B, 0x5D, 0x0C,              // mov ebx, dword ptr [ebp + 0xc]
    0x0F, 0x6E, 0xFB,              // movd mm7, ebx
    0x68, 0x86, 0x01, 0xF8, 0xFF,  // push PpiDescriptor
    0x53,                          // push ebx
    0x8B, 0x03,                    // mov eax, dword ptr [ebx]
    0xFF, 0x50, 0x18,              // call dword ptr [eax + 0x18]
    0x83, 0xC4, 0x08,              // add esp, 0x8
    0x83, 0xEC, 0x04,              // sub esp, 0x4
    0x89, 0xE0,                    // mov eax, esp
    0x50,                          // push eax
    0x68, 0x18, 0x04, 0x00, 0x00,  // push 0x418 (1048)
    0x6A, 0x04,                    // push 0x4
    0x53,                          // push ebx
    0x8B, 0x03,                    // mov eax, dword ptr [ebx]
    0xFF, 0x50, 0x34,              // call dword ptr [eax + 0x34]
    0x83, 0xC4, 0x10,              // add esp, 0x10
    0x5A,                          // pop edx
    0x31, 0xC9,                    // xor ecx, ecx
    // CopyHobBytes:
    0x8B, 0x81, 0xAA, 0x01, 0xF8, 0xFF,  // mov eax, dword ptr [ecx + StoreName]
    0x89, 0x44, 0x0A, 0x08,              // mov dword ptr [edx + ecx + 0x8], eax
    0x83, 0xC1, 0x04,                    // add ecx, 0x4
    0x83, 0xF9, 0x20,                    // cmp ecx, 0x20
    0x72, 0xEE,                          // jb CopyHobBytes
    0x66, 0xC7, 0x42, 0x28, 0xAA, 0x55,  // mov word ptr [edx + 0x28], 0x55aa
    0x31, 0xC0,                          // xor eax, eax
    0x5B,                                // pop ebx
    0x5D,                                // pop ebp
    0xC3,                                // ret
    // PpiDescriptor: {Flags, Guid, Ppi}
    0x10, 0x00, 0x00, 0x80,  // .long 0x80000010 (PPI | TERMINATE_LIST)
    0x92, 0x01, 0xF8, 0xFF,  // .long PpiGuid
    0xA2, 0x01, 0xF8, 0xFF,  // .long PpiTable
    // PpiGuid: the variable service PPI's, written by GuestCode()
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // PpiTable:
    0x50, 0x00, 0xF8, 0xFF,  // .long Add
    0x86, 0x00, 0xF8, 0xFF,  // .long SumTwo
    // StoreName: the HOB variable store's, written by GuestCode()
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // StoreHeader:
    0x24, 0x56, 0x53, 0x53,  // .ascii "$VSS"
    0xF0, 0x03, 0x00, 0x00,  // .long 1008 (Size)
    0x5A, 0xFE, 0xFE, 0x02,  // Format, State, Flags, Reserved
    0x00, 0x00, 0x00, 0x00,  // .long 0 (Crc32)
    // PortOut:
    0xE6, 0x80,  // out 0x80, al
    0xC3,        // ret
    // Halt:
    0xF4,  // hlt
    0xC3,  // ret
    // AssertMember:
    0x68, 0xEC, 0x01, 0xF8, 0xFF,  // push AssertText
    0x6A, 0x2A,                    // push 0x2a (42)
    0x68, 0xE8, 0x01, 0xF8, 0xFF,  // push AssertFile
    0x6A, 0x01,                    // push 0x1 (the assertion service)
    0xE8, 0xFD, 0xFE, 0xFF, 0xFF,  // call Trap
    0x83, 0xC4, 0x10,              // add esp, 0x10
    0x31, 0xC0,                    // xor eax, eax
    0xC3,                          // ret
    // AssertFile:
    'm', '.', 'c', 0,
    // AssertText:
    'x', 0,
    // ConsoleHello:
    0x66, 0xBA, 0x02, 0x04,  // mov dx, 0x402
    0xB0, 0x68,              // mov al, 'h'
    0xEE,                    // out dx, al
    0xB0, 0x69,              // mov al, 'i'
    0xEE,                    // out dx, al
    0xB0, 0x0A,              // mov al, '\n'
    0xEE,                    // out dx, al
    0x31, 0xC0,              // xor eax, eax
    0xC3,                    // ret
    // ReportThenBreak:
    0xE8, 0xCC, 0xFF, 0xFF, 0xFF,  // call AssertMember
    0xCC,                          // int3
    0xCC,                          // int3
    0xC3,                          // ret
};
static_assert(sizeof kGuestCode == kCodeEnd);

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

}  // namespace

std::vector<uint8_t> GuestCode() {
  std::vector<uint8_t> code(std::begin(kGuestCode), std::end(kGuestCode));
  std::copy(guids::kVarServicePpi.begin(), guids::kVarServicePpi.end(),
            code.begin() + kPpiGuid);
  std::copy(guids::kHobVariableStore.begin(), guids::kHobVariableStore.end(),
            code.begin() + kStoreName);
  return code;
}

std::vector<uint8_t> BuildTe(const TeLayout& layout) {
  const uint32_t size = uint32_t(layout.code.size());
  std::vector<uint8_t> te(80 + size, 0);
  // TE header.
  Put16(te, 0, EFI_TE_IMAGE_HEADER_SIGNATURE);
  Put16(te, 2, layout.machine);
  te[4] = 1;     // NumberOfSections
  te[5] = 0x0B;  // Subsystem: boot service driver
  Put16(te, 6, kStrippedSize);
  Put32(te, 8, kCodeRva + layout.entry_offset);
  Put32(te, 12, kCodeRva);
  Put64(te, 16, uint64_t(layout.te_address) - kStrippedSize + 40);  // ImageBase
  // Section header: data at PE offset == RVA, so the file runs in place.
  std::memcpy(&te[40], ".text", 5);
  Put32(te, 48, size);      // VirtualSize
  Put32(te, 52, kCodeRva);  // VirtualAddress
  Put32(te, 56, size);      // SizeOfRawData
  Put32(te, 60, kCodeRva);  // PointerToRawData
  Put32(te, 76, layout.characteristics);
  std::memcpy(&te[80], layout.code.data(), size);
  return te;
}

std::unique_ptr<Simulator> MakeSimulator(const TeLayout& layout) {
  auto sim = Simulator::Create(BuildTe(layout));
  if (!sim) {
    std::fprintf(stderr, "test image refused: %s\n", sim.error.c_str());
    std::abort();
  }
  return std::move(*sim.value);
}

}  // namespace kiv::simulator
