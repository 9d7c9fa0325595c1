// The post-run check: does every request, response and broadcast of the
// numbered nodes reach where it must, without a loop, in the fabric the
// module left behind? Does every chain answer at its new unit IDs through
// socket 0's maps, and would every link come up at the next warm reset with
// the widths and frequency written to its two ends?
#include <algorithm>
#include <bit>
#include <cstdio>
#include <deque>
#include <optional>
#include <utility>

#include "model/layout.h"
#include "model/machine.h"

namespace sim {

using namespace layout;

namespace {

// Why the walk gave a device no unit ID when its units would not fit: the
// walk hands out unit IDs below 31 (31 is never given), and on bus 0 below
// 24, since devices 24 to 31 of bus 0 are the processor nodes' northbridges.
// Empty when they would fit (the device was left for another reason).
std::string unit_ids_past_the_end(unsigned secondary, unsigned next, unsigned unit_count) {
    // A unit count of zero is taken as one, because a device uses at least one ID. The same rule
    // is applied in check_chains when it moves to the next free ID.
    const unsigned count = std::max(1u, unit_count);
    // The limit is exclusive. On bus 0, a device of 2 units starting at 22 gives 22 + 2 = 24 and
    // fits, taking IDs 22 and 23. Starting at 23 it gives 25, and the text reports that it would
    // need unit IDs 23 to 24, past unit ID 23.
    const unsigned limit = secondary == 0 ? 24 : 31;
    if (next + count <= limit) {
        return "";
    }
    const std::string wanted =
        count == 1 ? "unit ID " + std::to_string(next)
                   : "unit IDs " + std::to_string(next) + " to " + std::to_string(next + count - 1);
    return " (it would need " + wanted + ", past unit ID " + std::to_string(limit - 1) +
           (secondary == 0 ? ", the last of a chain on bus 0x00: devices 24 to 31 of bus 0 are "
                             "the northbridges of the processor nodes)"
                           : ", the last the walk hands out: unit ID 31 is never given)");
}

// Empty parts are skipped, so joining findings that are all empty gives an empty string. The
// callers depend on this: an empty problem means that the path or broadcast passed.
std::string join(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &p : parts) {
        if (p.empty()) {
            continue;
        }
        if (!out.empty()) {
            out += "; ";
        }
        out += p;
    }
    return out;
}

std::string hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", value);
    return buffer;
}

// The two digits are a minimum, not a cut: 0x5 prints as 0x05, while a larger value prints in
// full, and the buffer has room for all eight digits of a 32-bit value.
std::string hex2(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%02X", value);
    return buffer;
}

// A code that names no width yields 0 bits, and the text then shows the raw code, so that a bad
// register value stays visible in the report.
std::string width_text(uint32_t code) {
    const unsigned bits = regs::width_code_bits(code);
    return bits ? std::to_string(bits) + " bits" : "width code " + std::to_string(code);
}

std::string frequency_text(uint32_t code) {
    const unsigned mhz = regs::frequency_code_mhz(code);
    return mhz ? std::to_string(mhz) + " MHz" : "frequency code " + std::to_string(code);
}

// What a width capability code allows, in bits: code 3 is 32 bits, and a
// code that names no width (2, 6, 7) still allows the 8 bits every link
// comes up at.
unsigned capability_bits(uint32_t code) {
    const unsigned bits = regs::width_code_bits(code);
    return bits != 0 ? bits : code == 3 ? 32 : 8;
}

// One end of a link as the run left it: the values written (they take effect
// at the next warm reset) and what the end can do.
struct EndValues {
    // The name goes into each message about this end. The helpers in check_links set a short form
    // first, and the chain part prefixes it with the chain number where the end is a device.
    std::string name;
    // This one dword holds both the widths written and the width capabilities, just as the
    // frequency dword holds the frequency code and its capability mask. An end can therefore be
    // judged from these two values and the ganged flag.
    uint32_t control = 0;
    uint32_t frequency = 0;
    // The run changed its widths or frequency: they take effect at the next
    // warm reset. An end left as at reset runs as it came up.
    bool programmed = false;
    bool ganged = false;  // family 10h sublink 0 of a ganged link: 16 bits both ways

    uint32_t width_out() const { return regs::WIDTH_OUT.get(control); }
    uint32_t width_in() const { return regs::WIDTH_IN.get(control); }
    uint32_t freq() const { return regs::FREQUENCY.get(frequency); }
    uint32_t freq_cap() const { return regs::FREQUENCY_CAP.get(frequency); }
    // Ganging overrides the capability code: the two 8-bit sublinks act as one 16-bit link, so a
    // code that allows 8 bits must not make a programmed width of 16 bits look too wide.
    unsigned out_cap_bits() const {
        return ganged ? 16 : capability_bits(regs::WIDTH_OUT_CAP.get(control));
    }
    unsigned in_cap_bits() const {
        return ganged ? 16 : capability_bits(regs::WIDTH_IN_CAP.get(control));
    }
    std::string text() const {
        char caps[8];
        std::snprintf(caps, sizeof caps, "0x%04X", freq_cap());
        return name + ": out " + width_text(width_out()) + ", in " + width_text(width_in()) + ", " +
               frequency_text(freq()) + " (can: out " + std::to_string(out_cap_bits()) +
               " bits, in " + std::to_string(in_cap_bits()) + " bits, frequencies " + caps +
               (ganged ? ", ganged" : "") + ")";
    }
};

