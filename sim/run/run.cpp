/*
 * Runs the module once on a simulated machine and gathers what it did into a log. run_module binds
 * machine and host, puts a recording trace on the machine, then starts either the image engine or
 * the built-in fabric_init. RunResult does this on a machine of its own and takes over the log,
 * which its filters then search.
 */
#include "run/run.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace sim {

RunLog run_module(Machine &machine, const HostConfig &config, ImageEngine *image) {
    ActiveMachine bound(machine);
    HostBinding host(config);
    RunLog log;
    // An event raised between two accesses is seen at the next one; the
    // caller's own trace, if any, still sees every access.
    const std::function<void(const TraceEntry &)> outer = machine.trace();
    // Gives each event not yet placed the current access count. The trace calls this before it
    // stores its entry, so an event raised between the third and fourth access gets position 3.
    const auto place_events = [&] {
        while (log.event_positions.size() < host.events().size()) {
            log.event_positions.push_back(log.accesses.size());
        }
    };
    machine.set_trace([&](const TraceEntry &entry) {
        place_events();
        log.accesses.push_back(entry);
        if (outer) {
            outer(entry);
        }
    });
    // The trace refers to locals of this function, so it must come off the machine on every exit,
    // an ImageFault included.
    struct RestoreTrace {
        Machine &m;
        const std::function<void(const TraceEntry &)> &outer;
        ~RestoreTrace() { m.set_trace(outer); }
    } restore{machine, outer};
    if (image != nullptr) {
        const ImageRun run = image->run(machine, *host.params());
        log.engine = {"image",          image->object().path(), image->object().sha256(),
                      run.instructions, run.stack_depth,        image->object().settings()};
    } else {
        fabric_init(host.params());
    }
    // Events raised after the last access have no later trace call to place them.
    place_events();
    log.events = host.events();
    log.hook_calls = host.hook_calls();
    return log;
}

RunResult::RunResult(const Scenario &scenario, ImageEngine *image)
    : machine(scenario.machine), buses(scenario.host.buses()) {
    // Runs on the member, so the registers the run leaves are there for check().
    RunLog log = run_module(machine, scenario.host, image);
    events = std::move(log.events);
    hook_calls = std::move(log.hook_calls);
    accesses = std::move(log.accesses);
    event_positions = std::move(log.event_positions);
    engine = std::move(log.engine);
}

std::vector<Event> RunResult::events_with_code(uint16_t code) const {
    std::vector<Event> found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                 [&](const Event &e) { return e.code == code; });
    return found;
}

std::vector<HookCall> RunResult::calls_of(const std::string &hook) const {
    std::vector<HookCall> found;
    std::copy_if(hook_calls.begin(), hook_calls.end(), std::back_inserter(found),
                 [&](const HookCall &c) { return c.hook == hook; });
    return found;
}

RunResult run_scenario(const Scenario &scenario, ImageEngine *image) {
    return RunResult(scenario, image);
}

}  // namespace sim
