// Fuzz target: a run on a machine the module can bring up soundly, with
// sound bus settings and no hooks (fuzz_case.h, decode_sound_case), must
// leave a fabric that the simulator's post-run check finds sound in every
// route, broadcast, map, chain and link, besides passing every check of
// fuzz_checks.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::RunResult result = fuzz::run_case(fuzz::decode_sound_case(data, size), true);
    if (!result.violations.empty() || !result.fabric_findings.empty()) {
        for (const std::string &v : result.violations) {
            std::fprintf(stderr, "fuzz check failed: %s\n", v.c_str());
        }
        for (const std::string &f : result.fabric_findings) {
            std::fprintf(stderr, "post-run check failed: %s\n", f.c_str());
        }
        std::abort();
    }
    return 0;
}
