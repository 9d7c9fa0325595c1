// Raising an event: the record is built length byte first and handed to
// hook_notify. Without the hook nothing is raised and
// the caller's path runs on unchanged.
#pragma once

#include <cstdint>

#include "core/fabric_state.h"

namespace htfabric {

constexpr uint8_t MAX_EVENT_DATA = 5;

// Builds the record, `length` bytes of it in use, and hands it to
// hook_notify when the host gave one: one out-of-line builder for every
// raising site. The class and the code travel as one word, class << 16 |
// code, so that a site passes eight words.
void raise_event_record(const FabricState *state, uint32_t class_and_code, uint8_t length,
                        uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4);

template <typename... Data>
void raise_event(const FabricState *state, uint8_t event_class, uint16_t code, Data... data) {
    static_assert(sizeof...(Data) <= MAX_EVENT_DATA);
    const uint8_t bytes[MAX_EVENT_DATA] = {static_cast<uint8_t>(data)...};
    raise_event_record(state, static_cast<uint32_t>(event_class) << 16 | code,
                       static_cast<uint8_t>(1 + sizeof...(Data)), bytes[0], bytes[1], bytes[2],
                       bytes[3], bytes[4]);
}

// Boolean hook results count by their low byte only.
inline bool hook_said_yes(HtBool result) { return (result & 0xFFu) != 0; }

}  // namespace htfabric