// A width that one end sends and the other receives: both must read the same
// code, a width both can carry.
void check_direction(const EndValues &from, const EndValues &to, bool capabilities,
                     std::vector<std::string> &problems) {
    // The codes are compared, not the bit counts, and this test applies even to ends left as at
    // reset. On a mismatch the function stops, since there is no single width to hold against the
    // capabilities.
    if (from.width_out() != to.width_in()) {
        problems.push_back(from.name + " transmits " + width_text(from.width_out()) + " but " +
                           to.name + " receives " + width_text(to.width_in()));
        return;
    }
    const unsigned bits = regs::width_code_bits(from.width_out());
    // With neither end programmed the link runs as it came up, so its width is not held against
    // the capabilities.
    if (!capabilities) {
        return;
    }
    // Zero bits means that both ends agree on a code that names no width, which is a problem too.
    // Otherwise the sender's output and the receiver's input must both carry the width: code 1 at
    // both ends is 16 bits, and with a receiver whose capability code is 0, 16 > 8 is reported.
    if (bits == 0 || bits > from.out_cap_bits() || bits > to.in_cap_bits()) {
        problems.push_back(from.name + " to " + to.name + " at " + width_text(from.width_out()) +
                           " is beyond what the ends can do (out " +
                           std::to_string(from.out_cap_bits()) + " bits, in " +
                           std::to_string(to.in_cap_bits()) + " bits)");
    }
}

// Judges one link from its two ends and adds the findings to the link's problems. Each direction
// is tested on its own, because a link may be wider one way than the other, while the frequency is
// shared and tested once.
void check_link_ends(const EndValues &a, const EndValues &b, LinkCheck &link) {
    // One programmed end is enough to turn the capability tests on, since the new values must then
    // suit both ends.
    const bool capabilities = a.programmed || b.programmed;
    check_direction(a, b, capabilities, link.problems);
    check_direction(b, a, capabilities, link.problems);
    // The capability test comes second because it needs one common code. The two masks are ANDed
    // and the bit of that code is looked up: code 5 with masks 0x007F and 0x001F leaves 0x001F,
    // whose bit 5 is clear, so the frequency is reported.
    if (a.freq() != b.freq()) {
        link.problems.push_back("the frequencies differ: " + a.name + " " +
                                frequency_text(a.freq()) + ", " + b.name + " " +
                                frequency_text(b.freq()));
    } else if (capabilities && (((a.freq_cap() & b.freq_cap()) >> a.freq()) & 1u) == 0) {
        link.problems.push_back(frequency_text(a.freq()) +
                                " is not in the frequency capabilities of both ends");
    }
    // The full text of both ends is added just for a link with findings, as the detail needed to
    // understand them.
    if (!link.problems.empty()) {
        link.ends = a.text() + "; " + b.text();
    }
}

}  // namespace

// Holds when no part of the check found a problem. Maps and registers are plain lists of findings,
// so they pass when empty, while the other lists hold one result for each item and every result
// must pass.
bool FabricCheck::ok() const {
    for (const PathCheck &p : paths) {
        if (!p.request_ok || !p.response_ok) {
            return false;
        }
    }
    for (const BroadcastCheck &b : broadcasts) {
        if (!b.ok) {
            return false;
        }
    }
    for (const DeadlockCheck &d : deadlocks) {
        if (!d.ok()) {
            return false;
        }
    }
    // The lambda is generic so that chains and links, which have different result types, share one
    // loop. An empty list passes, so a machine without chains does not fail here.
    const auto all_ok = [](const auto &checks) {
        return std::all_of(checks.begin(), checks.end(), [](const auto &c) { return c.ok(); });
    };
    return maps.empty() && registers.empty() && all_ok(chains) && all_ok(links);
}

// ---- Chains ------------------------------------------------------------------

