// The phases of the module, in run order, with what each programs: the report
// and the tool's help name them from this table.
#pragma once

#include <array>
#include <string_view>

namespace sim {

enum class Phase { Coherent, Chains, Links, Tuning };

struct PhaseStatus {
    Phase phase;
    std::string_view name;  // as the report names it
    std::string_view does;  // what it programs
};

inline constexpr std::array<PhaseStatus, 4> PHASES{{
    {Phase::Coherent, "coherent phase", "node numbers, routing tables, totals"},
    {Phase::Chains, "chain phase", "bus numbers, configuration maps, unit IDs"},
    {Phase::Links, "link phase", "reganging, link widths and frequencies"},
    {Phase::Tuning, "tuning phase", "traffic distribution, link buffers"},
}};

}  // namespace sim
