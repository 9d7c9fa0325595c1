// The fabric as a Graphviz graph: sockets, coherent links labelled with their
// widths and frequency, and the chains with their devices; the sockets placed
// in the shape of the matched template, with a legend.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <sstream>
#include <vector>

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
    if (!l.a.programmed && !l.b.programmed) {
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

struct Point {
    double x = 0, y = 0;
};

// Where each node of a built-in template sits, in inches, so that the picture
// has the template's shape: node i of the template at positions[i].
std::optional<std::vector<Point>> template_positions(const std::string &name, uint8_t nodes) {
    const auto grid = [](std::initializer_list<Point> points) {
        return std::optional<std::vector<Point>>(std::vector<Point>(points));
    };
    if (name == "TOPO_LINE_3") {
        return grid({{2.5, 0}, {0, 0}, {5, 0}});  // 1-0-2
    }
    if (name == "TOPO_LINE_4") {
        return grid({{2.5, 0}, {5, 0}, {0, 0}, {7.5, 0}});  // 2-0-1-3
    }
    if (name == "TOPO_STAR_4") {
        return grid({{0, 0}, {5, 0}, {2.5, 1.5}, {2.5, 4}});  // node 2 in the centre
    }
    if (name == "TOPO_TRIANGLE_TAIL_4") {
        return grid({{0, 0}, {2.5, 1.5}, {0, 3}, {5, 1.5}});  // 0-1-2, 3 on 1
    }
    if (name == "TOPO_SQUARE_4" || name == "TOPO_SQUARE_DIAGONAL_4") {
        return grid({{0, 3}, {3, 3}, {0, 0}, {3, 0}});  // ring 0-1-3-2
    }
    if (name == "TOPO_LADDER_8" || name == "TOPO_TWISTED_LADDER_8") {
        std::vector<Point> points;
        for (int i = 0; i < 8; ++i) {  // rails 0-2-4-6 and 1-3-5-7
            points.push_back({(i % 2) * 3.0, 7.5 - (i / 2) * 2.5});
        }
        return points;
    }
    if (name.rfind("TOPO_FULL_", 0) == 0 && nodes >= 1) {
        // A ring, node 0 at the upper left, the others clockwise.
        std::vector<Point> points;
        const double radius = nodes == 1 ? 0 : 1.5 + 0.25 * nodes;
        for (unsigned i = 0; i < nodes; ++i) {
            const double angle =
                (90.0 + 180.0 / nodes - 360.0 * i / nodes) * std::numbers::pi / 180.0;
            points.push_back({radius * std::cos(angle), radius * std::sin(angle)});
        }
        return points;
    }
    return std::nullopt;  // a host template: the layout engine places the nodes
}

std::string pos(const Point &p) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(2);
    out << ", pos=\"" << p.x << "," << p.y << "!\"";
    return out.str();
}

// Sockets in their template's shape, sockets outside the fabric in a row
// below, and each chain's devices in a line pointing away from the middle.
struct Layout {
    bool placed = false;
    std::vector<Point> sockets;
    std::vector<std::vector<Point>> devices;  // per chain
    Point legend;
};

Layout layout(const FabricView &v) {
    Layout out;
    const TopologyView &t = v.topology;
    if (!t.list_index) {
        return out;
    }
    const auto positions = template_positions(t.template_name, t.nodes);
    if (!positions || positions->size() != t.perm.size()) {
        return out;
    }
    out.placed = true;
    Point centre, low{0, 0}, high{0, 0};
    for (const Point &p : *positions) {
        centre.x += p.x / positions->size();
        centre.y += p.y / positions->size();
        low = {std::min(low.x, p.x), std::min(low.y, p.y)};
        high = {std::max(high.x, p.x), std::max(high.y, p.y)};
    }
    double spare_x = low.x;
    for (const SocketView &s : v.sockets) {
        if (s.node && *s.node < t.perm.size()) {
            out.sockets.push_back((*positions)[t.perm[*s.node]]);
        } else {
            out.sockets.push_back({spare_x, low.y - 3.0});
            spare_x += 2.5;
        }
    }
    std::vector<int> chains_at(v.sockets.size(), 0);
    for (const ChainView &c : v.chains) {
        const Point at = out.sockets[c.desc->socket];
        double dx = at.x - centre.x, dy = at.y - centre.y;
        const double length = std::hypot(dx, dy);
        if (length < 0.01) {
            dx = 0, dy = -1;
        } else {
            dx /= length, dy /= length;
        }
        // A second chain on the same socket turns away from the first.
        const double turn = 0.6 * chains_at[c.desc->socket]++;
        const double rx = dx * std::cos(turn) - dy * std::sin(turn);
        const double ry = dx * std::sin(turn) + dy * std::cos(turn);
        std::vector<Point> devices;
        for (size_t d = 0; d < c.devices.size(); ++d) {
            const double step = 1.8 * static_cast<double>(d + 1);
            devices.push_back({at.x + rx * step, at.y + ry * step});
            high = {std::max(high.x, devices.back().x), std::max(high.y, devices.back().y)};
        }
        out.devices.push_back(std::move(devices));
    }
    out.legend = {high.x + 4.5, high.y};
    return out;
}

const char *LEGEND =
    "legend\\l"
    "box: processor socket, its node number (dashed: not in the fabric)\\l"
    "ellipse: I/O device, its unit ID (dashed: does not answer)\\l"
    "bold line: coherent link, its ends (L = link number), width out/back in bits, "
    "frequency\\l"
    "thin line: chain link; at the processor: the chain's bus range\\l";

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
    const Layout place = layout(v);
    if (place.placed) {
        out << "  graph [layout=neato, splines=true];\n";
    }
    out << "  legend [shape=note, fontsize=10, label=\"" << LEGEND
        << (place.placed ? "placed in the shape of " + v.topology.template_name + "\\l" : "")
        << "\"" << (place.placed ? pos(place.legend) : "") << "];\n";
    for (const SocketView &s : v.sockets) {
        std::string label = "socket " + std::to_string(s.index);
        if (!s.desc->name.empty()) {
            label += " " + escape(s.desc->name);
        }
        label += "\\nfamily " + family_name(s.desc->family);
        label += s.node ? "\\nnode " + std::to_string(*s.node) : "\\nnot in the fabric";
        out << "  s" << s.index << " [label=\"" << label << "\""
            << (s.node ? ", penwidth=2" : ", style=\"rounded,dashed\"")
            << (place.placed ? pos(place.sockets[s.index]) : "") << "];\n";
    }
    for (const ChainView &c : v.chains) {
        for (const DeviceView &d : c.devices) {
            out << "  c" << c.index << "d" << d.index << " [shape=ellipse, label=\""
                << escape(d.name) << "\\nunit ID " << std::to_string(d.unit_id) << "\""
                << (d.reachable ? "" : ", style=dashed")
                << (place.placed ? pos(place.devices[c.index][d.index]) : "") << "];\n";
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
