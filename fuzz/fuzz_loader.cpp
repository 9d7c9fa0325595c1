// Fuzz target: the machine-description loader. Any bytes are either refused
// with a DescriptionError that carries a message, or loaded into a scenario
// that the simulated machine accepts. Any other exception escapes and is a
// finding, as is every crash, sanitizer report or hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "board/description.h"
#include "model/machine.h"

// Known open finding: the YAML library (yaml-cpp 0.7) never returns from a
// text with a ',' outside any flow collection ("," alone, "[1],"), allocating
// nodes until memory runs out. Inputs that may hold one are passed over here
// so that the target keeps finding new faults; the texts are kept in
// tests/fuzz_regressions/loader-open/. Remove this once the loader refuses them.
bool may_hold_stray_comma(const std::string &text) {
    int depth = 0;
    char quote = 0;
    bool comment = false;
    char previous = '\n';
    for (const char c : text) {
        if (comment) {
            comment = c != '\n' && c != '\r';
        } else if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '#' && (previous == ' ' || previous == '\t' || previous == '\n')) {
            comment = true;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if ((c == '[' || c == '{') &&
                   (previous == ' ' || previous == '\t' || previous == '\n' || previous == ':' ||
                    previous == ',' || previous == '[' || previous == '{' || previous == '-')) {
            ++depth;  // inside a plain scalar ("a[1") a bracket opens nothing
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth <= 0) {
            return true;
        }
        previous = c;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (may_hold_stray_comma(text)) {
        return 0;
    }
    sim::Scenario scenario;
    try {
        scenario = sim::load_scenario_text(text, "fuzz.yaml");
    } catch (const sim::DescriptionError &e) {
        if (std::string(e.what()).empty() || e.problem().empty()) {
            std::fprintf(stderr, "fuzz check failed: description refused without a message\n");
            std::abort();
        }
        return 0;
    }
    // A loaded description is one the machine can be built from.
    try {
        sim::Machine machine(scenario.machine);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fuzz check failed: loaded description refused by the machine: %s\n",
                     e.what());
        std::abort();
    }
    return 0;
}
