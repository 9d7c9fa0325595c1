// Family link operations: width codes, and carrying link settings between the
// port list and the hardware.
#include "core/events.h"
#include "family/node_ops.h"
#include "hw/registers.h"

namespace htfabric {

namespace {

constexpr uint8_t FASTEST_SLOW_CODE = 6;  // codes above 6 (1000 MHz) need retry and Gen3

// A device end's link, 0 or 1. A record holding anything but 1 is taken as
// link 0, so that no register offset or enable bit is derived from a link the
// device does not have.
uint8_t device_link(const PortRecord &port) { return port.link == 1 ? 1 : 0; }

// The register block of one end: the processor link's block, or the device's
// slave capability moved to the registers of the end's link.
ConfigAddress end_block(const PortRecord &port) {
    if (port.kind == PORT_CPU) {
        return port.cap_addr;
    }
    return port.cap_addr + reg::DEVICE_LINK_STRIDE * device_link(port);
}

// A capability code read from the hardware, in bits. Code 3 is 32 bits, so
// that the narrower end decides. A code that names no width (2, 6, 7; 7 is
// "not connected", and every end in the port list is connected) is taken as
// 8 bits, the width every link comes up at. Hook answers are not read here.
constexpr uint8_t CAP_WIDTHS[8] = {8, 16, 8, 32, 2, 4, 8, 8};

// Both width capabilities of an end, in bits, from one read of its link control.
void read_width_caps(PortRecord &port, ConfigAddress block) {
    const uint32_t control = read_register(block, reg::LINK_WIDTH_OUT_CAP);
    port.width_out_cap = CAP_WIDTHS[field_of<reg::LINK_WIDTH_OUT_CAP>(control) & 7u];
    port.width_in_cap = CAP_WIDTHS[field_of<reg::LINK_WIDTH_IN_CAP>(control) & 7u];
}

// Bit 15 is the vendor-specific code, never used on a processor link.
void gather_processor_frequencies(PortRecord &port, ConfigAddress block, const FamilyOps *ops) {
    port.freq_cap = static_cast<uint16_t>(read_field(block, reg::LINK_FREQ_CAP) & 0x7FFFu &
                                          ops->nb_frequency_mask(port.node, ops));
}

// A device end's frequencies, then the host's word on all it can do.
void gather_device_frequencies(PortRecord &port, ConfigAddress block, const FabricState *state) {
    port.freq_cap = static_cast<uint16_t>(read_field(block, reg::DEVICE_LINK_FREQ_CAP));

    HookDeviceCaps hook = state->host->hook_device_caps;
    if (hook == nullptr) {
        return;
    }
    const uint32_t id = read_dword(block & ~0xFFFu);
    const ConfigAddress cap = port.cap_addr;
    hook(port.node, port.host_link, port.depth, static_cast<uint8_t>(cap >> 28),
         static_cast<uint8_t>(cap >> 20), static_cast<uint8_t>((cap >> 15) & 0x1Fu), id, port.link,
         &port.width_in_cap, &port.width_out_cap, &port.freq_cap);
}

void write_widths(const PortRecord &port, ConfigAddress block) {
    const uint32_t widths =
        (bits_from_width(port.width_in) & 7u) | (bits_from_width(port.width_out) & 7u) << 4;
    write_field_keep_link_flags(block, reg::LINK_WIDTHS, widths);
}

void set_processor_end(const PortRecord &port, ConfigAddress block, uint32_t fast,
                       const FamilyOps *ops) {
    write_field(block, reg::LINK_FREQ, port.freq);
    if (ops->link_enable_registers != 0) {
        write_field(port.node, reg::indexed(reg::LINK_RETRY_ENABLE, port.link), fast);
        write_field(port.node, reg::indexed(reg::LINK_GEN3_ENABLE, port.link), fast);
    }
}

// Sets the enable of one capability (Retry Mode or Gen3) on the device's
// link; a fast code on a device without it is reported.
void set_device_capability(const PortRecord &port, uint32_t type, uint8_t last, BlockField enable,
                           uint16_t missing_event, uint32_t fast, const FabricState *state) {
    const ConfigAddress cap =
        find_capability(port.cap_addr, reg::HT_CAPABILITY_TYPE_MASK, type, last);
    if (cap != NO_CAPABILITY) {
        write_field(cap, enable, fast);
    } else if (fast != 0) {
        raise_event(state, EVENT_CLASS_WARNING, missing_event, port.node, port.host_link,
                    port.depth);
    }
}

// A fast code wants link retry and Gen3 on the device's link; both searches
// run at every code, so that a slow code turns them off again.
void set_device_end(const PortRecord &port, ConfigAddress block, uint32_t fast,
                    const FabricState *state) {
    write_field_keep_errors(block, reg::DEVICE_LINK_FREQ, port.freq);

    const uint8_t link = device_link(port);
    set_device_capability(port, reg::RETRY_CAPABILITY, reg::RETRY_CAPABILITY_LAST,
                          reg::RETRY_ENABLE[link], EVT_NO_RETRY_CAPABILITY, fast, state);
    set_device_capability(port, reg::GEN3_CAPABILITY, reg::GEN3_CAPABILITY_LAST,
                          reg::GEN3_ENABLE[link], EVT_NO_GEN3_CAPABILITY, fast, state);
}

}  // namespace

// Reads what every end of every link can do: widths each way and the
// frequency codes, a processor end's limited by its northbridge clock.
void gather_link_data(FabricState *state, const FamilyOps *ops) {
    for (uint32_t p = 0; p < 2u * state->link_count; ++p) {
        PortRecord &port = state->ports[p];
        if (port.kind == PORT_CPU) {
            port.cap_addr = link_block_address(port.node, port.link);
        }
        const ConfigAddress block = end_block(port);
        read_width_caps(port, block);
        if (port.kind == PORT_CPU) {
            gather_processor_frequencies(port, block, ops);
        } else {
            gather_device_frequencies(port, block, state);
        }
    }
}

// Writes the chosen settings of every end, in port-list order: the ganged
// bit first, then the host's last word, widths and frequency, and the retry
// and Gen3 enables that go with the frequency.
void set_link_data(FabricState *state, const FamilyOps *ops) {
    const HostParams *host = state->host;
    for (uint32_t p = 0; p < 2u * state->link_count; ++p) {
        PortRecord &port = state->ports[p];
        if (port.regang != 0) {
            write_field(port.node, reg::indexed(reg::LINK_GANGED, port.link), 1);
        }
        if (port.kind == PORT_CPU) {
            if (host->hook_cpu_port_set != nullptr) {
                host->hook_cpu_port_set(port.node, port.link, &port.width_in, &port.width_out,
                                        &port.freq);
            }
        } else if (host->hook_device_port_set != nullptr) {
            host->hook_device_port_set(port.node, port.host_link, port.depth, port.link,
                                       &port.width_in, &port.width_out, &port.freq);
        }

        const ConfigAddress block = end_block(port);
        write_widths(port, block);
        const uint32_t fast = port.freq > FASTEST_SLOW_CODE ? 1u : 0u;
        if (port.kind == PORT_CPU) {
            set_processor_end(port, block, fast, ops);
        } else {
            set_device_end(port, block, fast, state);
        }
    }
}

}  // namespace htfabric
