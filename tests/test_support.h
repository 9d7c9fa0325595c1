// Small fixtures shared by the module's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/host.h"
#include "htfabric/htfabric.h"
#include "model/machine.h"
#include "run/run.h"

namespace test {

// The host's default bus numbers, for the post-run check of a machine run
// without a description's host block.
inline constexpr sim::BusBounds ALL_BUSES{0x00, 0xFF};

inline sim::MachineDesc single_socket(sim::Family family = sim::Family::F10h) {
    sim::MachineDesc desc;
    sim::SocketDesc socket;
    socket.family = family;
    desc.sockets.push_back(socket);
    return desc;
}

// A machine bound to the calling thread for the life of the fixture.
struct BoundMachine {
    explicit BoundMachine(sim::MachineDesc desc) : machine(std::move(desc)), active(machine) {}
    sim::Machine machine;
    sim::ActiveMachine active;
};

// The post-run check's findings about configuration maps, chains and links,
// one text each ("chain 0: ...", "link socket 0 link 1 <-> ...: ..."); empty
// when all of them are sound.
inline std::vector<std::string> chain_link_findings(const sim::FabricCheck &check) {
    std::vector<std::string> out;
    for (const auto &m : check.maps) out.push_back("maps: " + m);
    for (const auto &c : check.chains)
        for (const auto &p : c.problems)
            out.push_back("chain " + std::to_string(c.chain) + ": " + p);
    for (const auto &l : check.links)
        for (const auto &p : l.problems) out.push_back("link " + l.name + ": " + p);
    return out;
}

// The calls of one hook ("cpu_port_set") that a binding recorded, in order.
inline std::vector<sim::HookCall> calls_of(const sim::HostBinding &binding,
                                           const std::string &hook) {
    std::vector<sim::HookCall> calls;
    for (const sim::HookCall &call : binding.hook_calls()) {
        if (call.hook == hook) calls.push_back(call);
    }
    return calls;
}

}  // namespace test
