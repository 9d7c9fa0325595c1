#include "hw/msr.h"

#include "platform/platform.h"

// The access code is a platform constant: it comes from the build, never from the source.
#ifndef HTFABRIC_MSR_ACCESS_CODE
#error "HTFABRIC_MSR_ACCESS_CODE must be set by the build"
#endif

namespace htfabric {

void msr_read(uint32_t msr, uint64_t *value) {
    *value = platform::rdmsr(msr, static_cast<uint32_t>(HTFABRIC_MSR_ACCESS_CODE));
}

}  // namespace htfabric
