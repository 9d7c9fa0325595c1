// Running one machine on either engine and telling two runs apart: what the
// equivalence and the stack tests share.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/host.h"
#include "fuzz_case.h"
#include "model/machine.h"
#include "run/image_engine.h"

namespace test {

// The object the firmware build of this build directory made.
const std::shared_ptr<const sim::ImageObject> &firmware_image();

// What a run did, as the equivalence compares it.
struct Observed {
    std::vector<sim::TraceEntry> accesses;  // every configuration access, in order
    std::vector<sim::HookCall> calls;       // every hook call, values before and after
    std::vector<std::string> events;        // with the access count before each
    std::vector<std::string> registers;     // every register written, final value; the counts
    sim::ImageRun image;                    // the image engine's figures
};

// A run on the host engine (engine null) or on `engine`.
Observed run_description(const sim::Scenario &scenario, sim::ImageEngine *engine);
Observed run_fuzz_case(const fuzz::FuzzCase &c, sim::ImageEngine *engine);

// Every register written with its final value, and the access counts.
std::vector<std::string> final_state(const sim::Machine &m);

// The first difference of each kind between a host and an image run, one
// line each; empty when the runs are the same.
std::vector<std::string> differences(const Observed &host, const Observed &image);

// The descriptions in tests/machines and examples that load (the bad_*
// fixtures do not), and the fuzz inputs: the regressions, the seed corpus,
// and `random` machines from fixed seeds, decoded as the run target decodes
// its input. Each with a name for messages.
std::vector<std::pair<std::string, sim::Scenario>> described_machines();
std::vector<std::pair<std::string, fuzz::FuzzCase>> fuzz_machines(size_t random);

// footprint.txt beside the tested object, split around the lines of that
// object (from its "htfabric firmware image:" line to the next object's).
struct Footprint {
    std::string before, block, after;
};
Footprint read_footprint();
void write_footprint(const Footprint &footprint);

// The static stack figure of the tested object in footprint.txt.
uint32_t static_stack_figure();

// A temporary directory for the objects a test builds.
struct Scratch {
    Scratch() {
        char name[] = "/tmp/htfabric-image-XXXXXX";
        dir = mkdtemp(name) ? std::filesystem::path(name) : std::filesystem::path();
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // Compiles C source into an object; "" when it compiled.
    std::string compile(const std::string &name, const std::string &source,
                        const std::string &flags = "-m32") const {
        const std::filesystem::path c = dir / (name + ".c");
        std::ofstream(c) << source;
        const std::string cmd = std::string(HTFABRIC_C_COMPILER) + " " + flags +
                                " -O1 -ffreestanding -fno-pic -fno-asynchronous-unwind-tables -I" +
                                HTFABRIC_GENERATED_INCLUDE + " -I" + HTFABRIC_INCLUDE + " -c " +
                                c.string() + " -o " + object(name) + " 2>&1";
        return std::system(cmd.c_str()) == 0 ? "" : "cannot compile " + c.string();
    }
    std::string object(const std::string &name) const { return (dir / (name + ".o")).string(); }
    std::filesystem::path dir;
};

}  // namespace test
