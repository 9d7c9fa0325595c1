#pragma once

namespace htfabric {

// True when MSR 0x1B (APIC base) has the boot-processor flag, bit 8, set.
bool is_boot_processor();

}  // namespace htfabric
