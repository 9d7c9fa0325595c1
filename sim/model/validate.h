// The rules of a well-formed machine description, each stated once. The
// machine refuses a description that breaks one; the YAML loader checks the
// same rules and attaches the file and line of the offending entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/desc.h"

namespace sim::rules {

// A closed range of allowed values.
struct Range {
    uint64_t lo;
    uint64_t hi;
};

inline constexpr size_t MAX_SOCKETS = 8;
inline constexpr Range CORES{1, 4};                     // cores present
inline constexpr Range DISABLED_CORES{0, 0xF};          // one bit per core
inline constexpr Range STALE_TOKEN{0, 15};              // F0x60[19:16]
inline constexpr Range CRC_ERRORS{0, 3};                // link control [9:8]
inline constexpr Range UNIT_COUNT{0, 31};               // slave capability [25:21]
inline constexpr Range UPSTREAM_LINK{0, 1};             // a device has links 0 and 1
inline constexpr Range LINK_ERRORS{0, 7};               // device link errors [14:12]
inline constexpr Range CAPABILITY_OFFSETS{0x40, 0xFC};  // where a capability may sit
inline const std::vector<uint64_t> MP_CAPABILITIES{1, 2, 4, 8};
// Unit IDs 1 to 31 number at most 31 devices in a chain; one more shows what
// the module does with a device it cannot number.
inline constexpr size_t MAX_CHAIN_DEVICES = 32;

// What the module can hand a hook, so that the loader refuses a host rule
// that could never match.
inline constexpr Range HOOK_NODES{0, 7};  // coherent node numbers
// A chain device's depth: every device takes one of the 64 pairs of the port
// list. A host's unit-ID list may name one device again and again, so a chain
// goes past the 31 unit IDs and can reach 63.
inline constexpr Range HOOK_DEPTHS{0, 63};
inline constexpr Range REGANG_LINKS{0, 3};  // sublinks are given as their link AND 3

// The processor links of a socket of that family.
Range links(Family family);
// The processor links the module asks hooks about: those of node 0's family,
// since it runs every node with node 0's family table (a node of the other
// family never joins). That is socket 0's family, unless socket 0 overrides
// F3xFC, where the module reads the family: then it may be either.
Range hook_links(const MachineDesc &desc);

// Messages in the one form every rule uses.
std::string out_of_range(const std::string &value, Range range);  // "5 is out of range (1 to 4)"
std::string not_allowed(const std::string &value, const std::vector<uint64_t> &allowed);
std::optional<std::string> socket_problem(uint64_t socket, size_t sockets);
std::optional<std::string> link_problem(uint64_t link, Family family);

// A broken rule: the key path of the entry ("links[1].b", "sockets[0].cores")
// and the problem.
struct Problem {
    std::string path;
    std::string problem;
};

// The first rule the description breaks, in description order.
std::optional<Problem> find_problem(const MachineDesc &desc);

}  // namespace sim::rules

namespace sim {
using rules::find_problem;
}
