// Small fixtures shared by the module's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "htfabric/htfabric.h"
#include "model/machine.h"

namespace test {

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

}  // namespace test
