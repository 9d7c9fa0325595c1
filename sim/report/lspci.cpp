/*
 * Prints a machine's configuration space as text by reading it from a copy. Function 0 of each
 * device is tried first, and the other functions only if it gave a dump. A trace callback notes
 * who answered the latest read, and that note decides both whether a function is shown and how its
 * header reads.
 */
#include "report/lspci.h"

#include <cstdio>
#include <vector>

#include "model/registers.h"
#include "report/view.h"

namespace sim {

namespace {

constexpr uint32_t ABSENT = 0xFFFFFFFFu;
constexpr uint64_t EXTENDED_CONFIG_ENABLE = uint64_t{1} << 46;  // MSR C001_001F: CF8 [27:24]
constexpr uint32_t EXTENDED_CONFIG_MSR = 0xC001001Fu;
constexpr unsigned CONFIG_BYTES = 4096, HEADER_BYTES = 256;

const char *const NORTHBRIDGE_FUNCTION[] = {"HyperTransport Configuration", "Address Map",
                                            "DRAM Controller", "Miscellaneous Control",
                                            "Link Control"};

// Nothing is masked, so device must stay below 32, function below 8 and offset below 4096, or they
// spill into the next field. Device 24, function 3, offset 0x84 on bus 0 gives 0xC3084.
uint32_t address(unsigned bus, unsigned device, unsigned function, unsigned offset) {
    return bus << 20 | device << 15 | function << 12 | offset;
}

std::string slot(unsigned bus, unsigned device, unsigned function) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x:%02x.%u", bus, device, function);
    return text;
}

// The identity dword holds the vendor ID in its low half and the device ID in its high half, so
// 0x12345678 prints as [5678:1234]. Functions from 5 up have no name in the table and get a plain
// word instead.
std::string header(const Machine &m, unsigned function, const Responder &who, uint32_t identity) {
    char ids[24];
    std::snprintf(ids, sizeof ids, " [%04x:%04x]", identity & 0xFFFFu, identity >> 16);
    if (who.kind == Responder::Kind::Node) {
        const SocketDesc &socket = m.desc().sockets[who.socket];
        std::string text = "Host bridge: Family " + report::family_name(socket.family) + " " +
                           (function < 5 ? NORTHBRIDGE_FUNCTION[function] : "function") + ids +
                           " (simulated socket " + std::to_string(who.socket);
        return text + (socket.name.empty() ? "" : " \"" + socket.name + "\"") + ")";
    }
    const DeviceDesc &d = m.desc().chains[who.chain].devices[who.device];
    std::string text = "Non-VGA unclassified device: HyperTransport device" + std::string(ids) +
                       " (simulated chain " + std::to_string(who.chain) + " device " +
                       std::to_string(who.device);
    return text + (d.name.empty() ? "" : " \"" + d.name + "\"") + ")";
}

}  // namespace

std::string lspci_dump(const Machine &machine, unsigned bytes) {
    const unsigned shown = bytes == HEADER_BYTES ? HEADER_BYTES : CONFIG_BYTES;
    Machine probe = machine;
    // Detaches tracing before the setup accesses below, so that they reach no callback the copy
    // may carry.
    probe.set_trace(nullptr);
    // Sets the one bit and keeps the rest of the register. Offsets from 0x100 up need it, as it
    // opens the upper register bits of the address.
    probe.wrmsr(EXTENDED_CONFIG_MSR, probe.rdmsr(EXTENDED_CONFIG_MSR, 0) | EXTENDED_CONFIG_ENABLE);
    Responder last;
    probe.set_trace([&](const TraceEntry &entry) { last = entry.responder; });

    // A node answers at its own node ID only: where the decode hands a
    // northbridge access to a node already shown (a target beyond the node
    // count routed to the node itself), a real machine shows nothing.
    std::vector<int> shown_at(machine.desc().sockets.size(), -1);
    std::string out;
    auto dump_function = [&](unsigned bus, unsigned device, unsigned function) {
        const uint32_t identity = probe.config_read(address(bus, device, function, 0));
        if (identity == ABSENT || last.kind == Responder::Kind::NoResponse) {
            return false;
        }
        // Copied because each later read overwrites last, including the reads of the dump below.
        const Responder who = last;
        if (who.kind == Responder::Kind::Node) {
            int &at = shown_at[who.socket];
            // Socket 0 first shown at device 24 is refused at device 25, while functions 1 to 7 of
            // device 24 still pass.
            if (at >= 0 && at != static_cast<int>(device)) {
                return false;
            }
            at = static_cast<int>(device);
        }
        out += slot(bus, device, function) + " " + header(machine, function, who, identity) + "\n";
        for (unsigned offset = 0; offset < shown; offset += 16) {
            char line[8];
            std::snprintf(line, sizeof line, offset < 0x100 ? "%02x:" : "%03x:", offset);
            out += line;
            for (unsigned dword = 0; dword < 16; dword += 4) {
                const uint32_t value =
                    probe.config_read(address(bus, device, function, offset + dword));
                // Bytes go out lowest first, so 0x12345678 prints as 78 56 34 12.
                for (unsigned byte = 0; byte < 4; ++byte) {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, " %02x", (value >> (8 * byte)) & 0xFFu);
                    out += hex;
                }
            }
            out += "\n";
        }
        out += "\n";
        return true;
    };
    // In lspci's order: by bus, device and function. A device whose function 0
    // is absent has no other functions.
    for (unsigned bus = 0; bus < 256; ++bus) {
        for (unsigned device = 0; device < 32; ++device) {
            if (!dump_function(bus, device, 0)) {
                continue;
            }
            for (unsigned function = 1; function < 8; ++function) {
                // The result is ignored on purpose: a gap in the function numbers does not end the
                // scan.
                dump_function(bus, device, function);
            }
        }
    }
    return out;
}

}  // namespace sim
