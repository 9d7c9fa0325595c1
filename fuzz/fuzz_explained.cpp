// Fuzz target: a run on a machine the module can bring up soundly but for
// coherent links that failed for good at one end only (fuzz_case.h,
// decode_explained_case), with the event hook: the run must pass every check
// of fuzz_checks.h and end either with a clean post-run check or with an
// error or hardware-fault event that explains each of its problems
// (fuzz_run.h, unexplained_findings).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::RunResult result = fuzz::run_case(fuzz::decode_explained_case(data, size), true);
    const std::vector<std::string> unexplained = fuzz::unexplained_findings(result);
    if (!result.violations.empty() || !unexplained.empty()) {
        for (const std::string &v : result.violations) {
            std::fprintf(stderr, "fuzz check failed: %s\n", v.c_str());
        }
        for (const std::string &f : unexplained) {
            std::fprintf(stderr, "post-run check failed with no event to explain it: %s\n",
                         f.c_str());
        }
        std::abort();
    }
    return 0;
}