void Machine::check_chains(const std::vector<int> &socket_of, BusBounds buses,
                           FabricCheck &check) const {
    // Socket 0 always plays node 0 (check_fabric fixes this), so its maps are the reference for
    // the other nodes and for the chain lookups below.
    const RegisterFile &boot = sockets_[0].regs;
    const auto map_value = [](const RegisterFile &r, unsigned i) {
        return r.value[node_dword(1, regs::CONFIG_MAP + 4 * i)];
    };

    // Every node holds node 0's maps; the enabled ones do not overlap.
    for (size_t n = 1; n < socket_of.size(); ++n) {
        // A node that no socket plays has no maps to compare. It is already reported by the paths
        // and broadcasts that involve it.
        if (socket_of[n] < 0) {
            continue;
        }
        const RegisterFile &r = sockets_[static_cast<size_t>(socket_of[n])].regs;
        for (unsigned i = 0; i < 4; ++i) {
            if (map_value(r, i) != map_value(boot, i)) {
                check.maps.push_back("node " + std::to_string(n) + " holds " +
                                     hex(map_value(r, i)) + " in configuration map " +
                                     std::to_string(i) + ", node 0 holds " +
                                     hex(map_value(boot, i)));
            }
        }
    }
    for (unsigned i = 0; i < 4; ++i) {
        // Starting at i + 1 takes each pair once and never compares a map with itself.
        for (unsigned j = i + 1; j < 4; ++j) {
            const uint32_t a = map_value(boot, i);
            const uint32_t b = map_value(boot, j);
            // Two ranges share a bus when each starts no later than the other ends, both ends
            // included. Buses 0 to 3 and 3 to 5 overlap, as 0 <= 5 and 3 <= 3; buses 0 to 2 and 3
            // to 5 do not, as 3 <= 2 fails. A map whose enable field is not 3 takes no part.
            if (regs::MAP_ENABLE.get(a) == 3 && regs::MAP_ENABLE.get(b) == 3 &&
                regs::MAP_SECONDARY.get(a) <= regs::MAP_SUBORDINATE.get(b) &&
                regs::MAP_SECONDARY.get(b) <= regs::MAP_SUBORDINATE.get(a)) {
                check.maps.push_back(
                    "configuration maps " + std::to_string(i) + " and " + std::to_string(j) +
                    " overlap: buses " + hex2(regs::MAP_SECONDARY.get(a)) + " to " +
                    hex2(regs::MAP_SUBORDINATE.get(a)) + " and " +
                    hex2(regs::MAP_SECONDARY.get(b)) + " to " + hex2(regs::MAP_SUBORDINATE.get(b)));
            }
        }
    }

    // A map that sends buses to a coherent link reaches no chain: the
    // southbridge field named that link, and the map is spent for nothing.
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t m = map_value(boot, i);
        const unsigned node = regs::MAP_NODE.get(m);
        const unsigned link = regs::MAP_LINK.get(m);
        // The node number comes from a register and may lie past the nodes of this fabric, so the
        // size test must stand before socket_of is indexed, and the test for -1 before the result
        // is used as a socket.
        if (regs::MAP_ENABLE.get(m) != 3 || node >= socket_of.size() || socket_of[node] < 0) {
            continue;
        }
        // A peer socket of 0 or more means that the wiring joins this link to another processor.
        if (sockets_[static_cast<size_t>(socket_of[node])].peer[link].socket >= 0) {
            check.maps.push_back("configuration map " + std::to_string(i) + " sends buses " +
                                 hex2(regs::MAP_SECONDARY.get(m)) + " to " +
                                 hex2(regs::MAP_SUBORDINATE.get(m)) + " to node " +
                                 std::to_string(node) + " link " + std::to_string(link) +
                                 ", a coherent link: no chain is there");
        }
    }

    // Each chain leaves exactly one result. One that cannot be reached gets a note saying why and
    // is left with enumerated unset; it is not a problem in itself.
    for (size_t c = 0; c < chains_.size(); ++c) {
        const ChainState &chain = chains_[c];
        ChainCheck cc;
        cc.chain = c;
        // Looks up the node number of the chain's socket. At most one entry can match, because
        // check_fabric gives a socket to node n only when the socket's own node ID is n.
        int node = -1;
        for (size_t n = 0; n < socket_of.size(); ++n) {
            if (socket_of[n] == static_cast<int>(chain.socket)) {
                node = static_cast<int>(n);
            }
        }
        if (node < 0) {
            cc.notes.push_back("its socket is not a node of the fabric: not enumerated");
            check.chains.push_back(std::move(cc));
            continue;
        }
        // Takes the lowest enabled map that names this node and link; the loop ends as soon as one
        // is found. The number is kept because the routing test below demands that requests go
        // through this very map.
        int map = -1;
        for (unsigned i = 0; i < 4 && map < 0; ++i) {
            const uint32_t m = map_value(boot, i);
            if (regs::MAP_ENABLE.get(m) == 3 && regs::MAP_NODE.get(m) == unsigned(node) &&
                regs::MAP_LINK.get(m) == chain.link) {
                map = static_cast<int>(i);
            }
        }
        if (map < 0) {
            cc.notes.push_back("no configuration map of node 0 sends buses to it: not enumerated");
            check.chains.push_back(std::move(cc));
            continue;
        }
        cc.enumerated = true;
        const uint32_t m = map_value(boot, static_cast<unsigned>(map));
        const unsigned secondary = regs::MAP_SECONDARY.get(m);
        const unsigned subordinate = regs::MAP_SUBORDINATE.get(m);
        const std::string range = "buses " + hex2(secondary) + " to " + hex2(subordinate) +
                                  " (configuration map " + std::to_string(map) + ")";
        // A reversed range is reported alone, since holding it against the bus bounds would say
        // nothing useful. Otherwise both ends must lie within the bounds: with a bus_max of 0x3F,
        // buses 0x30 to 0x40 are reported.
        if (secondary > subordinate) {
            cc.problems.push_back(range + ": the secondary bus lies above the subordinate bus");
        } else if (secondary < buses.start || subordinate > buses.max) {
            cc.problems.push_back(range + " lie outside bus_start " + hex2(buses.start) +
                                  " to bus_max " + hex2(buses.max));
        }
        // The bus number is stored twice, in node 0's map and in the register block of the link
        // itself on the chain's socket, and the two must agree.
        const uint32_t bus_numbers =
            sockets_[chain.socket].regs.value[link_block_dword(chain.link, regs::LINK_BUS_NUMBERS)];
        if (regs::LINK_SECONDARY_BUS.get(bus_numbers) != secondary) {
            cc.problems.push_back("the link's secondary bus is " +
                                  hex2(regs::LINK_SECONDARY_BUS.get(bus_numbers)) + ", the map's " +
                                  hex2(secondary));
        }

        // Follows the walk by reading the unit IDs it left in the devices. It serves just the note
        // on a device that kept unit ID 0, to tell whether its units would still have fitted.
        unsigned next_unit = 1;  // what the walk hands out next, after the devices before
        for (size_t k = 0; k < chain.devices.size(); ++k) {
            const DeviceState &dv = chain.devices[k];
            const std::string name = "device " + std::to_string(k);
            if (k >= chain.reachable) {
                cc.notes.push_back(name + " sits behind the chain's break");
                continue;
            }
            // This must come before the slave registers are read: without a usable capability
            // there is no offset to read them at.
            if (dv.usable_slave() == 0) {
                cc.notes.push_back(
                    name +
                    " has no slave capability within its 256 bytes: it keeps device number 0");
                continue;
            }
            // The capability offset is in bytes and the register file is indexed by dwords, hence
            // the division by 4.
            const uint32_t slave = dv.regs.value[dv.slave_offset / 4];
            const unsigned unit = regs::BASE_UNIT_ID.get(slave);
            // Unit ID 0 is where a device starts, so it marks one the walk did not number. This is
            // a note, and the reason is added when the units would have passed the limit.
            if (unit == 0) {
                cc.notes.push_back(name + " keeps unit ID 0: not enumerated" +
                                   unit_ids_past_the_end(secondary, next_unit, dv.unit_count));
                continue;
            }
            // A device takes as many consecutive IDs as it has units: unit ID 1 with 3 units
            // covers 1 to 3, and the next free one is 4.
            next_unit = unit + std::max(1u, unsigned(dv.unit_count));
            const std::string at = name + " (unit ID " + std::to_string(unit) + ")";
            // On bus 0 the device numbers 24 to 31 are the northbridges'.
            const unsigned last_unit = unit + std::max(1u, unsigned(dv.unit_count)) - 1;
            // The last unit counts, not the first. On bus 0 a device at unit ID 22 with 3 units
            // reaches 22 + 3 - 1 = 24 and is reported although its base ID is below the limit.
            if (secondary == 0 && last_unit >= 24) {
                cc.problems.push_back(at + " reaches device number " + std::to_string(last_unit) +
                                      " of bus 0x00, where the northbridges answer at 24 to 31");
            }
            // Routes a request to this bus and device through the machine as the run left it, so
            // the result reflects the maps, the routing entries and the device's new ID together.
            const ChainRoute route =
                route_chain_request(static_cast<uint8_t>(secondary), static_cast<uint8_t>(unit));
            // The tests follow the request along its way: map, node, chain, device, and then the
            // answer. The first that fails names the problem, so their order matters: each one has
            // meaning only when those before it held.
            std::string problem;
            if (route.map < 0) {
                problem = "no map of socket 0 holds bus " + hex2(secondary);
            } else if (route.map != map) {
                problem = "configuration map " + std::to_string(route.map) + " takes bus " +
                          hex2(secondary) + " first";
            } else if (!route.delivery.delivered || route.delivery.socket != chain.socket) {
                problem = "the request does not reach node " + std::to_string(node);
            } else if (route.chain != static_cast<int>(c)) {
                problem = "the request does not reach the chain";
            } else if (route.device < 0) {
                problem = "nothing claims it";
            } else if (route.device != static_cast<int>(k)) {
                problem = "device " + std::to_string(route.device) + " claims it first";
            } else if (!route_answer(route.delivery.socket, route.delivery.crossings)) {
                problem = "the answer does not return to node 0";
            }
            if (!problem.empty()) {
                cc.problems.push_back(at + " does not answer at bus " + hex2(secondary) +
                                      " device " + std::to_string(unit) + ": " + problem);
            }
            // This is tested even when the device did not answer, so one device can add both
            // findings.
            if (regs::MASTER_HOST.get(slave) != dv.upstream_link) {
                cc.problems.push_back(at + ": Master Host names link " +
                                      std::to_string(regs::MASTER_HOST.get(slave)) +
                                      ", its upstream link is link " +
                                      std::to_string(dv.upstream_link));
            }
        }
        check.chains.push_back(std::move(cc));
    }
}

