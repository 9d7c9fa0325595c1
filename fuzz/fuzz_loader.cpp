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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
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
