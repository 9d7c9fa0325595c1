// The text report: what a person reads after a run.
#include <algorithm>
#include <sstream>

#include "report/report.h"
#include "report/view.h"
#include "run/build_setting.h"
#include "run/phases.h"

namespace sim {

using namespace report;

namespace {

// Gives the socket's index in the description and, when the description names it, that name in
// quotes. An unnamed socket is just "socket 1".
std::string socket_label(const SocketView &s) {
    std::string label = "socket " + std::to_string(s.index);
    if (!s.desc->name.empty()) {
        label += " \"" + s.desc->name + "\"";
    }
    return label;
}

// The node number is the fabric's own and can differ from the socket index, so both are printed.
// The optional is empty for a socket that analyze did not number, and the label then says so.
std::string node_label(const SocketView &s) {
    return s.node ? "node " + std::to_string(*s.node) + " (" + socket_label(s) + ")"
                  : socket_label(s) + " (not in the fabric)";
}

// "host (the module built into the simulator)", or the image engine's object
// with its hash, instructions and deepest stack.
std::string engine_text(const EngineInfo &e) {
    // Anything but "image" is taken as the host module. build_of makes the same test, so this line
    // and the object line of the report agree on which engine ran.
    if (e.name != "image") {
        return "host (the module built into the simulator)";
    }
    return "image " + e.object + " (SHA-256 " + e.sha256 + "), " + std::to_string(e.instructions) +
           " instructions, deepest stack " + std::to_string(e.stack_depth) + " bytes";
}

// The build setting the run is read by.
std::string module_text(const BuildView &b) {
    // An empty optional is a third state besides 0 and 1: the object recorded nothing. It must be
    // tested before the dereference below, and module_stop treats it as 0, which is what this
    // sentence tells the reader.
    if (!b.family_from_device_id) {
        return std::string(family_setting_name()) +
               " unknown: the object records no build settings; a stop at node 0's family key "
               "is read as with 0";
    }
    return std::string("built with ") + family_setting_name() + "=" +
           (*b.family_from_device_id ? "1 (a node whose F3xFC names no family takes the family "
                                       "of its northbridge device ID)"
                                     : "0 (a node whose F3xFC names no family is of neither "
                                       "family)");
}

// On the image engine: what the object records of its build.
std::string object_text(const BuildView &b) {
    if (!b.object) {
        return std::string("no build settings recorded (no section ") +
               ImageObject::SETTINGS_SECTION + ")";
    }
    return "version " + b.object->version + ", source revision " + b.object->revision +
           ", MSR access code " + b.object->msr_access_code + ", " + family_setting_name() + "=" +
           (b.object->family_from_device_id ? "1" : "0") + " (its section " +
           ImageObject::SETTINGS_SECTION + ")";
}

// The blank line comes before the title, so a section has to end its last line with a newline, or
// it runs into the next heading.
void heading(std::ostringstream &out, const std::string &title) {
    out << "\n" << title << "\n" << std::string(title.size(), '-') << "\n";
}

void events_section(std::ostringstream &out, const RunLog &log, bool notify) {
    heading(out, "Events (" + std::to_string(log.events.size()) + ")");
    // With the hook off, an empty list does not show that nothing happened, so the section says
    // why it is empty and returns before it could print "none".
    if (!notify) {
        out << "  hook_notify is off in this description: no event was reported\n";
        return;
    }
    if (log.events.empty()) {
        out << "  none\n";
    }
    int n = 0;
    for (const Event &e : log.events) {
        const std::string cls = event_class_name(e.event_class);
        const std::string name = event_name(e.code);
        std::string label = cls.empty() ? "class " + std::to_string(e.event_class) : cls;
        // Pads the label to eight characters to line up the event names. The max keeps resize from
        // cutting a longer one: "class 7" gains one space, while "class 123" keeps its nine
        // characters.
        label.resize(std::max<size_t>(label.size(), 8), ' ');
        out << "  " << ++n << ". " << label << "  " << (name.empty() ? "unknown event" : name)
            << " (" << hex(e.code, 4) << ")  " << event_fields_text(e) << "\n";
    }
}

// One line per phase: what it programmed, how many writes, what it raised.
void phases_section(std::ostringstream &out, const FabricView &v) {
    heading(out, "Phases");
    // attribute_phases leaves the list empty when no accesses were recorded and the module did not
    // stop early. After a stop it holds an entry per phase, so this line does not appear.
    if (v.phases.empty()) {
        out << "  the run's accesses were not recorded: no phase summary\n";
    }
    for (const PhaseView &p : v.phases) {
        out << "  " << p.text() << "\n";
    }
}

// Goes over the sockets twice, first those with a node number and then the rest, so the fabric's
// nodes stand together whatever the order of the description.
void nodes_section(std::ostringstream &out, const FabricView &v) {
    heading(out, "Nodes");
    for (const SocketView &s : v.sockets) {
        if (!s.node) {
            continue;
        }
        // The casts to unsigned matter here and in the sections below: a stream prints an 8-bit
        // integer as a character, so node 1 would come out as a control byte.
        out << "  node " << unsigned(*s.node) << " = " << socket_label(s) << ": family "
            << family_name(s.desc->family) << ", node ID " << unsigned(s.node_id)
            << ", system totals " << unsigned(s.node_count) << " node"
            << (s.node_count == 1 ? "" : "s") << " and " << unsigned(s.core_count) << " core"
            << (s.core_count == 1 ? "" : "s") << (s.limited ? ", node limit set" : "") << "\n";
    }
    for (const SocketView &s : v.sockets) {
        if (!s.node) {
            out << "  " << socket_label(s) << ": not in the fabric ("
                << decode_register_value(s.desc->family, 0, regs::NODE_ID_REGISTER, s.f0x60).text()
                << ")\n";
        }
    }
}

// Prints one of three results of derive_topology: a note alone when no graph was derived, the
// graph with a note when no template fits it, or the graph with the matching template and its
// permutation.
void topology_section(std::ostringstream &out, const FabricView &v) {
    heading(out, "Topology (derived from the final fabric)");
    const TopologyView &t = v.topology;
    if (!t.derived) {
        out << "  " << t.note << "\n";
        return;
    }
    out << "  " << unsigned(t.nodes) << " node" << (t.nodes == 1 ? "" : "s") << ", coherent links:";
    if (t.edges.empty()) {
        out << " none";
    }
    for (const auto &[a, b] : t.edges) {
        out << " " << unsigned(a) << "-" << unsigned(b);
    }
    out << "\n";
    // Tests whether the optional holds a value, not whether the index is nonzero: entry 0 is a
    // valid match. The template name and the permutation are filled together with the index, so
    // they may be used past this point.
    if (!t.list_index) {
        out << "  " << t.note << (t.builtin_list ? " (built-in list)" : " (host list)") << "\n";
        return;
    }
    out << "  matches " << t.template_name << ", entry " << *t.list_index << " of the "
        << (t.builtin_list ? "built-in" : "host") << " list\n";
    out << "  permutation (hardware node -> template node):";
    // The position in perm is the hardware node and the value is the template node, so a perm of
    // 1, 0, 2 prints 0->1 1->0 2->2.
    for (size_t s = 0; s < t.perm.size(); ++s) {
        out << " " << s << "->" << unsigned(t.perm[s]);
    }
    out << "\n";
}

void routing_section(std::ostringstream &out, const FabricView &v) {
    heading(out, "Routing entries (F0x40 + 4*target)");
    // Node 0's total, used as a target number, is one above the last node: with two nodes,
    // numbered 0 and 1, it is target 2. That entry gets its own wording below.
    const uint8_t probe = v.sockets.empty() ? 0 : v.sockets[0].node_count;
    for (const SocketView &s : v.sockets) {
        if (!s.node) {
            continue;
        }
        out << "  " << node_label(s) << ":\n";
        std::string unwritten;
        for (const RouteEntry &r : s.routes) {
            if (!r.written) {
                unwritten += (unwritten.empty() ? "" : ", ") + std::to_string(r.target);
                continue;
            }
            // With eight nodes the total is 8, which is not among the targets 0 to 7, so the
            // second test rules that case out.
            if (r.target == probe && probe < 8) {
                out << "    target " << unsigned(r.target) << ": request "
                    << route_field_text(r.request) << " (" << hex(r.value, 8)
                    << "): one above the last node; discovery wrote it to probe for a further "
                       "node, and it was left pointing at the node itself\n";
                continue;
            }
            // The texts are kept in strings because the padding needs their lengths: 4 characters
            // are followed by 8 spaces, 12 or more by one. The size is compared first, since an
            // unsigned 12 - size would wrap round for a longer text.
            std::string request = route_field_text(r.request);
            std::string response = route_field_text(r.response);
            out << "    target " << unsigned(r.target) << ": request " << request
                << std::string(request.size() < 12 ? 12 - request.size() : 1, ' ') << "response "
                << response << std::string(response.size() < 12 ? 12 - response.size() : 1, ' ')
                << "broadcast " << route_field_text(r.broadcast) << "   (" << hex(r.value, 8) << ")"
                << (r.retuned ? "  [rewritten by the traffic distribution]" : "") << "\n";
        }
        if (!unwritten.empty()) {
            out << "    targets " << unwritten << ": never written (reset: self)\n";
        }
    }
}

void maps_section(std::ostringstream &out, const FabricView &v) {
    heading(out, "Configuration maps (F1xE0 to F1xEC)");
    for (const SocketView &s : v.sockets) {
        if (!s.node) {
            continue;
        }
        out << "  " << node_label(s) << ":";
        bool any = false;
        for (const ConfigMap &m : s.maps) {
            // A map that reads 0 is left out, while a nonzero map without its enable is shown and
            // marked, since the register still holds something.
            if (m.value == 0) {
                continue;
            }
            any = true;
            out << "\n    map " << unsigned(m.index) << ": buses " << hex(m.secondary, 2) << " to "
                << hex(m.subordinate, 2) << " -> node " << unsigned(m.node) << " link "
                << unsigned(m.link) << (m.enabled ? "" : " (not enabled)") << "   ("
                << hex(m.value, 8) << ")";
        }
        // Map lines begin with a newline and do not end with one, so the flag decides between
        // closing the last map line and finishing the node's own line with "none".
        out << (any ? "\n" : " none\n");
    }
}

void chains_section(std::ostringstream &out, const FabricView &v) {
    heading(out, "Chains");
    if (v.chains.empty()) {
        out << "  none described\n";
    }
    for (const ChainView &c : v.chains) {
        const SocketView &s = v.sockets[c.desc->socket];
        // A chain on a socket outside the fabric has no node number and is named by its socket
        // instead. analyze gives such a chain no map either, so it takes the "no configuration
        // map" branch below.
        out << "  chain " << c.index << ": "
            << (c.node ? "node " + std::to_string(*c.node) : socket_label(s)) << " link "
            << unsigned(c.desc->link) << ", ";
        if (c.map) {
            out << "buses " << hex(c.map->secondary, 2) << " (secondary) to "
                << hex(c.map->subordinate, 2) << " (subordinate), configuration map "
                << unsigned(c.map->index) << "\n";
        } else {
            out << "no configuration map\n";
        }
        if (c.devices.empty()) {
            out << "    no device\n";
        }
        for (const DeviceView &d : c.devices) {
            out << "    depth " << d.index << ": " << d.name << ", ID "
                << hex(d.desc->vendor_device_id, 8) << ", unit ID " << unsigned(d.unit_id) << " ("
                << unsigned(d.desc->unit_count) << " unit" << (d.desc->unit_count == 1 ? "" : "s")
                << "), upstream link " << unsigned(d.desc->upstream_link) << ", Master Host "
                << (d.master_host ? "link " + std::to_string(*d.master_host)
                                  : std::string("none (no slave capability)"))
                << (d.reachable ? "" : ", unreachable") << "\n";
        }
        for (const std::string &n : c.check.notes) {
            out << "    note: " << n << "\n";
        }
        for (const std::string &p : c.check.problems) {
            out << "    problem: " << p << "\n";
        }
    }
}

std::string end_settings(const LinkEndView &e) {
    // A device without a slave capability has no link registers to read, so its width and
    // frequency codes mean nothing; leave before asking for them.
    if (!e.readable) {
        return "no slave capability";
    }
    return "in " + width_text(e.width_in_code()) + ", out " + width_text(e.width_out_code()) +
           ", " + frequency_text(e.frequency_code());
}

// Tells three states apart: on, off, and an empty optional, which is reported as a missing
// capability and is not the same as off.
std::string enable_text(const char *name, const std::optional<bool> &on) {
    return std::string(name) + (on ? (*on ? " on" : " off") : " (no capability)");
}

// One end in full: what it was written and what it runs at until the next
// warm reset, and its retry and Gen3 enables.
std::string end_detail(const LinkEndView &e) {
    if (!e.readable) {
        return e.name + ": no slave capability";
    }
    std::string text = e.name + ": " + end_settings(e);
    // The second set of figures appears when at least one of the three codes differs from its
    // reset counterpart. If they agree, one set describes both states.
    if (e.width_in_code() != e.reset_width_in_code() ||
        e.width_out_code() != e.reset_width_out_code() ||
        e.frequency_code() != e.reset_frequency_code()) {
        text += " (until the next warm reset: in " + width_text(e.reset_width_in_code()) +
                ", out " + width_text(e.reset_width_out_code()) + ", " +
                frequency_text(e.reset_frequency_code()) + ")";
    }
    // processor_end fills retry for family 10h and leaves it empty otherwise, so a processor end
    // without a value takes the 0Fh wording. A device end without a value goes to the other
    // branch, where it reads as lacking the capability.
    if (e.processor && !e.retry) {
        text += "; no extended configuration access (family 0Fh): the retry and Gen3 writes";
        if (e.enables_reached.empty()) {
            text += " made none";
        }
        for (size_t i = 0; i < e.enables_reached.size(); ++i) {
            text += (i ? ", " : " reached ") + e.enables_reached[i].text();
        }
    } else {
        text += "; " + enable_text("retry", e.retry) + ", " + enable_text("Gen3", e.gen3);
    }
    return text;
}

void links_section(std::ostringstream &out, const FabricView &v) {
    heading(out, "Links (width per direction, frequency)");
    if (v.links.empty()) {
        out << "  none\n";
    }
    for (const LinkView &l : v.links) {
        out << "  " << (l.coherent ? "coherent " : "chain " + std::to_string(l.chain) + " ")
            << l.a.name << " <-> " << l.b.name << ": ";
        if (!l.a.programmed && !l.b.programmed) {
            out << "not programmed (" << l.a.name << ": " << end_settings(l.a) << ")";
        } else if (!l.a.readable || !l.b.readable) {
            out << l.a.name << ": " << end_settings(l.a) << "; " << l.b.name << ": "
                << end_settings(l.b);
        } else {
            out << width_text(l.a.width_out_code()) << " out, " << width_text(l.b.width_out_code())
                << " back, " << frequency_text(l.a.frequency_code());
            // What one end sends the other receives, so a's output width is compared with b's
            // input width and the reverse. If a sends 16 bits and b receives 8, the headline does
            // not describe both ends, and each is spelled out.
            if (l.a.width_out_code() != l.b.width_in_code() ||
                l.b.width_out_code() != l.a.width_in_code() ||
                l.a.frequency_code() != l.b.frequency_code()) {
                out << "  (the ends differ: " << l.a.name << " " << end_settings(l.a) << "; "
                    << l.b.name << " " << end_settings(l.b) << ")";
            }
        }
        if (!l.note.empty()) {
            out << "  [" << l.note << "]";
        }
        out << "\n";
        for (const LinkEndView *e : {&l.a, &l.b}) {
            out << "    " << end_detail(*e) << "\n";
        }
        // A note from the check replaces the verdict, even if ok() holds. With neither a note nor
        // ok() no verdict is printed, and the problems listed next explain why.
        if (!l.check.note.empty()) {
            out << "    check: " << l.check.note << "\n";
        } else if (l.check.ok()) {
            out << "    check: both ends agree; it comes up at the next warm reset\n";
        }
        for (const std::string &p : l.check.problems) {
            out << "    problem: " << p << "\n";
        }
        if (!l.check.ends.empty()) {
            out << "    ends: " << l.check.ends << "\n";
        }
    }
}

void tuning_section(std::ostringstream &out, const FabricView &v) {
    heading(out, "Tuning and link-enable registers written");
    bool any = false;
    for (const SocketView &s : v.sockets) {
        if (s.tuning.empty()) {
            continue;
        }
        any = true;
        out << "  " << node_label(s) << ":";
        for (const DecodedRegister &r : s.decoded) {
            if (r.section == regs::Section::Tuning) {
                out << "\n    " << r.text();
            }
        }
        out << "\n";
    }
    if (!any) {
        out << "  none\n";
    }
}

void counts_section(std::ostringstream &out, const FabricView &v) {
    heading(out, "Access counts");
    // These come from the machine's own counters, not from the recorded accesses, so they are
    // there even when no accesses were recorded.
    const AccessCounts &c = v.counts;
    out << "  configuration reads " << c.data_reads << ", writes " << c.data_writes
        << ", index writes " << c.index_writes << ", no response " << c.no_response << "\n"
        << "  CPUID " << c.cpuid << ", RDMSR " << c.rdmsr << ", WRMSR " << c.wrmsr
        << ", other port accesses " << c.other_port_accesses << "\n";
}

// The chain and link findings: every problem, and what was left alone.
void chain_link_findings(std::ostringstream &out, const FabricView &v) {
    for (const std::string &m : v.check.maps) {
        out << "  configuration maps: " << m << "\n";
    }
    for (const std::string &r : v.check.registers) {
        out << "  registers: " << r << "\n";
    }
    for (const ChainCheck &c : v.check.chains) {
        for (const std::string &p : c.problems) {
            out << "  chain " << c.chain << ": " << p << "\n";
        }
    }
    for (const LinkCheck &l : v.check.links) {
        if (!l.ok()) {
            out << "  link " << l.name << " would not come up:\n";
            for (const std::string &p : l.problems) {
                out << "    " << p << "\n";
            }
            out << "    ends: " << l.ends << "\n";
        }
    }
}

void check_section(std::ostringstream &out, const FabricView &v) {
    heading(out, "Post-run check of the fabric");
    const auto count = [](const auto &checks) {
        return std::count_if(checks.begin(), checks.end(), [](const auto &c) { return c.ok(); });
    };
    const size_t enumerated =
        static_cast<size_t>(std::count_if(v.check.chains.begin(), v.check.chains.end(),
                                          [](const ChainCheck &c) { return c.enumerated; }));
    const std::string chains_and_links =
        std::to_string(count(v.check.chains)) + " of " + std::to_string(v.check.chains.size()) +
        " chains sound (" + std::to_string(enumerated) + " enumerated), " +
        std::to_string(count(v.check.links)) + " of " + std::to_string(v.check.links.size()) +
        " links able to come up";
    // When the whole check passes, the three lines below name what was verified and the function
    // ends. Otherwise the totals come first and then the findings, where items that passed are
    // skipped.
    if (v.check.ok()) {
        out << "  ok: " << v.check.paths.size() << " node pairs route requests and responses, "
            << v.check.broadcasts.size()
            << " broadcasts reach every node once, no dependency cycle in the routes\n"
            << "  ok: every node holds node 0's configuration maps, " << chains_and_links << "\n"
            << "  ok: every write reached a register the module owns, within its fields; the "
               "node and core totals agree\n";
        return;
    }
    out << "  " << chains_and_links << "\n";
    chain_link_findings(out, v);
    for (const PathCheck &p : v.check.paths) {
        if (!p.problem.empty()) {
            out << "  node " << unsigned(p.from_node) << " -> node " << unsigned(p.to_node) << ": "
                << p.problem << "\n";
        }
    }
    for (const BroadcastCheck &b : v.check.broadcasts) {
        if (!b.ok) {
            out << "  broadcast from node " << unsigned(b.from_node) << ": " << b.problem << "\n";
        }
    }
    for (const DeadlockCheck &d : v.check.deadlocks) {
        if (!d.ok()) {
            out << "  routes can deadlock, channels waiting on each other in a ring: " << d.problem
                << "\n";
        }
    }
}

// Every register written, decoded by its declared row.
void registers_section(std::ostringstream &out, const FabricView &v) {
    heading(out, "Registers written during the run (final values)");
    // Takes in sockets outside the fabric too, unlike the routing and map sections, so that a
    // write to one of them still shows.
    for (const SocketView &s : v.sockets) {
        out << "  " << node_label(s) << ":";
        for (const DecodedRegister &r : s.decoded) {
            out << "\n    " << r.text();
        }
        out << (s.decoded.empty() ? " none\n" : "\n");
    }
    for (const ChainView &c : v.chains) {
        for (const DeviceView &d : c.devices) {
            out << "  chain " << c.index << " " << d.name << ":";
            for (const DecodedRegister &r : d.decoded) {
                out << "\n    " << r.text();
            }
            out << (d.decoded.empty() ? " none\n" : "\n");
        }
    }
}

}  // namespace

std::string text_report(const Scenario &scenario, const Machine &machine, const RunLog &log) {
    // The sections below read this one view, with the log for the events, and do not go back to
    // the machine, so they cannot disagree about the state of the fabric.
    const FabricView v = analyze(scenario, machine, log);
    std::ostringstream out;
    const MachineDesc &d = machine.desc();
    size_t devices = 0;
    for (const ChainDesc &c : d.chains) {
        devices += c.devices.size();
    }
    out << "htfabric-sim: " << scenario.source << "\n"
        << "machine: " << d.sockets.size() << " socket" << (d.sockets.size() == 1 ? "" : "s")
        << ", " << d.links.size() << " coherent link" << (d.links.size() == 1 ? "" : "s") << ", "
        << d.chains.size() << " chain" << (d.chains.size() == 1 ? "" : "s") << " with " << devices
        << " device" << (devices == 1 ? "" : "s") << "; caller "
        << (d.boot_processor ? "is the boot processor" : "is not the boot processor") << "\n"
        << "module: " << module_text(v.build) << "\n"
        << "engine: " << engine_text(log.engine) << "\n";
    // The host module is built into the simulator and has no object to describe, so this line is
    // left for the image engine.
    if (v.build.from != BuildView::From::host_build) {
        out << "object: " << object_text(v.build) << "\n";
    }
    events_section(out, log, scenario.host.notify);
    // After a stop no socket has a node number, so the sections on nodes, routes, maps, chains,
    // links and tuning are left out. The others still follow, and the phases section states that
    // each phase did not run.
    if (v.stop) {
        heading(out, "The run stopped");
        out << "  " << v.stop->text() << ".\n"
            << "  Nothing was programmed. To go on: " << v.stop->go_on << ".\n";
        phases_section(out, v);
        topology_section(out, v);
        counts_section(out, v);
        check_section(out, v);
        registers_section(out, v);
        return out.str();
    }
    phases_section(out, v);
    nodes_section(out, v);
    topology_section(out, v);
    routing_section(out, v);
    maps_section(out, v);
    chains_section(out, v);
    links_section(out, v);
    tuning_section(out, v);
    counts_section(out, v);
    check_section(out, v);
    registers_section(out, v);
    return out.str();
}

}  // namespace sim