// ---- Registers ---------------------------------------------------------------

namespace {

// "F0x60 (node ID)": the register's place and, when the model declares it,
// its name.
std::string register_name(const char *prefix, uint16_t offset,
                          const std::optional<Machine::RegisterInfo> &info) {
    // The prefix is the caller's and ends just before the hexadecimal offset, such as F3x for a
    // northbridge register. Without a row for the register, the bare place is returned.
    char place[32];
    std::snprintf(place, sizeof place, "%s%X", prefix, unsigned(offset));
    return info && info->row ? std::string(place) + " (" + info->row->name + ")" : place;
}

// One written register against the bits its owners may change: a write no
// owner explains, or bits outside the owned fields that left their reset.
void judge_write(const std::string &where, std::optional<uint32_t> owned, uint32_t value,
                 uint32_t reset, std::vector<std::string> &problems) {
    // No mask at all differs from a mask with few bits: with no owner, the write itself is the
    // finding, even if it left the reset value in place.
    if (!owned) {
        problems.push_back(where + ": written by the run, a register no phase of the module owns" +
                           " (final " + hex(value) + ", reset " + hex(reset) + ")");
        return;
    }
    // The XOR gives the bits that differ from reset, and the mask removes the owned ones. With
    // reset 0x05 and value 0x45 the difference is 0x40: an owned mask of 0xF0 leaves nothing,
    // while a mask of 0x0F leaves 0x40, which is reported.
    const uint32_t stray = (value ^ reset) & ~*owned;
    if (stray != 0) {
        problems.push_back(where + ": bits " + hex(stray) +
                           " changed outside the fields the module owns (final " + hex(value) +
                           ", reset " + hex(reset) + ")");
    }
}

}  // namespace

// Goes through every register the run wrote, in the sockets and then in the chain devices, and has
// judge_write hold each against its owned bits. Sockets that play no node are included, since a
// stray write there counts as well.
void Machine::check_registers(const std::vector<int> &socket_of, FabricCheck &check) const {
    for (size_t s = 0; s < sockets_.size(); ++s) {
        const SocketState &state = sockets_[s];
        const std::string socket = node_name(socket_of, s);
        for (size_t dword = 0; dword < state.regs.value.size(); ++dword) {
            if (!state.regs.written(dword)) {
                continue;
            }
            // Turns the flat dword index back into a function and a byte offset. The remainder is
            // taken before the multiplication: a remainder of 0x18 within the function gives
            // offset 0x60.
            const auto function = static_cast<uint8_t>(dword / FUNCTION_DWORDS);
            const auto offset = static_cast<uint16_t>(dword % FUNCTION_DWORDS * 4);
            const std::string prefix = "F" + std::to_string(function) + "x";
            const std::string where =
                socket + " " +
                register_name(prefix.c_str(), offset, register_info(s, function, offset));
            judge_write(where, regs::owned_northbridge_bits(state.family, function, offset),
                        state.regs.value[dword], state.regs.reset[dword], check.registers);
        }
    }

    // A device register is owned through the capability it belongs to.
    for (size_t c = 0; c < chains_.size(); ++c) {
        // Devices behind the chain's break are covered too: the loop asks just whether a register
        // was written, not whether the device can be reached.
        for (size_t k = 0; k < chains_[c].devices.size(); ++k) {
            const DeviceState &dv = chains_[c].devices[k];
            for (size_t dword = 0; dword < dv.regs.value.size(); ++dword) {
                if (!dv.regs.written(dword)) {
                    continue;
                }
                const auto offset = static_cast<uint16_t>(dword * 4);
                const std::optional<RegisterInfo> info = device_register_info(c, k, offset);
                // Stays empty when the offset belongs to no capability, and judge_write then
                // reports the write as one that no phase owns.
                std::optional<uint32_t> owned;
                if (const auto reg = capability_register(c, k, offset)) {
                    owned = regs::owned_capability_bits(reg->kind, reg->offset);
                }
                const std::string where = "chain " + std::to_string(c) + " device " +
                                          std::to_string(k) + " " +
                                          register_name("register 0x", offset, info);
                judge_write(where, owned, dv.regs.value[dword], dv.regs.reset[dword],
                            check.registers);
            }
        }
    }
}

