// The reports of a run: text for a person, JSON for programs (documented in
// docs/report-format.md), and a Graphviz picture of the fabric; and the trace
// line of one configuration access.
#pragma once

#include <string>

#include "board/description.h"
#include "board/host.h"
#include "model/machine.h"
#include "run/run.h"

namespace sim {

std::string text_report(const Scenario &scenario, const Machine &machine, const RunLog &log);
std::string json_report(const Scenario &scenario, const Machine &machine, const RunLog &log);
std::string dot_report(const Scenario &scenario, const Machine &machine, const RunLog &log);

// One JSON object on one line; `sequence` counts the accesses from 0.
std::string trace_line(const TraceEntry &entry, uint64_t sequence);

}  // namespace sim
