// Model-specific register read with the processor's access code in EDI.
#pragma once

#include <cstdint>

namespace htfabric {

constexpr uint32_t MSR_APIC_BASE = 0x1B;
constexpr uint64_t APIC_BASE_BOOT_PROCESSOR = 1ull << 8;

void msr_read(uint32_t msr, uint64_t *value);

}  // namespace htfabric
