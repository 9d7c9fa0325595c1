// One whole run of a decoded fuzz case: the simulated machine built from the
// case, the host's hooks answering from the case's tables, and every check of
// fuzz_checks.h applied to what the run did.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_case.h"
#include "fuzz_checks.h"
#include "htfabric/htfabric.h"
#include "model/machine.h"

namespace fuzz {

// The hooks' state for one run: the case's answers, the call counts, and
// what the hooks saw that must not happen.
struct HookTable {
    const HostBehaviour *host = nullptr;
    AccessChecker *checker = nullptr;
    uint64_t calls[12] = {};
    uint64_t nodes_found = 0;
    std::vector<std::pair<uint8_t, uint16_t>> events;  // class and code, in order
    // Lists handed to the module, owned here for the whole run (the module
    // may read a list during its chain's enumeration, and nothing longer).
    std::vector<std::vector<uint8_t>> lists;
};

inline thread_local HookTable *current_table = nullptr;

namespace hooks {

inline HookTable &table() { return *current_table; }

template <typename T>
const T *answer(const std::vector<T> &answers, uint64_t call) {
    return answers.empty() ? nullptr : &answers[call % answers.size()];
}

inline void check_node(const char *hook, uint8_t node) {
    if (node > 7) {
        table().checker->violation(std::string(hook) + ": node " + std::to_string(node));
    }
}

inline void check_cpu_link(const char *hook, uint8_t node, uint8_t link) {
    check_node(hook, node);
    if (link > 7) {
        table().checker->violation(std::string(hook) + ": node " + std::to_string(node) + " link " +
                                   std::to_string(link));
    }
}

inline void check_device_link(const char *hook, uint8_t link) {
    if (link > 1) {
        table().checker->violation(std::string(hook) + ": device link " + std::to_string(link));
    }
}

inline void apply(const ValuesAnswer *a, uint8_t *x, uint8_t *y, uint16_t *mask) {
    if (a != nullptr && a->change) {
        *x = a->a;
        *y = a->b;
        *mask = a->c;
    }
}

inline void apply(const ValuesAnswer *a, uint8_t *x, uint8_t *y, uint8_t *freq) {
    if (a != nullptr && a->change) {
        *x = a->a;
        *y = a->b;
        *freq = static_cast<uint8_t>(a->c);
    }
}

inline HtBool link_excluded(uint8_t node, uint8_t link) {
    HookTable &t = table();
    ++t.calls[0];
    check_cpu_link("hook_link_excluded", node, link);
    const bool yes = node < 8 && link < 8 && ((t.host->excluded >> (8 * node + link)) & 1u);
    return yes ? t.host->true_value : t.host->false_value;
}

inline HtBool bus_range(uint8_t node, uint8_t link, uint8_t *secondary, uint8_t *subordinate) {
    HookTable &t = table();
    check_cpu_link("hook_bus_range", node, link);
    const BusRangeAnswer *a = answer(t.host->bus_ranges, t.calls[1]++);
    // The module counts a boolean by its low byte.
    t.checker->next_range_from_host(a != nullptr && (a->result & 0xFFu) != 0);
    if (a == nullptr) {
        return 0;
    }
    if (a->sets_secondary) {
        *secondary = a->secondary;
    }
    if (a->sets_subordinate) {
        *subordinate = a->subordinate;
    }
    return a->result;
}

inline HtBool unit_id_list(uint8_t node, uint8_t link, const uint8_t **list) {
    HookTable &t = table();
    check_cpu_link("hook_unit_id_list", node, link);
    const UnitIdAnswer *a = answer(t.host->unit_id_lists, t.calls[2]++);
    if (a == nullptr) {
        return 0;
    }
    if (a->null_list) {
        *list = nullptr;
    } else {
        t.lists.push_back(a->list);
        *list = t.lists.back().data();
    }
    return a->result;
}

inline void device_caps(uint8_t node, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t,
                        uint8_t link, uint8_t *width_in_cap, uint8_t *width_out_cap,
                        uint16_t *freq_cap) {
    HookTable &t = table();
    check_node("hook_device_caps", node);
    check_device_link("hook_device_caps", link);
    apply(answer(t.host->device_caps, t.calls[3]++), width_in_cap, width_out_cap, freq_cap);
}

inline void cpu_link_limits(uint8_t node_a, uint8_t link_a, uint8_t node_b, uint8_t link_b,
                            uint8_t *a_to_b, uint8_t *b_to_a, uint16_t *freq_mask) {
    HookTable &t = table();
    check_cpu_link("hook_cpu_link_limits", node_a, link_a);
    check_cpu_link("hook_cpu_link_limits", node_b, link_b);
    apply(answer(t.host->cpu_limits, t.calls[4]++), a_to_b, b_to_a, freq_mask);
}

inline void io_link_limits(uint8_t node, uint8_t, uint8_t, uint8_t *downstream, uint8_t *upstream,
                           uint16_t *freq_mask) {
    HookTable &t = table();
    check_node("hook_io_link_limits", node);
    apply(answer(t.host->io_limits, t.calls[5]++), downstream, upstream, freq_mask);
}

inline HtBool regang_veto(uint8_t node_a, uint8_t link_a, uint8_t node_b, uint8_t link_b) {
    HookTable &t = table();
    check_cpu_link("hook_regang_veto", node_a, link_a);
    check_cpu_link("hook_regang_veto", node_b, link_b);
    const uint32_t *a = answer(t.host->regang_vetoes, t.calls[6]++);
    return a == nullptr ? 0 : *a;
}

inline HtBool traffic_custom() {
    HookTable &t = table();
    ++t.calls[7];
    return t.host->traffic_custom;
}

inline HtBool buffers_custom(uint8_t node) {
    HookTable &t = table();
    ++t.calls[8];
    check_node("hook_buffers_custom", node);
    return ((t.host->buffers_custom >> (node & 7)) & 1u) ? t.host->true_value : t.host->false_value;
}

inline void device_port_set(uint8_t node, uint8_t, uint8_t, uint8_t link, uint8_t *width_in,
                            uint8_t *width_out, uint8_t *freq) {
    HookTable &t = table();
    check_node("hook_device_port_set", node);
    check_device_link("hook_device_port_set", link);
    apply(answer(t.host->device_port_sets, t.calls[9]++), width_in, width_out, freq);
}

inline void cpu_port_set(uint8_t node, uint8_t link, uint8_t *width_in, uint8_t *width_out,
                         uint8_t *freq) {
    HookTable &t = table();
    check_cpu_link("hook_cpu_port_set", node, link);
    apply(answer(t.host->cpu_port_sets, t.calls[10]++), width_in, width_out, freq);
}

// The event catalogue: class and record length of every code.
struct EventShape {
    uint16_t code;
    uint8_t event_class;
    uint8_t length;
};
constexpr EventShape EVENTS[] = {
    {EVT_NO_TOPOLOGY_MATCH, EVENT_CLASS_ERROR, 2},
    {EVT_COHERENT_PORTS_FULL, EVENT_CLASS_ERROR, 6},
    {EVT_FAMILY_MISMATCH, EVENT_CLASS_ERROR, 4},
    {EVT_NODE_FOUND, EVENT_CLASS_INFO, 4},
    {EVT_MP_CAP_EXCEEDED, EVENT_CLASS_ERROR, 5},
    {EVT_UNIT_IDS_EXHAUSTED, EVENT_CLASS_ERROR, 6},
    {EVT_CHAIN_PORTS_FULL, EVENT_CLASS_ERROR, 5},
    {EVT_BUS_RANGE_EXHAUSTED, EVENT_CLASS_ERROR, 4},
    {EVT_CFG_MAPS_EXHAUSTED, EVENT_CLASS_ERROR, 3},
    {EVT_DEVICE_NO_RESPONSE, EVENT_CLASS_ERROR, 5},
    {EVT_CHAIN_DEPTH, EVENT_CLASS_INFO, 4},
    {EVT_NO_RETRY_CAPABILITY, EVENT_CLASS_WARNING, 4},
    {EVT_NO_GEN3_CAPABILITY, EVENT_CLASS_WARNING, 4},
    {EVT_LINK_SYNC_FLOOD, EVENT_CLASS_HW_FAULT, 3},
    {EVT_LINK_CRC_ERROR, EVENT_CLASS_HW_FAULT, 4},
};

inline void notify(uint8_t event_class, uint16_t code, const uint8_t *record) {
    HookTable &t = table();
    ++t.calls[11];
    t.events.emplace_back(event_class, code);
    for (const EventShape &e : EVENTS) {
        if (e.code != code) {
            continue;
        }
        if (e.event_class != event_class || record == nullptr || record[0] != e.length) {
            t.checker->violation("event " + hex(code) + ": class " + std::to_string(event_class) +
                                 ", record length " +
                                 (record ? std::to_string(record[0]) : std::string("(null)")));
        }
        // An error must have its cause: the automatic bus numbering runs out
        // only at bus_max (an increment of 0 is 256 buses, not none), and the
        // built-in list holds a template for a fabric of node 0 alone.
        if (code == EVT_BUS_RANGE_EXHAUSTED && record != nullptr && record[0] == e.length &&
            record[3] < t.host->bus_max) {
            t.checker->violation("EVT_BUS_RANGE_EXHAUSTED with the cursor at bus " +
                                 hex(record[3]) + ", below bus_max " + hex(t.host->bus_max) +
                                 " (bus_increment " + hex(t.host->bus_increment) + ")");
        }
        if (code == EVT_NO_TOPOLOGY_MATCH && record != nullptr && record[0] == e.length &&
            record[1] == 0 && !t.host->host_topology_list) {
            t.checker->violation(
                "EVT_NO_TOPOLOGY_MATCH for node 0 alone, with the built-in list of templates");
        }
        if (code == EVT_NODE_FOUND) {
            ++t.nodes_found;
            if (record[3] > 7) {
                t.checker->violation("EVT_NODE_FOUND numbers node " + std::to_string(record[3]));
            }
        }
        return;
    }
    t.checker->violation("event " + hex(code) + " is not in the catalogue");
}

}  // namespace hooks

// Which problems of the post-run check to list. Register findings are
// always listed.
struct FindingParts {
    bool routes = true;          // paths, broadcasts, deadlocks
    bool chains = true;          // maps and chains
    bool coherent_links = true;  // coherent links
    bool chain_links = true;     // the links of the chains
};

// The problems of the post-run check, one text each.
inline std::vector<std::string> check_findings(const sim::FabricCheck &check,
                                               FindingParts parts = {}) {
    std::vector<std::string> out;
    if (parts.routes) {
        for (const sim::PathCheck &p : check.paths) {
            if (!p.request_ok || !p.response_ok) out.push_back("route: " + p.problem);
        }
        for (const sim::BroadcastCheck &b : check.broadcasts) {
            if (!b.ok) out.push_back("broadcast: " + b.problem);
        }
        for (const sim::DeadlockCheck &d : check.deadlocks) {
            if (!d.ok()) out.push_back("deadlock: " + d.problem);
        }
    }
    if (parts.chains) {
        for (const std::string &m : check.maps) out.push_back("maps: " + m);
        for (const sim::ChainCheck &c : check.chains) {
            for (const std::string &p : c.problems) {
                out.push_back("chain " + std::to_string(c.chain) + ": " + p);
            }
        }
    }
    for (const std::string &r : check.registers) out.push_back("registers: " + r);
    for (const sim::LinkCheck &l : check.links) {
        if (l.coherent ? !parts.coherent_links : !parts.chain_links) continue;
        for (const std::string &p : l.problems) out.push_back("link " + l.name + ": " + p);
    }
    return out;
}

// Every problem of the post-run check; empty when the fabric the run left is
// sound.
inline std::vector<std::string> fabric_findings(const sim::FabricCheck &check) {
    std::vector<std::string> out = check_findings(check);
    if (out.empty() && !check.ok()) out.push_back("the post-run check fails without a finding");
    return out;
}

struct RunResult {
    bool skipped = false;  // the machine refused the description
    std::string skip_reason;
    uint64_t config_accesses = 0;
    uint64_t nodes_found = 0;     // EVT_NODE_FOUND events
    uint64_t port_set_calls = 0;  // hook_cpu_port_set and hook_device_port_set
    std::vector<std::string> violations;
    std::vector<std::string> fabric_findings;          // of the post-run check, when asked for
    std::optional<sim::FabricCheck> check;             // the post-run check, when asked for
    std::vector<std::pair<uint8_t, uint16_t>> events;  // class and code of every event
};

// The problems of the post-run check that no event of the run explains. A
// fabric the run could not bring up must come with an error or a hardware
// fault that says so: routes with an error of the coherent phase (codes
// 0x1xxx), maps and chains with one of the coherent or the chain phase
// (0x2xxx), links with one of the coherent phase or a hardware fault, and a
// chain's links with one of the chain phase as well. Registers are never
// explained: a stray write or a wrong total is a fault whatever went before.
inline std::vector<std::string> unexplained_findings(const RunResult &run) {
    if (!run.check) {
        return {};
    }
    const auto raised = [&run](uint8_t event_class, uint16_t group) {
        for (const auto &[c, code] : run.events) {
            if (c == event_class && (group == 0 || code >> 12 == group)) {
                return true;
            }
        }
        return false;
    };
    const bool coherent = raised(EVENT_CLASS_ERROR, 1);
    const bool chains = coherent || raised(EVENT_CLASS_ERROR, 2);
    const bool fault = raised(EVENT_CLASS_HW_FAULT, 0);
    FindingParts parts;
    parts.routes = !coherent;
    parts.chains = !chains;
    parts.coherent_links = !coherent && !fault;
    parts.chain_links = !chains && !fault;
    return check_findings(*run.check, parts);
}

// The host block of a case: its bus numbers, its topology list (held in
// `list`, which must outlive the block) and the hooks it provides.
inline HostParams host_params(const HostBehaviour &h, std::vector<const TopologyGraph *> &list) {
    list.clear();
    if (h.host_topology_list) {
        const TopologyGraph *const *builtin = nullptr;
        htfabric::builtin_topology_list(&builtin);
        for (int e : h.builtin_entries) {
            list.push_back(e >= 0 ? builtin[e] : h.templates[static_cast<size_t>(-1 - e)].data());
        }
        list.push_back(nullptr);
    }

    HostParams params{};
    params.topology_list = h.host_topology_list ? list.data() : nullptr;
    params.bus_start = h.bus_start;
    params.bus_max = h.bus_max;
    params.bus_increment = h.bus_increment;
    auto on = [&](uint16_t bit) { return (h.hooks & bit) != 0; };
    if (on(HOOK_LINK_EXCLUDED)) params.hook_link_excluded = hooks::link_excluded;
    if (on(HOOK_BUS_RANGE)) params.hook_bus_range = hooks::bus_range;
    if (on(HOOK_UNIT_ID_LIST)) params.hook_unit_id_list = hooks::unit_id_list;
    if (on(HOOK_DEVICE_CAPS)) params.hook_device_caps = hooks::device_caps;
    if (on(HOOK_CPU_LINK_LIMITS)) params.hook_cpu_link_limits = hooks::cpu_link_limits;
    if (on(HOOK_IO_LINK_LIMITS)) params.hook_io_link_limits = hooks::io_link_limits;
    if (on(HOOK_REGANG_VETO)) params.hook_regang_veto = hooks::regang_veto;
    if (on(HOOK_TRAFFIC_CUSTOM)) params.hook_traffic_custom = hooks::traffic_custom;
    if (on(HOOK_BUFFERS_CUSTOM)) params.hook_buffers_custom = hooks::buffers_custom;
    if (on(HOOK_DEVICE_PORT_SET)) params.hook_device_port_set = hooks::device_port_set;
    if (on(HOOK_CPU_PORT_SET)) params.hook_cpu_port_set = hooks::cpu_port_set;
    if (on(HOOK_NOTIFY)) params.hook_notify = hooks::notify;
    return params;
}

// Builds the machine and the host block of the case, runs fabric_init once,
// and checks the run; with `post_run_check`, the fabric it left as well.
inline RunResult run_case(const FuzzCase &c, bool post_run_check = false) {
    RunResult result;
    std::optional<sim::Machine> machine;
    try {
        machine.emplace(c.machine);
    } catch (const std::exception &e) {
        result.skipped = true;
        result.skip_reason = e.what();
        return result;
    }

    const HostBehaviour &h = c.host;
    std::vector<const TopologyGraph *> list;
    const HostParams params = host_params(h, list);

    AccessChecker checker(BusSettings{h.bus_start, h.bus_max, h.bus_increment});
    HookTable table;
    table.host = &h;
    table.checker = &checker;

    // The trace reports each 0xCFC access after it is made, with the address
    // it reached; the index it was made with is still in 0xCF8 and is read
    // back from there, raw.
    sim::Machine &m = *machine;
    checker.set_machine(&m);
    m.set_trace([&](const sim::TraceEntry &entry) {
        checker.on_access(m.port_read32(0xCF8), static_cast<uint16_t>(entry.address & 0xFFFu),
                          entry.write, entry.value, &entry.responder);
    });
    {
        sim::ActiveMachine active(m);
        current_table = &table;
        fabric_init(&params);
        current_table = nullptr;
    }
    m.set_trace(nullptr);

    const uint64_t port_sets = table.calls[9] + table.calls[10];
    if (port_sets > MAX_PORT_SET_CALLS) {
        checker.violation(std::to_string(port_sets) +
                          " port-set hook calls: more than 64 links in the port list");
    }
    if (table.calls[3] > MAX_DEVICE_CAPS_CALLS) {
        checker.violation(std::to_string(table.calls[3]) +
                          " hook_device_caps calls: more than 64 links in the port list");
    }
    if (table.calls[4] + table.calls[5] > MAX_LINK_LIMIT_CALLS) {
        checker.violation(std::to_string(table.calls[4] + table.calls[5]) +
                          " link-limit hook calls: more than 64 links in the port list");
    }
    if (table.nodes_found > 7) {
        checker.violation(std::to_string(table.nodes_found) + " nodes found beyond node 0");
    }
    result.config_accesses = checker.accesses();
    result.nodes_found = table.nodes_found;
    result.port_set_calls = port_sets;
    result.violations = checker.violations();
    result.events = table.events;
    if (post_run_check) {
        result.check = m.check_fabric(sim::BusBounds{h.bus_start, h.bus_max});
        result.fabric_findings = fabric_findings(*result.check);
    }
    return result;
}

}  // namespace fuzz
