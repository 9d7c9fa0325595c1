// The fabric as a Graphviz graph: sockets, coherent links labelled with their
// widths and frequency, and the chains with their devices.
#include <sstream>

#include "report/report.h"
#include "report/view.h"
#include "run/phases.h"

namespace sim {

using namespace report;

namespace {

std::string escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string short_width(uint8_t code) {
    const auto bits = width_bits(code);
    return bits ? std::to_string(*bits) : "c" + std::to_string(code);
}

std::string short_frequency(uint8_t code) {
    const auto mhz = frequency_mhz(code);
    return mhz ? std::to_string(*mhz) + " MHz" : "vendor";
}

std::string link_label(const LinkView &l, const std::string &ends) {
    std::string label = ends;
    if (!phase_built(Phase::Links)) {
        label += "\\nlink phase not built yet";
    } else if (!l.a.programmed && !l.b.programmed) {
        label += "\\nnot programmed";
    } else if (l.a.readable && l.b.readable) {
        label += "\\n" + short_width(l.a.width_out_code()) + "/" +
                 short_width(l.b.width_out_code()) + " bits, " +
                 short_frequency(l.a.frequency_code());
    }
    if (!l.note.empty()) {
        label += "\\n" + l.note;
    }
    if (!l.check.ok()) {
        label += "\\nwould not come up";
    }
    return label;
}

// The link numbers at each end, and a link that would not come up in red.
std::string link_attributes(const LinkView &l) {
    std::string attributes = ", taillabel=\"L" + std::to_string(l.a.link) + "\", headlabel=\"L" +
                             std::to_string(l.b.link) + "\"";
    if (!l.check.ok()) {
        attributes += ", color=red, fontcolor=red";
    }
    return attributes;
}

}  // namespace

std::string dot_report(const Scenario &scenario, const Machine &machine, const RunLog &log) {
    const FabricView v = analyze(scenario, machine, log);
    std::ostringstream out;
    out << "// htfabric-sim: " << scenario.source << "\n"
        << "graph fabric {\n"
        << "  graph [fontname=\"Helvetica\", label=\"" << escape(scenario.source)
        << (v.check.ok() ? "" : "\\npost-run check: problems") << "\"];\n"
        << "  node [fontname=\"Helvetica\", shape=box, style=rounded];\n"
        << "  edge [fontname=\"Helvetica\", fontsize=10];\n";
    for (const SocketView &s : v.sockets) {
        std::string label = "socket " + std::to_string(s.index);
        if (!s.desc->name.empty()) {
            label += " " + escape(s.desc->name);
        }
        label += "\\nfamily " + family_name(s.desc->family);
        label += s.node ? "\\nnode " + std::to_string(*s.node) : "\\nnot in the fabric";
        out << "  s" << s.index << " [label=\"" << label << "\""
            << (s.node ? ", penwidth=2" : ", style=\"rounded,dashed\"") << "];\n";
    }
    for (const ChainView &c : v.chains) {
        for (const DeviceView &d : c.devices) {
            out << "  c" << c.index << "d" << d.index << " [shape=ellipse, label=\""
                << escape(d.name)
                << (phase_built(Phase::Chains) ? "\\nunit ID " + std::to_string(d.unit_id) : "")
                << "\"" << (d.reachable ? "" : ", style=dashed") << "];\n";
        }
    }
    for (const LinkView &l : v.links) {
        if (l.coherent) {
            out << "  s" << l.a.socket << " -- s" << l.b.socket << " [label=\""
                << link_label(l, "L" + std::to_string(l.a.link) + " - L" + std::to_string(l.b.link))
                << "\", penwidth=2" << link_attributes(l) << "];\n";
            continue;
        }
        const ChainView &c = v.chains[l.chain];
        const std::string from =
            l.a.processor ? "s" + std::to_string(l.a.socket)
                          : "c" + std::to_string(c.index) + "d" + std::to_string(l.a.device);
        const std::string bus = l.a.processor && c.map ? "\\nbuses " + hex(c.map->secondary, 2) +
                                                             "-" + hex(c.map->subordinate, 2)
                                                       : "";
        out << "  " << from << " -- c" << c.index << "d" << l.b.device << " [label=\""
            << link_label(l, "L" + std::to_string(l.a.link) + " - L" + std::to_string(l.b.link))
            << bus << "\"" << link_attributes(l) << "];\n";
    }
    out << "}\n";
    return out.str();
}

}  // namespace sim
