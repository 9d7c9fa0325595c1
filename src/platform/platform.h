// The platform seam: the only five ways the module reaches the processor.
// The x86 backend (x86.cpp) goes into the firmware image; the simulator
// provides the same functions for the host build. The choice is made at link
// time, so the module has no indirection for it.
#pragma once

#include <cstdint>

namespace htfabric::platform {

void port_write32(uint16_t port, uint32_t value);
uint32_t port_read32(uint16_t port);

struct CpuidResult {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};
CpuidResult cpuid(uint32_t leaf);

// RDMSR with `edi` loaded into EDI first; some MSRs demand an access code there.
uint64_t rdmsr(uint32_t msr, uint32_t edi);
void wrmsr(uint32_t msr, uint64_t value);

}  // namespace htfabric::platform
