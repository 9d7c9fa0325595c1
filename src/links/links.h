// The steps of the link phase between reading the capabilities and writing
// the settings: merging sublinks, choosing widths and frequencies, and
// making the two sublinks of one link run at frequencies that go together.
#pragma once

#include "core/fabric_state.h"

namespace htfabric {

// Code a link gets when its ends and the host leave no frequency code in
// common: 200 MHz, the frequency every HyperTransport link runs at after a
// cold reset and so the one both ends are sure to support.
constexpr uint8_t FALLBACK_FREQ_CODE = 0;

// The fastest code of a frequency mask; FALLBACK_FREQ_CODE when it is empty.
uint8_t fastest_code(uint16_t mask);

void regang_sublinks(FabricState *state);
void select_link_settings(FabricState *state);
void fix_sublink_frequencies(FabricState *state);

}  // namespace htfabric
