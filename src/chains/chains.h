// Chain enumeration: bus numbers, configuration maps and unit IDs of the
// non-coherent chains, and one port pair per device link.
#pragma once

#include <cstdint>

#include "core/fabric_state.h"

namespace htfabric {

// In the automatic walk a device's base unit ID plus its unit count stays
// within these: unit ID 31 is never handed out, and on bus 0 the devices
// stay below device 24, where node 0's northbridge answers.
constexpr uint8_t UNIT_ID_LIMIT = 31;
constexpr uint8_t UNIT_ID_LIMIT_BUS0 = 24;

// The chain at (node, link): its bus range and map, then its unit IDs, from
// the host's list or by walking it.
void enumerate_chain(uint8_t node, uint8_t link, FabricState *state);

}  // namespace htfabric