// The finish writes the system's totals into every node: the node count, and
// the cores of all nodes, a node counting the cores present less those marked
// disabled (family 10h's F3x190), and at least one: a node that runs has a core.
// F3x190 lies above 0xFF: where the boot processor reports no extended
// configuration space (CPUID 8000_0008 ECX [19:12] = 0) it cannot be read,
// and a family 10h node counts the one core it surely has.
void Machine::check_totals(const std::vector<int> &socket_of, FabricCheck &check) const {
    if (!sockets_[0].regs.written(node_dword(0, regs::NODE_ID_REGISTER))) {
        return;  // the run never reached the finish
    }
    unsigned cores = 0;
    for (const int s : socket_of) {
        // Leaving here also guards the last loop of this function, which uses every entry of
        // socket_of as an index.
        if (s < 0) {
            return;  // a node without a northbridge: the routes report it
        }
        const SocketState &state = sockets_[static_cast<size_t>(s)];
        const regs::RegisterRow *caps = regs::northbridge_row(state.family, 3, 0xE8);
        // The field holds the number of cores minus one, so a value of 3 means 4 cores present.
        const unsigned present =
            caps->field("cores present").get(state.regs.value[node_dword(3, 0xE8)]) + 1;
        unsigned count = present;
        // This depends on socket 0 alone, not on the node being counted, because the boot
        // processor is the one that reads the registers of all nodes.
        const bool extended =
            desc_.sockets[0].family == Family::F10h && (address_sizes_ecx() & 0x000FF000u) != 0;
        if (state.family == Family::F10h && !extended) {
            count = 1;
        } else if (state.family == Family::F10h) {
            const uint32_t disabled = regs::northbridge_row(state.family, 3, 0x190)
                                          ->field("disabled cores")
                                          .get(state.regs.value[node_dword(3, 0x190)]);
            // The mask keeps the bits of cores that are present, so the count cannot go below
            // zero. With 4 present and disabled bits 0101, 4 - 2 = 2 remain. With 2 present and
            // disabled bits 1100, the mask 0011 leaves nothing to subtract.
            count -= static_cast<unsigned>(std::popcount(disabled & ((1u << present) - 1)));
        }
        cores += std::max(1u, count);
    }
    // Both register fields hold a count minus one. Neither subtraction can wrap, as socket_of
    // always has node 0 and each node adds at least one core.
    const uint32_t want_nodes = static_cast<uint32_t>(socket_of.size() - 1);
    // The total is cut to the width of the core count field, since a register can hold no more
    // than that. Eight nodes of 4 cores give 32 and a wanted value of 31, before the cut.
    const uint32_t want_cores = (cores - 1) & (regs::CORE_COUNT.mask() >> regs::CORE_COUNT.lo);
    for (size_t n = 0; n < socket_of.size(); ++n) {
        const uint32_t v = sockets_[static_cast<size_t>(socket_of[n])]
                               .regs.value[node_dword(0, regs::NODE_ID_REGISTER)];
        const std::string at = "node " + std::to_string(n) + " F0x60 " + hex(v);
        // The messages add one again, so they show real counts and not raw field values.
        if (regs::NODE_COUNT.get(v) != want_nodes) {
            check.registers.push_back(at + ": node count " +
                                      std::to_string(regs::NODE_COUNT.get(v) + 1) +
                                      ", the fabric has " + std::to_string(want_nodes + 1));
        }
        if (regs::CORE_COUNT.get(v) != want_cores) {
            check.registers.push_back(at + ": core count " +
                                      std::to_string(regs::CORE_COUNT.get(v) + 1) +
                                      ", the nodes have " + std::to_string(want_cores + 1));
        }
    }
}

// ---- Links -------------------------------------------------------------------

