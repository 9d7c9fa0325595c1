#include "run/run.h"

#include <algorithm>
#include <iterator>

namespace sim {

RunLog run_module(Machine &machine, const HostConfig &config) {
    ActiveMachine bound(machine);
    HostBinding host(config);
    fabric_init(host.params());
    return {host.events(), host.hook_calls()};
}

RunResult::RunResult(const Scenario &scenario)
    : machine(scenario.machine), buses(scenario.host.buses()) {
    RunLog log = run_module(machine, scenario.host);
    events = std::move(log.events);
    hook_calls = std::move(log.hook_calls);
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

RunResult run_scenario(const Scenario &scenario) { return RunResult(scenario); }

}  // namespace sim
