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

// Coherent fixtures that name no southbridge link leave F0x64[10:8] at 0,
// often a coherent link of socket 0, on which the chain phase then spends a
// configuration map (a finding of the post-run check). This puts socket 0's
// southbridge on its lowest link that no coherent link uses, when it has one.
inline void southbridge_on_a_free_link(sim::MachineDesc &desc) {
    if (desc.sockets.empty()) return;
    const uint8_t links = desc.sockets[0].family == sim::Family::F10h ? 8 : 3;
    uint32_t used = 0;
    for (const sim::CoherentLinkDesc &l : desc.links) {
        for (const sim::LinkEnd *end : {&l.a, &l.b}) {
            if (end->socket == 0) used |= 1u << end->link;
        }
    }
    if (!((used >> desc.sockets[0].sb_link) & 1u)) return;
    for (uint8_t link = 0; link < links; ++link) {
        if (!((used >> link) & 1u)) {
            desc.sockets[0].sb_link = link;
            return;
        }
    }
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
