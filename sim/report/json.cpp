// The JSON report and the trace lines. The layout is documented in
// docs/report-format.md; keep the two in step.
#include "report/decode.h"
#include "report/json_value.h"
#include "report/report.h"
#include "report/view.h"
#include "run/phases.h"

namespace sim {

using namespace report;
using json::Value;

namespace {

// The map is keyed by register_name(function, offset), so two entries with the same name share one
// key. Value::set appends both, but the writer assigns by key, and the text then shows the name
// once, at its first position, with the last value.
Value registers_object(const std::vector<RegisterValue> &registers) {
    Value object = Value::object();
    for (const RegisterValue &r : registers) {
        object.set(register_name(r.function, r.offset), r.value);
    }
    return object;
}

// Every register with its declared row and raw field values.
Value decoded_array(const std::vector<DecodedRegister> &registers) {
    // Keeps the registers in a list, not a map, so repeated names all survive here, unlike in
    // registers_object. Field values are copied as they were decoded; nothing is extracted from
    // r.value again.
    Value list = Value::array();
    for (const DecodedRegister &r : registers) {
        Value fields = Value::object();
        for (const auto &[name, value] : r.field_values) {
            fields.set(name, value);
        }
        // An empty row name becomes null, so a reader can tell a register without a matching row
        // from one whose row has a name. The key is present in both cases.
        list.push(Value(Value::Object{{"register", r.name},
                                      {"value", r.value},
                                      {"row", r.row.empty() ? Value() : Value(r.row)},
                                      {"fields", fields}}));
    }
    return list;
}

// Gives one part of a routing entry as a self flag and a list of link numbers. sockets_array calls
// it three times per route, for request, response and broadcast, so the three keep the same shape.
// An entry with no links gives an empty array, not null.
Value route_field(const RouteField &field) {
    Value links = Value::array();
    for (uint8_t l : field.links) {
        links.push(unsigned(l));
    }
    return Value(Value::Object{{"self", field.self}, {"links", links}});
}

// Absence becomes null and zero stays a number: an optional holding 0 prints 0, an empty one
// prints null. The test is on the optional itself, not on the number in it.
Value optional_number(const std::optional<unsigned> &n) { return n ? Value(*n) : Value(); }

// Splits a raw dword by the fields its row declares, in declaration order. The caller must pair
// the value with the row of the same register, since nothing here checks that they belong
// together.
Value fields_object(const regs::RegisterRow &row, uint32_t value) {
    Value fields = Value::object();
    for (const regs::Field &f : row.fields) {
        fields.set(f.name, f.get(value));
    }
    return fields;
}

// Describes one end of a link, in a shape that depends on the end. A processor end is located by
// socket and node, a device end by chain and device. An unreadable end stops after its location,
// so the register values, widths and frequencies are absent, not zero.
Value link_end(const LinkEndView &e) {
    Value end = Value::object();
    end.set("name", e.name);
    end.set("kind", e.processor ? "processor" : "device");
    if (e.processor) {
        end.set("socket", e.socket);
        end.set("node", e.node ? Value(unsigned(*e.node)) : Value());
    } else {
        end.set("chain", e.chain);
        end.set("device", e.device);
    }
    end.set("link", unsigned(e.link));
    // The "readable" key is written only here, with the value false. A readable end has no such
    // key, so a reader must take its absence as true.
    if (!e.readable) {
        end.set("readable", false);
        return end;
    }
    end.set("programmed", e.programmed);
    // Widths and frequency appear both decoded and as raw codes. When the decoder has no number
    // for a code, the decoded key is null and the raw code still shows what the register held.
    end.set("width_in", optional_number(width_bits(e.width_in_code())));
    end.set("width_out", optional_number(width_bits(e.width_out_code())));
    end.set("width_in_code", unsigned(e.width_in_code()));
    end.set("width_out_code", unsigned(e.width_out_code()));
    end.set("frequency_code", unsigned(e.frequency_code()));
    end.set("frequency_mhz", optional_number(frequency_mhz(e.frequency_code())));
    end.set("control", e.control);
    end.set("frequency", e.frequency);
    // The link control and frequency dwords by their declared fields.
    end.set("control_fields", fields_object(e.control_row(), e.control));
    end.set("frequency_fields", fields_object(e.frequency_row(), e.frequency));
    // What the link runs at until the next warm reset.
    end.set("at_reset",
            Value(Value::Object{
                {"width_in", optional_number(width_bits(e.reset_width_in_code()))},
                {"width_out", optional_number(width_bits(e.reset_width_out_code()))},
                {"frequency_mhz", optional_number(frequency_mhz(e.reset_frequency_code()))},
                {"control", e.control_reset},
                {"frequency", e.frequency_reset}}));
    // An optional<bool> would also convert to the argument of optional_number, which would print 1
    // or 0. This lambda keeps the three outcomes apart as true, false and null.
    const auto enable = [](const std::optional<bool> &on) { return on ? Value(*on) : Value(); };
    end.set("retry", enable(e.retry));
    end.set("gen3", enable(e.gen3));
    // The key is left out when there is nothing to list, so its absence and an empty list mean the
    // same.
    if (!e.enables_reached.empty()) {
        end.set("enables_reached", decoded_array(e.enables_reached));
    }
    return end;
}

// Lists the logged events in log order, each with its numeric class and code beside their names.
// The data bytes appear twice: raw and complete in "data", and by name in "fields" as far as names
// exist for the code.
Value events_array(const RunLog &log) {
    Value events = Value::array();
    for (const Event &e : log.events) {
        Value event = Value::object();
        event.set("class", unsigned(e.event_class));
        event.set("class_name", event_class_name(e.event_class));
        event.set("code", unsigned(e.code));
        event.set("name", event_name(e.code));
        Value data = Value::array();
        for (uint8_t b : e.data) {
            data.push(unsigned(b));
        }
        event.set("data", data);
        Value fields = Value::object();
        const auto names = event_field_names(e.code);
        // Stops at the shorter of the two lists. With five data bytes and three names, "fields"
        // gets three entries and bytes 3 and 4 show up only in "data"; with two bytes and three
        // names, the third name is left out.
        for (size_t i = 0; i < e.data.size() && i < names.size(); ++i) {
            fields.set(names[i], unsigned(e.data[i]));
        }
        event.set("fields", fields);
        events.push(event);
    }
    return events;
}

// Lists the hook calls in log order, with the values passed in and the values handed back in
// separate arrays. "result" is null for a call that recorded none, which keeps it distinct from a
// result of 0.
Value hook_calls_array(const RunLog &log) {
    Value calls = Value::array();
    for (const HookCall &c : log.hook_calls) {
        Value call = Value::object();
        call.set("hook", c.hook);
        Value args = Value::array();
        for (uint32_t a : c.args) {
            args.push(a);
        }
        call.set("args", args);
        Value out = Value::array();
        for (uint32_t o : c.out) {
            out.push(o);
        }
        call.set("out", out);
        call.set("result", c.result ? Value(*c.result) : Value());
        calls.push(call);
    }
    return calls;
}

// When no topology was derived, the object ends after "derived" and an optional note. The other
// keys are then missing altogether, so a reader must test "derived" before using nodes, edges or
// the permutation.
Value topology_object(const TopologyView &t) {
    Value topology = Value::object();
    topology.set("derived", t.derived);
    if (!t.note.empty()) {
        topology.set("note", t.note);
    }
    if (!t.derived) {
        return topology;
    }
    topology.set("nodes", unsigned(t.nodes));
    Value edges = Value::array();
    // Each edge is a two-number array, so an edge between nodes 0 and 1 prints as [0, 1], in the
    // order in which the view holds the pair.
    for (const auto &[a, b] : t.edges) {
        edges.push(Value(Value::Array{unsigned(a), unsigned(b)}));
    }
    topology.set("edges", edges);
    topology.set("list", t.builtin_list ? "built-in" : "host");
    // Both keys depend on list_index alone. Without an index the template prints as null even if
    // template_name holds text, so the two are either both set or both null.
    topology.set("template", t.list_index ? Value(t.template_name) : Value());
    topology.set("list_index", t.list_index ? Value(*t.list_index) : Value());
    Value perm = Value::array();
    for (uint8_t p : t.perm) {
        perm.push(unsigned(p));
    }
    topology.set("permutation", perm);
    return topology;
}

// Builds one object per socket: identity first, then the routing and config map entries, then the
// registers. desc is dereferenced without a test, so each SocketView must point to a description
// that is still alive.
Value sockets_array(const FabricView &v) {
    Value sockets = Value::array();
    for (const SocketView &s : v.sockets) {
        Value socket = Value::object();
        socket.set("index", s.index);
        socket.set("name", s.desc->name);
        socket.set("family", family_name(s.desc->family));
        // The node ID is null, not 0, for a socket without one, because 0 is itself a valid node
        // ID.
        socket.set("node_id", s.node ? Value(unsigned(*s.node)) : Value());
        socket.set("node_count", unsigned(s.node_count));
        socket.set("core_count", unsigned(s.core_count));
        Value routing = Value::array();
        // Each route carries its raw register value next to the three decoded parts, so the
        // decoding can be checked against the dword it came from.
        for (const RouteEntry &r : s.routes) {
            routing.push(Value(Value::Object{{"target", unsigned(r.target)},
                                             {"value", r.value},
                                             {"written", r.written},
                                             {"retuned", r.retuned},
                                             {"request", route_field(r.request)},
                                             {"response", route_field(r.response)},
                                             {"broadcast", route_field(r.broadcast)}}));
        }
        socket.set("routing", routing);
        Value maps = Value::array();
        for (const ConfigMap &m : s.maps) {
            maps.push(Value(Value::Object{{"index", unsigned(m.index)},
                                          {"value", m.value},
                                          {"enabled", m.enabled},
                                          {"node", unsigned(m.node)},
                                          {"link", unsigned(m.link)},
                                          {"secondary", unsigned(m.secondary)},
                                          {"subordinate", unsigned(m.subordinate)}}));
        }
        socket.set("config_maps", maps);
        socket.set("tuning", registers_object(s.tuning));
        // The written registers come out in two forms: "registers" is a flat map from name to
        // value, while "registers_decoded" is a list that adds the row and the fields of each.
        socket.set("registers", registers_object(s.written));
        socket.set("registers_decoded", decoded_array(s.decoded));
        sockets.push(socket);
    }
    return sockets;
}

Value strings(const std::vector<std::string> &texts) {
    Value out = Value::array();
    for (const std::string &t : texts) {
        out.push(Value(t));
    }
    return out;
}

// Shared by chains_array, which nests the result in the chain it belongs to, and check_object,
// which adds a "chain" number to it. A key added here shows up in both places.
Value chain_check_object(const ChainCheck &c) {
    return Value(Value::Object{{"ok", c.ok()},
                               {"enumerated", c.enumerated},
                               {"problems", strings(c.problems)},
                               {"notes", strings(c.notes)}});
}

// Shared by links_array and check_object, which adds the link's name. "ends" and "note" are
// written only when they have text, while "problems" is present even when empty.
Value link_check_object(const LinkCheck &l) {
    Value check(Value::Object{{"ok", l.ok()}, {"problems", strings(l.problems)}});
    if (!l.ends.empty()) {
        check.set("ends", l.ends);
    }
    if (!l.note.empty()) {
        check.set("note", l.note);
    }
    return check;
}

// Walks the chains and, inside each, its devices in the order the view holds them. As with
// sockets, the desc pointers of chains and devices are used untested and must be valid.
Value chains_array(const FabricView &v) {
    Value chains = Value::array();
    for (const ChainView &c : v.chains) {
        Value chain = Value::object();
        chain.set("index", c.index);
        chain.set("socket", unsigned(c.desc->socket));
        chain.set("link", unsigned(c.desc->link));
        chain.set("node", c.node ? Value(unsigned(*c.node)) : Value());
        // "buses" is present either way. It is null when no config map leads to the chain, so a
        // chain without bus numbers cannot be mistaken for one on bus 0.
        if (c.map) {
            chain.set("buses", Value(Value::Object{{"secondary", unsigned(c.map->secondary)},
                                                   {"subordinate", unsigned(c.map->subordinate)},
                                                   {"config_map", unsigned(c.map->index)}}));
        } else {
            chain.set("buses", Value());
        }
        Value devices = Value::array();
        for (const DeviceView &d : c.devices) {
            Value device = Value::object();
            // "depth" is the device's index in its chain, which is separate from its "unit_id".
            // The two numbers need not agree.
            device.set("depth", d.index);
            device.set("name", d.name);
            device.set("vendor_device_id", d.desc->vendor_device_id);
            device.set("unit_count", unsigned(d.desc->unit_count));
            device.set("unit_id", unsigned(d.unit_id));
            device.set("upstream_link", unsigned(d.desc->upstream_link));
            device.set("master_host", d.master_host ? Value(unsigned(*d.master_host)) : Value());
            device.set("reachable", d.reachable);
            device.set("registers", registers_object(d.written));
            device.set("registers_decoded", decoded_array(d.decoded));
            devices.push(device);
        }
        chain.set("devices", devices);
        chain.set("check", chain_check_object(c.check));
        chains.push(chain);
    }
    return chains;
}

// Describes each link by its two ends and then by what holds for the link as a whole. The "chain"
// key appears only on links that are not coherent.
Value links_array(const FabricView &v) {
    Value links = Value::array();
    for (const LinkView &l : v.links) {
        Value link = Value::object();
        link.set("kind", l.coherent ? "coherent" : "chain");
        if (!l.coherent) {
            link.set("chain", l.chain);
        }
        link.set("a", link_end(l.a));
        link.set("b", link_end(l.b));
        // The combined figures need both ends, so they are left out, not set to null, when either
        // end is unreadable.
        if (l.a.readable && l.b.readable) {
            // Each direction takes its width from the sending end's outgoing code. If a sends 16
            // bits and b sends 8, the two widths print as 16 and 8. The incoming codes are not
            // compared here; they appear in the two end objects.
            link.set("width_a_to_b", optional_number(width_bits(l.a.width_out_code())));
            link.set("width_b_to_a", optional_number(width_bits(l.b.width_out_code())));
            // The link's frequency is taken from end a alone. If end b holds another code, that
            // shows only in b's own object.
            link.set("frequency_code", unsigned(l.a.frequency_code()));
            link.set("frequency_mhz", optional_number(frequency_mhz(l.a.frequency_code())));
        }
        link.set("ganged", l.ganged);
        if (!l.note.empty()) {
            link.set("note", l.note);
        }
        link.set("check", link_check_object(l.check));
        links.push(link);
    }
    return links;
}

// The output names differ from the member names for the first two counts: data_reads becomes
// "config_reads" and data_writes becomes "config_writes".
Value counts_object(const AccessCounts &c) {
    return Value(Value::Object{{"config_reads", c.data_reads},
                               {"config_writes", c.data_writes},
                               {"index_writes", c.index_writes},
                               {"other_port_accesses", c.other_port_accesses},
                               {"cpuid", c.cpuid},
                               {"rdmsr", c.rdmsr},
                               {"wrmsr", c.wrmsr},
                               {"no_response", c.no_response}});
}

// Gathers the results of the fabric check by kind. The top-level "ok" comes from check.ok() and is
// not worked out from the arrays built here. Config map and register findings are plain texts,
// while the other kinds are objects.
Value check_object(const FabricCheck &check) {
    Value paths = Value::array();
    for (const PathCheck &p : check.paths) {
        paths.push(Value(Value::Object{{"from", unsigned(p.from_node)},
                                       {"to", unsigned(p.to_node)},
                                       {"request_ok", p.request_ok},
                                       {"response_ok", p.response_ok},
                                       {"problem", p.problem}}));
    }
    Value broadcasts = Value::array();
    for (const BroadcastCheck &b : check.broadcasts) {
        broadcasts.push(Value(
            Value::Object{{"from", unsigned(b.from_node)}, {"ok", b.ok}, {"problem", b.problem}}));
    }
    Value chains = Value::array();
    for (const ChainCheck &c : check.chains) {
        // These entries stand apart from the chain objects of chains_array, so each needs its
        // chain number to be matched up again. The links below get their name for the same reason.
        Value chain = chain_check_object(c);
        chain.set("chain", c.chain);
        chains.push(chain);
    }
    Value links = Value::array();
    for (const LinkCheck &l : check.links) {
        Value link = link_check_object(l);
        link.set("name", l.name);
        links.push(link);
    }
    // One entry per virtual channel: its dependency cycle, empty when the
    // routes cannot deadlock.
    Value deadlocks = Value::array();
    // A cycle is listed as its channels in order, each given by a socket and a link number. "ok"
    // is asked of the check itself and not inferred from the cycle being empty.
    for (const DeadlockCheck &d : check.deadlocks) {
        Value cycle = Value::array();
        for (const Channel &c : d.cycle) {
            cycle.push(Value(Value::Object{{"socket", c.socket}, {"link", unsigned(c.link)}}));
        }
        deadlocks.push(Value(Value::Object{{"virtual_channel", d.virtual_channel},
                                           {"ok", d.ok()},
                                           {"cycle", cycle},
                                           {"problem", d.problem}}));
    }
    return Value(Value::Object{{"ok", check.ok()},
                               {"paths", paths},
                               {"broadcasts", broadcasts},
                               {"deadlocks", deadlocks},
                               {"config_maps", strings(check.maps)},
                               {"registers", strings(check.registers)},
                               {"chains", chains},
                               {"links", links}});
}

}  // namespace

// Analyses the run once and builds every section from that one view, except for the events, the
// hook calls and a few values taken directly from the arguments. Keys print in the order of the
// set calls, so moving a call changes the text. The result is indented and ends with a newline.
std::string json_report(const Scenario &scenario, const Machine &machine, const RunLog &log) {
    const FabricView v = analyze(scenario, machine, log);
    Value report = Value::object();
    report.set("format", "htfabric-sim report");
    report.set("version", 1);
    report.set("source", scenario.source);
    report.set("boot_processor", machine.desc().boot_processor);
    Value engine(Value::Object{{"name", log.engine.name}});
    // The object's hash, instruction count and stack depth are written only for the engine named
    // "image". They must be set before the engine goes into the report, because set takes its
    // value by copy and later changes would not reach it.
    if (log.engine.name == "image") {
        engine.set("object", log.engine.object);
        engine.set("sha256", log.engine.sha256);
        engine.set("instructions", log.engine.instructions);
        engine.set("stack_depth", log.engine.stack_depth);
    }
    report.set("engine", engine);
    report.set("module_ran", v.module_ran);
    // The family flag is null when it is not known. Any origin other than the two named ones
    // prints as "unknown".
    Value build(Value::Object{
        {"family_from_device_id",
         v.build.family_from_device_id ? Value(*v.build.family_from_device_id) : Value()},
        {"from", v.build.from == BuildView::From::host_build ? "host build"
                 : v.build.from == BuildView::From::object   ? "object"
                                                             : "unknown"}});
    // Three more keys follow when the build view carries an object. Without one they are absent,
    // so "from" alone does not promise them.
    if (v.build.object) {
        build.set("msr_access_code", v.build.object->msr_access_code);
        build.set("version", v.build.object->version);
        build.set("revision", v.build.object->revision);
    }
    report.set("build", build);
    // A run that was not stopped gives null here; a stopped one gives where, why and whether it
    // may go on.
    report.set("stopped",
               v.stop ? Value(Value::Object{
                            {"at", v.stop->at}, {"why", v.stop->why}, {"go_on", v.stop->go_on}})
                      : Value());
    report.set("notify", scenario.host.notify);
    Value phases = Value::array();
    // Walks the fixed PHASES table, not the view, so each phase is listed in table order even if
    // the run has nothing for it. Such a phase has only its name, without writes, events or
    // summary.
    for (const PhaseStatus &p : PHASES) {
        Value phase(Value::Object{{"name", std::string(p.name)}});
        // The search goes on after a match. If two views named the same phase, their keys would
        // both be appended and the later view's values would be the ones printed.
        for (const PhaseView &pv : v.phases) {
            if (pv.phase != p.phase) {
                continue;
            }
            Value events = Value::array();
            for (size_t i : pv.events) {
                events.push(i);
            }
            phase.set("writes", pv.writes);
            phase.set("events", events);
            phase.set("summary", pv.text());
        }
        phases.push(phase);
    }
    report.set("phases", phases);
    report.set("events", events_array(log));
    report.set("hook_calls", hook_calls_array(log));
    report.set("topology", topology_object(v.topology));
    report.set("sockets", sockets_array(v));
    report.set("chains", chains_array(v));
    report.set("links", links_array(v));
    report.set("counts", counts_object(v.counts));
    report.set("check", check_object(v.check));
    return report.dump(true) + "\n";
}

// Gives one configuration access as a single-line JSON object. The address is split into bus (bits
// 20 to 27), device (15 to 19), function (12 to 14) and register (0 to 11). For example,
// 0x000C3084 is bus 0, device 24, function 3, register 0x084.
std::string trace_line(const TraceEntry &entry, uint64_t sequence) {
    const uint32_t a = entry.address;
    const auto function = static_cast<uint8_t>((a >> 12) & 7);
    const auto offset = static_cast<uint16_t>(a & 0xFFF);
    Value responder = Value::object();
    // The keys depend on who answered: a node gives its socket, a device adds its chain and its
    // position, and an access that nobody answered has only the kind "none".
    switch (entry.responder.kind) {
        case Responder::Kind::Node:
            responder.set("kind", "node");
            responder.set("socket", unsigned(entry.responder.socket));
            break;
        case Responder::Kind::Device:
            responder.set("kind", "device");
            responder.set("socket", unsigned(entry.responder.socket));
            responder.set("chain", entry.responder.chain);
            responder.set("device", entry.responder.device);
            break;
        case Responder::Kind::NoResponse:
            responder.set("kind", "none");
            break;
    }
    // Each line names its format, as the report does, and gives the address,
    // register and value in hex as well, as a bring-up log prints them.
    Value line(Value::Object{{"format", "htfabric-sim trace"},
                             {"version", 1},
                             {"seq", sequence},
                             {"op", entry.write ? "write" : "read"},
                             {"address", a},
                             {"address_hex", hex(a, 8)},
                             {"bus", (a >> 20) & 0xFFu},
                             {"device", (a >> 15) & 0x1Fu},
                             {"function", unsigned(function)},
                             {"register", unsigned(offset)},
                             {"register_hex", hex(offset, 3)},
                             {"name", register_name(function, offset)},
                             {"value", entry.value},
                             {"value_hex", hex(entry.value, 8)},
                             {"responder", responder}});
    // Compact output keeps the entry on one line, since line breaks inside strings are escaped.
    // Unlike json_report, no newline is added, so the caller has to separate the entries.
    return line.dump(false);
}

}  // namespace sim
