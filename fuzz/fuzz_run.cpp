// Fuzz target: a whole run of the module on a machine and a host decoded
// from the input (fuzz_case.h), with every check of fuzz_checks.h.
#include "fuzz_run.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::RunResult result = fuzz::run_case(fuzz::decode_case(data, size));
    if (!result.violations.empty()) {
        for (const std::string &v : result.violations) {
            std::fprintf(stderr, "fuzz check failed: %s\n", v.c_str());
        }
        std::abort();
    }
    return 0;
}
