// Raising an event: the record is built in the raiser's frame, length byte
// first, and handed to hook_notify. Without the hook nothing is raised and
// the caller's path runs on unchanged.
#pragma once

#include <cstdint>

#include "core/fabric_state.h"

namespace htfabric {

// Hands a built record to hook_notify, when the host gave one.
void notify_event(const FabricState *state, uint8_t event_class, uint16_t code,
                  const uint8_t *record);

template <typename... Data>
void raise_event(const FabricState *state, uint8_t event_class, uint16_t code, Data... data) {
    const uint8_t record[1 + sizeof...(Data)] = {static_cast<uint8_t>(1 + sizeof...(Data)),
                                                 static_cast<uint8_t>(data)...};
    notify_event(state, event_class, code, record);
}

// Boolean hook results count by their low byte only.
inline bool hook_said_yes(HtBool result) { return (result & 0xFFu) != 0; }

}  // namespace htfabric