void Machine::check_links(FabricCheck &check) const {
    // Compares with the reset values instead of asking whether a write took place: writing the
    // same width again leaves an end unprogrammed. Only the width and frequency fields count, so
    // clearing an error flag in the same registers changes nothing here.
    const auto changed = [](const RegisterFile &r, size_t control, size_t frequency) {
        const uint32_t widths = regs::WIDTH_IN.mask() | regs::WIDTH_OUT.mask();
        return ((r.value[control] ^ r.reset[control]) & widths) != 0 ||
               ((r.value[frequency] ^ r.reset[frequency]) & regs::FREQUENCY.mask()) != 0;
    };
    // Collects one processor end. The ganged flag stays false here, because whether it applies
    // depends on the far end and on the sublink, which the callers decide.
    const auto processor = [this, &changed](size_t socket, unsigned link) {
        const SocketState &s = sockets_[socket];
        EndValues e;
        e.name = "socket " + std::to_string(socket) + " link " + std::to_string(link);
        const size_t control = link_block_dword(link, regs::LINK_CONTROL);
        const size_t frequency = link_block_dword(link, regs::LINK_FREQUENCY);
        e.control = s.regs.value[control];
        e.frequency = s.regs.value[frequency];
        e.programmed = changed(s.regs, control, frequency);
        return e;
    };
    // Sublink 0 (link l < 4) of a ganged family 10h link carries both
    // sublinks; sublink 1 (l + 4) is merged into it.
    const auto ganged_bit = [this](size_t socket, unsigned link) {
        // Both sublinks share the control register of their link: link 5 gives 5 & 3 = 1, the same
        // register as link 1. A family 0Fh end always counts as not ganged.
        const SocketState &s = sockets_[socket];
        return s.family == Family::F10h &&
               regs::LINK_GANGED.get(
                   s.regs.value[node_dword(0, regs::LINK_EXTENDED_CONTROL + 4 * (link & 3))]) != 0;
    };
    // Collects one device end from its slave capability. The caller must first make sure that the
    // device has a usable one, because both register places are computed from its offset.
    const auto device = [this, &changed](size_t chain, size_t k, unsigned link) {
        const DeviceState &dv = chains_[chain].devices[k];
        EndValues e;
        e.name = "device " + std::to_string(k) + " link " + std::to_string(link);
        const size_t control = (dv.slave_offset + regs::device_link_control(link)) / 4u;
        const size_t frequency = (dv.slave_offset + regs::device_link_frequency(link)) / 4u;
        e.control = dv.regs.value[control];
        e.frequency = dv.regs.value[frequency];
        e.programmed = changed(dv.regs, control, frequency);
        return e;
    };

    // Each coherent link of the description gets one result, in description order, whether or not
    // the module programmed it.
    for (size_t i = 0; i < desc_.links.size(); ++i) {
        const CoherentLinkDesc &d = desc_.links[i];
        LinkCheck lc;
        lc.coherent = true;
        lc.index = i;
        EndValues a = processor(d.a.socket, d.a.link);
        EndValues b = processor(d.b.socket, d.b.link);
        lc.name = a.name + " <-> " + b.name;
        // Ganging is settled before widths are compared, because it decides what the registers of
        // each end stand for. Ends that disagree, or a ganged link joining sublink 0 to sublink 1,
        // are reported without a width test, and a merged sublink 1 gets just a note.
        const bool ga = ganged_bit(d.a.socket, d.a.link);
        const bool gb = ganged_bit(d.b.socket, d.b.link);
        if (ga != gb) {
            lc.problems.push_back(std::string("ganged at ") + (ga ? a.name : b.name) +
                                  " only: the two ends do not agree on the link's sublinks");
        } else if (ga && d.a.link >= 4 && d.b.link >= 4) {
            lc.note = "sublink 1, merged into its ganged sublink 0";
        } else if (ga && (d.a.link >= 4) != (d.b.link >= 4)) {
            lc.problems.push_back("ganged, but the link joins sublink " +
                                  std::to_string(d.a.link / 4) + " to sublink " +
                                  std::to_string(d.b.link / 4));
        } else {
            // Reached with both ends ganged and on sublink 0, or with neither ganged. The flags
            // must be set before the check, which takes the capability widths from them.
            a.ganged = ga;
            b.ganged = gb;
            check_link_ends(a, b, lc);
        }
        check.links.push_back(std::move(lc));
    }

    for (size_t c = 0; c < chains_.size(); ++c) {
        const ChainState &chain = chains_[c];
        // Device k stands for the link on its upstream side, so a chain of 3 devices has 3 links:
        // socket to device 0, device 0 to 1, and device 1 to 2.
        for (size_t k = 0; k < chain.devices.size(); ++k) {
            LinkCheck lc;
            lc.coherent = false;
            lc.index = c;
            lc.device = k;
            const DeviceState &dv = chain.devices[k];
            const unsigned up = dv.upstream_link;
            const std::string far = "chain " + std::to_string(c) + " device " + std::to_string(k);
            // This name has no device link numbers and is the one that stays when the link is
            // skipped. It is replaced below once both ends have been read.
            const std::string near =
                k == 0 ? "socket " + std::to_string(chain.socket) + " link " +
                             std::to_string(chain.link)
                       : "chain " + std::to_string(c) + " device " + std::to_string(k - 1);
            lc.name = near + " <-> " + far;
            // The order of these tests matters: the registers are read only in the last branch,
            // when the device can be reached and both device ends have a slave capability. The
            // test k > 0 protects the access to the device before.
            if (k >= chain.reachable) {
                lc.note = "behind the chain's break";
            } else if (dv.usable_slave() == 0 ||
                       (k > 0 && chain.devices[k - 1].usable_slave() == 0)) {
                lc.note = "a device end has no slave capability: its link registers are not there";
            } else {
                // A device has links 0 and 1, so the one facing away from the host is 1 minus its
                // upstream link: with upstream link 0, the next device hangs on link 1.
                EndValues a = k == 0 ? processor(chain.socket, chain.link)
                                     : device(c, k - 1, 1 - chain.devices[k - 1].upstream_link);
                if (k == 0) {
                    // Only sublink 0 stands for the whole ganged link, so an end on links 4 to 7
                    // keeps the limits of its own capability codes.
                    a.ganged = chain.link < 4 && ganged_bit(chain.socket, chain.link);
                } else {
                    a.name = "chain " + std::to_string(c) + " " + a.name;
                }
                EndValues b = device(c, k, up);
                b.name = "chain " + std::to_string(c) + " " + b.name;
                lc.name = a.name + " <-> " + b.name;
                check_link_ends(a, b, lc);
            }
            check.links.push_back(std::move(lc));
        }
    }
}

// A socket that plays no node gets a text starting with the word socket. check_broadcast tests for
// that start, so the wording of the two returns must stay distinct.
std::string Machine::node_name(const std::vector<int> &socket_of, size_t socket) const {
    for (size_t n = 0; n < socket_of.size(); ++n) {
        if (socket_of[n] == static_cast<int>(socket)) {
            return "node " + std::to_string(n);
        }
    }
    return "socket " + std::to_string(socket) + " (not a numbered node)";
}

