// Family link operations: width codes, and carrying link settings between the
// port list and the hardware.
#include "family/node_ops.h"

namespace htfabric {

// HyperTransport width codes: 0 = 8, 1 = 16, 4 = 2, 5 = 4 bits. Any other
// value passes through either conversion unchanged.
uint8_t width_from_bits(uint8_t code, const FamilyOps *) {
    switch (code) {
        case 0:
            return 8;
        case 1:
            return 16;
        case 4:
            return 2;
        case 5:
            return 4;
        default:
            return code;
    }
}

uint8_t bits_from_width(uint8_t width, const FamilyOps *) {
    switch (width) {
        case 8:
            return 0;
        case 16:
            return 1;
        case 2:
            return 4;
        case 4:
            return 5;
        default:
            return width;
    }
}

// Reading capabilities and writing the chosen settings are not built yet.
void gather_link_data(FabricState *, const FamilyOps *) {}
void set_link_data(FabricState *, const FamilyOps *) {}

}  // namespace htfabric
