// The machine as `lspci -xxxx` (or `lspci -xxx`) shows a real one, so that a
// simulated board and a real one can be put side by side, and the importer
// can read the simulator's own output.
#pragma once

#include <string>

#include "model/machine.h"

namespace sim {

// Every function that answers a configuration read through the machine's
// decode, as lspci would find it: bus 0 devices 24 to 31 (the northbridges at
// their node IDs) and every device on every bus (the chain devices at their
// unit IDs on their chain's bus), each with a header line and its first
// `bytes` bytes: 4096 as `lspci -xxxx` prints them, or 256 as `lspci -xxx`
// does (any other count is taken as 4096). The reads go to a copy of the
// machine; `machine` is left as it is.
std::string lspci_dump(const Machine &machine, unsigned bytes = 4096);

}  // namespace sim
