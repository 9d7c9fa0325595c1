// One run of the module: a machine built from a description, the declarative
// host bound to the thread, fabric_init called once, and the log kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/host.h"
#include "model/machine.h"
#include "run/image_engine.h"

namespace sim {

// Which engine ran the module: "host", the module built into the simulator,
// or "image", the firmware object in the image engine, with its figures.
struct EngineInfo {
    std::string name = "host";
    std::string object;  // image: the object's path and its SHA-256
    std::string sha256;
    uint64_t instructions = 0;
    uint32_t stack_depth = 0;  // bytes, as ImageRun::stack_depth
    // image: the build settings the object records; nullopt when it records none.
    std::optional<ObjectSettings> settings;
};

// What a run left: the machine with its registers, and the host's record.
struct RunLog {
    std::vector<Event> events;
    std::vector<HookCall> hook_calls;
    // Every configuration access of the run in order, and for each event the
    // number of accesses made before it was raised: the report places writes
    // and events in the run's sequence with these.
    std::vector<TraceEntry> accesses;
    std::vector<size_t> event_positions;
    EngineInfo engine;
};

// Runs fabric_init once on `machine` with the host of `config`: the host
// build's, or with `image` the firmware object's in the image engine (an
// ImageFault when the engine stops it).
RunLog run_module(Machine &machine, const HostConfig &config, ImageEngine *image = nullptr);

struct RunResult {
    explicit RunResult(const Scenario &scenario, ImageEngine *image = nullptr);

    Machine machine;
    BusBounds buses;  // the host's, for the post-run check
    std::vector<Event> events;
    std::vector<HookCall> hook_calls;
    std::vector<TraceEntry> accesses;     // as in RunLog
    std::vector<size_t> event_positions;  // as in RunLog
    EngineInfo engine;
    RunLog log() const { return {events, hook_calls, accesses, event_positions, engine}; }

    // The post-run check of the machine the run left.
    FabricCheck check() const { return machine.check_fabric(buses); }
    // The events with this code, in order.
    std::vector<Event> events_with_code(uint16_t code) const;
    // The calls of one hook ("cpu_port_set"), in order.
    std::vector<HookCall> calls_of(const std::string &hook) const;
};

// Builds the described machine, runs the module on it, and keeps the result.
RunResult run_scenario(const Scenario &scenario, ImageEngine *image = nullptr);

}  // namespace sim
