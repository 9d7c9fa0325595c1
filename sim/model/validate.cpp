/*
 * Checks a machine description against the rules declared in the header and reports the first
 * breach as a key path plus a message, or nothing when the description passes. find_problem walks
 * the sockets, then the coherent links, then the chains with their devices, and returns at once on
 * a breach. Later steps rely on that order, since link checks index the socket list by numbers
 * that must already be known to exist. Coherent links and chains share one table of used link
 * ends, so a clash between the two kinds is found as well. The remaining functions supply the
 * ranges and build the message texts.
 */
#include "model/validate.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "model/registers.h"

namespace sim::rules {

namespace {

// The prefix is written as plain text, so std::uppercase touches only the digits: 252 becomes
// "0xFC". There is no zero padding.
std::string hex(uint64_t value) {
    std::ostringstream out;
    out << "0x" << std::uppercase << std::hex << value;
    return out.str();
}

std::string item(const char *list, size_t i) {
    return std::string(list) + "[" + std::to_string(i) + "]";
}

// Foreign leaves the switch for the final return, so a value outside the enumerators also yields a
// string. Without a default label a compiler can warn when a new kind is not handled.
const char *kind_name(CapabilityDesc::Kind kind) {
    switch (kind) {
        case CapabilityDesc::Kind::Slave:
            return "slave";
        case CapabilityDesc::Kind::Retry:
            return "retry";
        case CapabilityDesc::Kind::Gen3:
            return "gen3";
        case CapabilityDesc::Kind::Foreign:
            break;
    }
    return "foreign";
}

// A device's own capability list: each header inside the header's
// capability space and at its own offset, the module's three kinds once
// each, and a loop that points into the list.
std::optional<Problem> capabilities_problem(const std::string &at, const DeviceDesc &dev) {
    // With a list present, the flags must read retry off, gen3 off and slave on; any other setting
    // counts as giving the flags too. With an empty list they are free.
    if (!dev.capabilities.empty() &&
        (dev.retry_capability || dev.gen3_capability || !dev.slave_capability)) {
        return Problem{at + ".capabilities",
                       "give the capability list or the slave_capability, retry_capability and "
                       "gen3_capability flags, not both"};
    }
    // The test is whether a target is present, not its value, so a target of entry 0 clashes with
    // capability_loop as well.
    if (dev.capability_loop && dev.capability_loop_to) {
        return Problem{at + ".capability_loop_to",
                       "give capability_loop or capability_loop_to, not both"};
    }
    // Only the size of this layout is used, as the bound for the loop target below. The header
    // checks run over dev.capabilities itself, so they do nothing when that list is empty.
    const std::vector<CapabilityDesc> caps = regs::capability_layout(dev);
    for (size_t i = 0; i < dev.capabilities.size(); ++i) {
        const CapabilityDesc &c = dev.capabilities[i];
        const std::string cat = at + "." + item("capabilities", i);
        // The header sits where a capability pointer can point; the rest of
        // the capability may pass the end of the 256 bytes or overlap another
        // (hostile hardware): the model places what fits (machine.cpp).
        if (c.offset < CAPABILITY_OFFSETS.lo || c.offset > CAPABILITY_OFFSETS.hi ||
            (c.offset & 3) != 0) {
            // Both ends of the range pass. 0x42 is refused because 0x42 & 3 is 2, and 0x100
            // because it lies above 0xFC.
            return Problem{cat + ".offset", "a " + std::string(kind_name(c.kind)) +
                                                " capability at " + hex(c.offset) +
                                                " is not a capability's place (dword aligned, " +
                                                hex(CAPABILITY_OFFSETS.lo) + " to " +
                                                hex(CAPABILITY_OFFSETS.hi) + ")"};
        }
        // Comparing with earlier entries only visits each pair once and puts the problem on the
        // later entry, with the earlier one named in the text.
        for (size_t j = 0; j < i; ++j) {
            const CapabilityDesc &o = dev.capabilities[j];
            // Tested before the kind, so a repeated entry with the same kind and offset is
            // reported as a shared header, not as a second capability.
            if (c.offset == o.offset) {
                return Problem{cat + ".offset", "shares its header with capabilities[" +
                                                    std::to_string(j) + "] (" + kind_name(o.kind) +
                                                    " at " + hex(o.offset) + ")"};
            }
            // Foreign capabilities may repeat as long as their offsets differ.
            if (c.kind == o.kind && c.kind != CapabilityDesc::Kind::Foreign) {
                return Problem{cat, std::string("a second ") + kind_name(c.kind) +
                                        " capability (the first is capabilities[" +
                                        std::to_string(j) + "])"};
            }
        }
    }
    // Entries count from 0, so a target equal to the size is already outside: with 3 entries, 0 to
    // 2 pass. An empty layout refuses every target.
    if (dev.capability_loop_to && *dev.capability_loop_to >= caps.size()) {
        return Problem{at + ".capability_loop_to", "entry " +
                                                       std::to_string(*dev.capability_loop_to) +
                                                       " is not in the capability list (" +
                                                       std::to_string(caps.size()) + " entries)"};
    }
    return std::nullopt;
}

}  // namespace

// The upper bound is inclusive, hence the minus one: 8 links give 0 to 7. A count of 0 would wrap
// round to a huge bound.
Range links(Family family) { return {0, regs::max_links(family) - 1u}; }

// The empty test must come first, because the second operand reads sockets[0]. When the family is
// not certain the 10h range is returned, which is the wider one and so covers both.
Range hook_links(const MachineDesc &desc) {
    // The shift binds before the OR, giving 0x30FC: the same function << 12 | offset form that
    // find_problem demands of override keys.
    constexpr uint32_t FAMILY_REGISTER = 3u << 12 | 0xFC;  // F3xFC
    if (desc.sockets.empty() || desc.sockets[0].overrides.count(FAMILY_REGISTER) != 0) {
        return links(Family::F10h);
    }
    return links(desc.sockets[0].family);
}

// Only the bounds switch to hex, and they do so together, when the upper one exceeds 255: a range
// of 0 to 256 prints as "0x0 to 0x100". The caller has already formatted the value.
std::string out_of_range(const std::string &value, Range range) {
    const bool show_hex = range.hi > 255;
    return value + " is out of range (" + (show_hex ? hex(range.lo) : std::to_string(range.lo)) +
           " to " + (show_hex ? hex(range.hi) : std::to_string(range.hi)) + ")";
}

// The first entry gets no separator and the last gets " or ", so 1, 2, 4, 8 reads "1, 2, 4 or 8".
// Testing i == 0 first keeps a list of one free of a leading "or".
std::string not_allowed(const std::string &value, const std::vector<uint64_t> &allowed) {
    std::string list;
    for (size_t i = 0; i < allowed.size(); ++i) {
        list += (i == 0                    ? ""
                 : i + 1 == allowed.size() ? " or "
                                           : ", ") +
                std::to_string(allowed[i]);
    }
    return value + " is not allowed (" + list + ")";
}

// Returns only the text; the caller adds the key path. The count must be at least 1, since the
// message computes sockets - 1; find_problem turns away an empty list before it gets here.
std::optional<std::string> socket_problem(uint64_t socket, size_t sockets) {
    if (socket < sockets) {
        return std::nullopt;
    }
    return "socket " + std::to_string(socket) + " does not exist (the description has " +
           (sockets == 1
                ? std::string("socket 0 only")
                : std::to_string(sockets) + " sockets, 0 to " + std::to_string(sockets - 1)) +
           ")";
}

// Testing the upper bound is enough, as the value is unsigned and the range starts at 0. The
// message spells out the link numbers, so it must be kept in step with regs::max_links.
std::optional<std::string> link_problem(uint64_t link, Family family) {
    if (link <= links(family).hi) {
        return std::nullopt;
    }
    return "link " + std::to_string(link) + " does not exist on a family " +
           (family == Family::F10h ? "10h socket (links 0 to 7)" : "0Fh socket (links 0 to 2)");
}

std::optional<Problem> find_problem(const MachineDesc &desc) {
    auto within = [](uint64_t v, Range r) { return v >= r.lo && v <= r.hi; };
    if (desc.sockets.empty()) {
        return Problem{"sockets", "at least one socket is needed"};
    }
    // The message spells out the 8, so it has to change together with MAX_SOCKETS.
    if (desc.sockets.size() > MAX_SOCKETS) {
        return Problem{"sockets",
                       "at most 8 sockets (found " + std::to_string(desc.sockets.size()) + ")"};
    }
    for (size_t i = 0; i < desc.sockets.size(); ++i) {
        const SocketDesc &s = desc.sockets[i];
        const std::string at = item("sockets", i) + ".";
        if (!within(s.cores, CORES)) {
            return Problem{at + "cores", out_of_range(std::to_string(s.cores), CORES)};
        }
        if (!within(s.disabled_cores, DISABLED_CORES)) {
            return Problem{at + "disabled_cores",
                           out_of_range(std::to_string(s.disabled_cores), DISABLED_CORES)};
        }
        // The allowed values have gaps, so a range test would not do: 3 lies between 1 and 8 but
        // is refused.
        if (std::find(MP_CAPABILITIES.begin(), MP_CAPABILITIES.end(), s.mp_capability) ==
            MP_CAPABILITIES.end()) {
            return Problem{at + "mp_capability",
                           not_allowed(std::to_string(s.mp_capability), MP_CAPABILITIES)};
        }
        // The bound follows this socket's own family: link 3 passes on a 10h socket and fails on a
        // 0Fh one.
        if (!within(s.sb_link, links(s.family))) {
            return Problem{at + "sb_link",
                           out_of_range(std::to_string(s.sb_link), links(s.family))};
        }
        if (s.stale_token && !within(*s.stale_token, STALE_TOKEN)) {
            return Problem{at + "stale_token",
                           out_of_range(std::to_string(*s.stale_token), STALE_TOKEN)};
        }
        for (const auto &[key, raw] : s.overrides) {
            (void)raw;
            // 0x30FC passes as function 3, offset 0xFC. 0x30FE fails on alignment and 0x5000 on
            // the function; the largest key to pass is 0x4FFC.
            if ((key >> 12) > 4 || (key & 3) != 0 || key > 0x4FFF) {
                return Problem{
                    at + "registers",
                    "register key " + hex(key) + " is not (function 0 to 4) << 12 | dword offset"};
            }
        }
    }
    // Every processor link end is used once: by one coherent link end or one chain.
    std::map<std::pair<uint8_t, uint8_t>, std::string> used;
    // Checks the socket, then the link, then records the pair. The socket has to come first
    // because its number indexes desc.sockets to find the family.
    auto claim = [&](const std::string &path, uint8_t socket,
                     uint8_t link) -> std::optional<Problem> {
        if (auto p = socket_problem(socket, desc.sockets.size())) {
            return Problem{path + ".socket", *p};
        }
        if (auto p = link_problem(link, desc.sockets[socket].family)) {
            return Problem{path + ".link", *p};
        }
        // emplace leaves an existing entry alone, so on a clash it->second is still the first
        // user's path. If links[0].a and chains[0] both name socket 0 link 1, the problem sits on
        // chains[0] and names links[0].a.
        const auto [it, fresh] = used.emplace(std::make_pair(socket, link), path);
        if (!fresh) {
            return Problem{path, "socket " + std::to_string(socket) + " link " +
                                     std::to_string(link) + " is already used by " + it->second};
        }
        return std::nullopt;
    };
    auto faults = [&](const std::string &path, const LinkFaults &f) -> std::optional<Problem> {
        if (!within(f.crc_errors, CRC_ERRORS)) {
            return Problem{path + ".crc_errors",
                           out_of_range(std::to_string(f.crc_errors), CRC_ERRORS)};
        }
        return std::nullopt;
    };
    for (size_t i = 0; i < desc.links.size(); ++i) {
        const CoherentLinkDesc &l = desc.links[i];
        const std::string at = item("links", i);
        for (const auto &[end, name] : {std::pair{&l.a, ".a"}, std::pair{&l.b, ".b"}}) {
            if (auto p = claim(at + name, end->socket, end->link)) {
                return p;
            }
            if (auto p = faults(at + name, end->faults)) {
                return p;
            }
        }
        // Runs after both ends are claimed, so it catches two different links of one socket. Two
        // ends on the very same link have already been refused as used twice.
        if (l.a.socket == l.b.socket) {
            return Problem{at + ".b",
                           "a coherent link joins two different sockets (both ends are on socket " +
                               std::to_string(l.a.socket) + ")"};
        }
    }
    for (size_t i = 0; i < desc.chains.size(); ++i) {
        const ChainDesc &c = desc.chains[i];
        const std::string at = item("chains", i);
        if (auto p = claim(at, c.socket, c.link)) {
            return p;
        }
        if (auto p = faults(at + ".host", c.host_faults)) {
            return p;
        }
        if (c.devices.size() > MAX_CHAIN_DEVICES) {
            return Problem{at + ".devices", std::to_string(c.devices.size()) +
                                                " devices: a chain holds at most " +
                                                std::to_string(MAX_CHAIN_DEVICES) +
                                                " (unit IDs 1 to 31 number at most 31 of them)"};
        }
        // The bound is inclusive, so 0 and the full device count both pass: with 3 devices, 4
        // gives "4 is out of range (0 to 3)".
        if (c.reachable_devices && *c.reachable_devices > c.devices.size()) {
            return Problem{
                at + ".reachable_devices",
                out_of_range(std::to_string(*c.reachable_devices), {0, c.devices.size()})};
        }
        for (size_t d = 0; d < c.devices.size(); ++d) {
            const DeviceDesc &dev = c.devices[d];
            const std::string dat = at + "." + item("devices", d);
            if (!within(dev.unit_count, UNIT_COUNT)) {
                return Problem{dat + ".unit_count",
                               out_of_range(std::to_string(dev.unit_count), UNIT_COUNT)};
            }
            if (!within(dev.upstream_link, UPSTREAM_LINK)) {
                return Problem{dat + ".upstream_link",
                               out_of_range(std::to_string(dev.upstream_link), UPSTREAM_LINK)};
            }
            for (size_t l = 0; l < 2; ++l) {
                const std::string lat = dat + ".link" + std::to_string(l);
                if (auto p = faults(lat, dev.links[l].faults)) {
                    return p;
                }
                if (!within(dev.links[l].pending_errors, LINK_ERRORS)) {
                    return Problem{
                        lat + ".errors",
                        out_of_range(std::to_string(dev.links[l].pending_errors), LINK_ERRORS)};
                }
            }
            if (auto p = capabilities_problem(dat, dev)) {
                return p;
            }
        }
    }
    return std::nullopt;
}

}  // namespace sim::rules
