// The real platform backend: the five processor operations as the
// instructions themselves. Built into the i386 firmware image only; the host
// build links the simulator's backend instead.
#include "platform/platform.h"

namespace htfabric::platform {

// The port number goes in DX, so any of the 65536 ports can be reached.
// "memory": a configuration access has effects the compiler cannot see, so
// no load or store may be moved across it.
void port_write32(uint16_t port, uint32_t value) {
    asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

uint32_t port_read32(uint16_t port) {
    uint32_t value;
    asm volatile("inl %w1, %0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
}

// ECX (the sub-leaf) is cleared: the leaves the module asks for have none,
// and a defined value keeps the result repeatable.
CpuidResult cpuid(uint32_t leaf) {
    CpuidResult result;
    asm volatile("cpuid"
                 : "=a"(result.eax), "=b"(result.ebx), "=c"(result.ecx), "=d"(result.edx)
                 : "a"(leaf), "c"(0u));
    return result;
}

// ECX selects the register; EDI carries the access code that some registers
// of these processors demand. The value comes back in EDX:EAX.
uint64_t rdmsr(uint32_t msr, uint32_t edi) {
    uint32_t low;
    uint32_t high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr), "D"(edi) : "memory");
    return (static_cast<uint64_t>(high) << 32) | low;
}

void wrmsr(uint32_t msr, uint64_t value) {
    const auto low = static_cast<uint32_t>(value);
    const auto high = static_cast<uint32_t>(value >> 32);
    asm volatile("wrmsr" : : "c"(msr), "a"(low), "d"(high) : "memory");
}

}  // namespace htfabric::platform
