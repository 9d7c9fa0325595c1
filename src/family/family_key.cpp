// The family key of a node: what its CPUID signature in F3xFC says, and,
// where the build asks for it, what its northbridge device ID says when the
// signature names no family. The only source that the build setting
// HTFABRIC_FAMILY_FROM_DEVICE_ID changes.
#include "family/family_ops.h"
#include "hw/registers.h"

// Older family 0Fh parts have no CPUID signature in F3xFC: it reads 0 there,
// and such a node names no family. With the setting at 1, the family of a
// node whose F3xFC names none is taken from F0x00[31:16], its northbridge
// device ID; a device ID of neither family gives a key of neither family
// (the device ID itself, below), and the run stops or leaves the node out
// as without the setting. Off (0) by
// default: the key is F3xFC alone. It comes from the build, beside the MSR
// access code (docs/integration-guide.md).
#ifndef HTFABRIC_FAMILY_FROM_DEVICE_ID
#error "HTFABRIC_FAMILY_FROM_DEVICE_ID must be set by the build (0 or 1)"
#endif

namespace htfabric {

constexpr bool FAMILY_FROM_DEVICE_ID = HTFABRIC_FAMILY_FROM_DEVICE_ID != 0;

// Base and extended family of the node's CPUID signature, from one read of
// F3xFC; with the setting, where they name no family, the family that the
// northbridge device ID names. A device ID of neither family is itself no
// family key (those are 0x0Fxx): the node stays of neither family.
uint32_t read_family_key(uint8_t node) {
    const uint32_t signature = read_register(node, reg::BASE_FAMILY);
    // All ones is no answer at all, whatever the setting: no node is there to
    // ask for a device ID.
    if (signature == FAMILY_KEY_NO_ANSWER) {
        return FAMILY_KEY_NO_ANSWER;
    }
    const uint32_t key =
        field_of<reg::BASE_FAMILY>(signature) << 8 | field_of<reg::EXTENDED_FAMILY>(signature);
    if constexpr (FAMILY_FROM_DEVICE_ID) {
        if (key != FAMILY_KEY_10H && key != FAMILY_KEY_0FH) {
            const uint32_t device = read_field(node, reg::NB_DEVICE_ID);
            if (device == NB_DEVICE_ID_0FH) {
                return FAMILY_KEY_0FH;
            }
            if (device == NB_DEVICE_ID_10H) {
                return FAMILY_KEY_10H;
            }
            return device;
        }
    }
    return key;
}

}  // namespace htfabric