// Follows the request (or response) fields of every node's entry for `to`,
// from node `from`, until a node's self bit takes it.
std::string Machine::check_route(const std::vector<int> &socket_of, uint8_t from, uint8_t to,
                                 bool response) const {
    const std::string head = std::string(response ? "response " : "request ") +
                             std::to_string(from) + "->" + std::to_string(to);
    // Both nodes must have a socket, or the -1 would turn into a huge index. check_fabric calls
    // this only for such pairs.
    const auto destination = static_cast<size_t>(socket_of[to]);
    // The walk starts at the sender even when it is also the destination: a node's route to itself
    // must be its self bit, found after no crossings.
    auto at = static_cast<size_t>(socket_of[from]);
    std::vector<bool> visited(sockets_.size(), false);
    for (unsigned crossings = 0;; ++crossings) {
        // A node's entry for the destination does not change during the walk, so coming back to a
        // socket means going round forever. The crossing limit ends the walk as well.
        if (visited[at] || crossings > CROSSING_LIMIT) {
            return head + " loops at " + node_name(socket_of, at);
        }
        visited[at] = true;
        const SocketState &s = sockets_[at];
        if (regs::ROUTING_DISABLED.get(s.regs.value[routing_control_dword()])) {
            return head + " meets routing turned off at " + node_name(socket_of, at);
        }
        const uint32_t entry = s.regs.value[route_entry_dword(to)];
        const regs::RouteFields &fields = regs::route_fields(s.family);
        const uint32_t bits = (response ? fields.response : fields.request).get(entry);
        // The field must be the self bit and nothing else. It ends the walk wherever it is met, so
        // it is correct only at the destination; at any other socket the packet is taken by the
        // wrong node.
        if (bits == 1) {
            if (at == destination) {
                return {};
            }
            return head + " ends at " + node_name(socket_of, at) + " instead of node " +
                   std::to_string(to);
        }
        if (bits == 0) {
            return head + " has no route at " + node_name(socket_of, at) + " (entry " + hex(entry) +
                   ")";
        }
        const int link = single_link(bits);
        if (link < 0) {
            return head + " names several routes at " + node_name(socket_of, at) + " (entry " +
                   hex(entry) + ")";
        }
        // The entry may name a link with nothing coherent behind it. The result is then empty and
        // must not be used to move on.
        const auto far = cross_link(at, static_cast<unsigned>(link));
        if (!far) {
            return head + " leaves " + node_name(socket_of, at) + " by link " +
                   std::to_string(link) + ", which is not a connected coherent link";
        }
        at = far->first;
    }
}

// A broadcast from `from`: every node it reaches delivers it to itself when
// the self bit of its entry for the originator is set, and passes it on over
// the links that entry names. Every numbered node must receive it once.
//
// Each node's entry for the originator is fixed, so the broadcast follows a
// fixed forwarding graph: a cycle reachable from the originator is a loop, and
// otherwise a node receives one copy for every path that leads to it.
std::string Machine::check_broadcast(const std::vector<int> &socket_of, uint8_t from) const {
    const std::string head = "broadcast from " + std::to_string(from);
    std::vector<std::string> problems;
    const size_t origin = static_cast<size_t>(socket_of[from]);

    // The part of the forwarding graph the broadcast can reach.
    std::vector<bool> reached(sockets_.size(), false);
    std::vector<bool> delivers(sockets_.size(), false);
    // Holds one entry for each link, not for each neighbour: two links to the same socket put it
    // in the list twice, and it rightly receives two copies.
    std::vector<std::vector<size_t>> passes_to(sockets_.size());
    std::deque<size_t> pending{origin};
    reached[origin] = true;
    // Each socket is queued once, when first reached, so this search ends even if the entries form
    // a loop. The loop itself is looked for afterwards.
    while (!pending.empty()) {
        const size_t at = pending.front();
        pending.pop_front();
        const SocketState &s = sockets_[at];
        // Such a socket keeps no edges and delivers nothing, so a numbered node here is also
        // reported as never reached, unless a loop ends the check first.
        if (regs::ROUTING_DISABLED.get(s.regs.value[routing_control_dword()])) {
            problems.push_back(head + " meets routing turned off at " + node_name(socket_of, at));
            continue;
        }
        const regs::Field &field = regs::route_fields(s.family).broadcast;
        const uint32_t bits = field.get(s.regs.value[route_entry_dword(from)]);
        delivers[at] = (bits & 1) != 0;
        for (unsigned link = 0; link < route_links(field); ++link) {
            // Bit 0 is the self bit, so link l sits in bit l + 1. The value 1011 in binary means
            // deliver here and pass on over links 0 and 2.
            if (!((bits >> (link + 1)) & 1)) {
                continue;
            }
            const auto far = cross_link(at, link);
            if (!far) {
                problems.push_back(head + " leaves " + node_name(socket_of, at) + " by link " +
                                   std::to_string(link) +
                                   ", which is not a connected coherent link");
                continue;
            }
            // The edge is recorded before the test for a socket already reached, because a second
            // way to the same socket is exactly what makes a second copy.
            passes_to[at].push_back(far->first);
            if (!reached[far->first]) {
                reached[far->first] = true;
                pending.push_back(far->first);
            }
        }
    }

    // Depth-first order over the reached graph; meeting a socket still on the
    // stack is a cycle. Reverse post-order is then a topological order.
    enum class Mark : uint8_t { New, OnStack, Done };
    std::vector<Mark> mark(sockets_.size(), Mark::New);
    std::vector<size_t> post_order;
    std::vector<std::pair<size_t, size_t>> stack{{origin, 0}};  // socket, next edge
    mark[origin] = Mark::OnStack;
    while (!stack.empty()) {
        // These are references into the stack. The edge counter is advanced before anything is
        // pushed, and neither reference is used after the push, which may move the stack's
        // storage.
        auto &[at, edge] = stack.back();
        if (edge == passes_to[at].size()) {
            mark[at] = Mark::Done;
            post_order.push_back(at);
            stack.pop_back();
            continue;
        }
        const size_t next = passes_to[at][edge++];
        // A socket that passes the broadcast to itself is caught here too, since it is on the
        // stack while its own edges are followed.
        if (mark[next] == Mark::OnStack) {
            problems.push_back(head + " loops at " + node_name(socket_of, next));
            // Leaves at the first loop: with a cycle there is no topological order, and the copy
            // counts below would have no meaning.
            return join(problems);
        }
        if (mark[next] == Mark::New) {
            mark[next] = Mark::OnStack;
            stack.emplace_back(next, 0);
        }
    }

    // Copies arriving at each socket: one per path from the originator
    // (saturating, so a wide fan-out cannot overflow the count).
    constexpr uint64_t MANY = uint64_t{1} << 32;
    std::vector<uint64_t> copies(sockets_.size(), 0);
    copies[origin] = 1;
    // Reverse post-order handles a socket after all those that pass to it, so its count is final
    // before it is handed on. If node 0 passes to 1 and 2 and both pass to 3, node 3 gets 1 + 1 =
    // 2 copies and is reported. Both addends are at most 2^32, so the sum fits in 64 bits.
    for (auto it = post_order.rbegin(); it != post_order.rend(); ++it) {
        for (const size_t next : passes_to[*it]) {
            copies[next] = std::min(MANY, copies[next] + copies[*it]);
        }
    }
    std::vector<uint64_t> received(sockets_.size(), 0);
    for (size_t s = 0; s < sockets_.size(); ++s) {
        // A socket that passes copies on without its self bit has received none itself. The
        // originator starts with one copy, so it too needs its self bit to count as reached.
        received[s] = delivers[s] ? copies[s] : 0;
    }

    for (size_t n = 0; n < socket_of.size(); ++n) {
        if (socket_of[n] < 0) {
            continue;
        }
        const uint64_t count = received[static_cast<size_t>(socket_of[n])];
        if (count == 0) {
            problems.push_back(head + " never reaches node " + std::to_string(n));
        } else if (count > 1) {
            problems.push_back(head + " reaches node " + std::to_string(n) + " " +
                               std::to_string(count) + " times");
        }
    }
    for (size_t s = 0; s < sockets_.size(); ++s) {
        // The search at position 0 is a test of the prefix, which picks out the sockets that
        // node_name does not number. Nobody expects the broadcast there, so even one copy is a
        // finding.
        if (received[s] > 0 && node_name(socket_of, s).rfind("socket", 0) == 0) {
            problems.push_back(head + " reaches " + node_name(socket_of, s));
        }
    }
    return join(problems);
}

