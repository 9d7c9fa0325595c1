// Which phases of the module are built today. The report and the tool's help
// read this table, so that they never describe programming that no phase does
// yet: flip an entry when its phase lands.
#pragma once

#include <array>
#include <string_view>

namespace sim {

enum class Phase { Coherent, Chains, Links, Tuning };

struct PhaseStatus {
    Phase phase;
    std::string_view name;  // as the report names it
    std::string_view does;  // what it programs
    bool built;
};

inline constexpr std::array<PhaseStatus, 4> PHASES{{
    {Phase::Coherent, "coherent phase", "node numbers, routing tables, totals", true},
    {Phase::Chains, "chain phase", "bus numbers, configuration maps, unit IDs", true},
    {Phase::Links, "link phase", "reganging, link widths and frequencies", true},
    {Phase::Tuning, "tuning phase", "traffic distribution, link buffers", true},
}};

constexpr bool phase_built(Phase phase) {
    for (const PhaseStatus &p : PHASES) {
        if (p.phase == phase) {
            return p.built;
        }
    }
    return false;
}

}  // namespace sim
