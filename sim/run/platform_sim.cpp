// The module's platform seam on the host: every call goes to the machine bound
// to the calling thread by sim::ActiveMachine.
#include <cstdio>
#include <cstdlib>

#include "model/machine.h"
#include "platform/platform.h"

namespace htfabric::platform {

namespace {

sim::Machine &machine(const char *call) {
    sim::Machine *m = sim::active_machine();
    if (m == nullptr) {
        std::fprintf(
            stderr,
            "htfabric simulator: platform::%s called with no simulated machine bound to this "
            "thread (wrap the call in sim::ActiveMachine)\n",
            call);
        std::abort();
    }
    return *m;
}

}  // namespace

void port_write32(uint16_t port, uint32_t value) {
    machine("port_write32").port_write32(port, value);
}

uint32_t port_read32(uint16_t port) { return machine("port_read32").port_read32(port); }

CpuidResult cpuid(uint32_t leaf) {
    const auto r = machine("cpuid").cpuid(leaf);
    return CpuidResult{r[0], r[1], r[2], r[3]};
}

uint64_t rdmsr(uint32_t msr, uint32_t edi) { return machine("rdmsr").rdmsr(msr, edi); }

void wrmsr(uint32_t msr, uint64_t value) { machine("wrmsr").wrmsr(msr, value); }

}  // namespace htfabric::platform