// Runs the whole check. It first settles which socket plays which node, since every test except
// that of the links takes this table, and then fills the parts of the result one by one. The
// machine itself is not changed.
FabricCheck Machine::check_fabric(BusBounds buses) const {
    const auto node_id = [this](size_t socket) {
        return regs::NODE_ID.get(
            sockets_[socket].regs.value[node_dword(0, regs::NODE_ID_REGISTER)]);
    };
    // The register holds the count minus one, so there is always at least node 0, and the first
    // entry of socket_of exists.
    const unsigned nodes =
        regs::NODE_COUNT.get(sockets_[0].regs.value[node_dword(0, regs::NODE_ID_REGISTER)]) + 1;

    // Sockets wired to socket 0 by coherent links.
    std::vector<bool> wired(sockets_.size(), false);
    // The search follows the wiring and not the routing entries, so a socket is found even when
    // the module left its routes broken.
    std::deque<size_t> frontier{0};
    wired[0] = true;
    while (!frontier.empty()) {
        const size_t at = frontier.front();
        frontier.pop_front();
        for (const LinkPeer &peer : sockets_[at].peer) {
            if (peer.socket >= 0 && !wired[static_cast<size_t>(peer.socket)]) {
                wired[static_cast<size_t>(peer.socket)] = true;
                frontier.push_back(static_cast<size_t>(peer.socket));
            }
        }
    }

    // Which socket plays node n: the one node 0's own accesses to node n
    // reach, when it carries that node ID; else the one wired socket that
    // does. Sockets left out of the fabric keep node ID 0 and never qualify.
    std::vector<int> socket_of(nodes, -1);
    socket_of[0] = 0;
    for (uint8_t n = 1; n < nodes; ++n) {
        const Delivery d = route_request(n);
        // Delivery alone is not enough: the socket reached must carry the ID asked for. Socket 0
        // is ruled out because it already plays node 0.
        if (d.delivered && d.socket != 0 && node_id(d.socket) == n) {
            socket_of[n] = static_cast<int>(d.socket);
            continue;
        }
        int found = -1;
        unsigned matches = 0;
        for (size_t s = 1; s < sockets_.size(); ++s) {
            if (wired[s] && node_id(s) == n) {
                found = static_cast<int>(s);
                ++matches;
            }
        }
        // Two wired sockets with the same ID leave the choice open, so the node keeps -1 and is
        // reported as having no northbridge, rather than one being picked at random.
        if (matches == 1) {
            socket_of[n] = found;
        }
    }
    const auto missing = [](uint8_t n) {
        return "node " + std::to_string(n) + " has no northbridge";
    };

    FabricCheck check;
    for (uint8_t a = 0; a < nodes; ++a) {
        // Every ordered pair is tested, a node with itself included, because the route from a to b
        // uses other entries than the one from b to a.
        for (uint8_t b = 0; b < nodes; ++b) {
            PathCheck path;
            path.from_node = a;
            path.to_node = b;
            if (socket_of[a] < 0 || socket_of[b] < 0) {
                path.problem = missing(socket_of[a] < 0 ? a : b);
            } else {
                // Requests and responses use separate fields of the entries, so one can fail while
                // the other works. Both are followed, and their problems are joined.
                const std::string request = check_route(socket_of, a, b, false);
                const std::string response = check_route(socket_of, a, b, true);
                path.request_ok = request.empty();
                path.response_ok = response.empty();
                path.problem = join({request, response});
            }
            check.paths.push_back(path);
        }
    }
    for (uint8_t a = 0; a < nodes; ++a) {
        BroadcastCheck broadcast;
        broadcast.from_node = a;
        // The test for -1 must come first, because check_broadcast uses the entry as an index
        // straight away.
        broadcast.problem = socket_of[a] < 0 ? missing(a) : check_broadcast(socket_of, a);
        broadcast.ok = broadcast.problem.empty();
        check.broadcasts.push_back(broadcast);
    }
    check.deadlocks = check_deadlocks(*this, socket_of);
    check_chains(socket_of, buses, check);
    check_links(check);
    check_registers(socket_of, check);
    // Adds to the same list of register findings as the check before it, so a wrong total fails
    // the check just as a stray write does.
    check_totals(socket_of, check);
    return check;
}

}  // namespace sim
