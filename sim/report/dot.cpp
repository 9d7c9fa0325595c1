// The fabric as a Graphviz graph: sockets, coherent links with their widths
// and frequency, the chains with their devices, and a legend.
//
// When the fabric matched a built-in template every node is pinned: the
// sockets in the template's shape, each chain in a line into the free space
// beside its socket, and every text of a link (its settings, the link number
// at each end) in a small node of its own beside the line, at the first place
// where it touches nothing else. Graphviz then only draws the lines, and warns
// should anything still touch. Otherwise Graphviz places everything itself.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

#include "report/report.h"
#include "report/view.h"
#include "run/phases.h"

namespace sim {

using namespace report;

namespace {

using Lines = std::vector<std::string>;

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

// The lines of a label, escaped, each ended by `end` ("\\n" centred, "\\l"
// left-aligned); the last one without it when centred.
std::string label_text(const Lines &lines, const char *end = "\\n") {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        out += escape(lines[i]);
        if (i + 1 < lines.size() || std::strcmp(end, "\\n") != 0) {
            out += end;
        }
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

// What a link's line says beside it: its widths and frequency, or why there
// are none; a note; the chain's bus range on the link at the processor.
Lines link_text(const FabricView &v, const LinkView &l) {
    Lines lines;
    if (!l.a.programmed && !l.b.programmed) {
        lines.push_back("not programmed");
    } else if (l.a.readable && l.b.readable) {
        lines.push_back(short_width(l.a.width_out_code()) + "/" +
                        short_width(l.b.width_out_code()) + " bits, " +
                        short_frequency(l.a.frequency_code()));
    }
    if (!l.note.empty()) {
        lines.push_back(l.note);
    }
    if (!l.check.ok()) {
        lines.push_back("would not come up");
    }
    if (!l.coherent && l.a.processor && v.chains[l.chain].map) {
        const ConfigMap &map = *v.chains[l.chain].map;
        lines.push_back("buses " + hex(map.secondary, 2) + "-" + hex(map.subordinate, 2));
    }
    return lines;
}

Lines socket_text(const SocketView &s) {
    return {"socket " + std::to_string(s.index) + (s.desc->name.empty() ? "" : " " + s.desc->name),
            "family " + family_name(s.desc->family),
            s.node ? "node " + std::to_string(*s.node) : "not in the fabric"};
}

Lines device_text(const DeviceView &d) {
    Lines lines = {d.name, "unit ID " + std::to_string(d.unit_id)};
    if (!d.master_host) {
        lines.push_back("no slave capability");
    }
    return lines;
}

Lines legend_text(const std::string &shape) {
    Lines lines = {
        "legend",
        "box: processor socket and its node number (dashed: not in the fabric)",
        "ellipse: I/O device and its unit ID (dashed: does not answer;",
        "    \"no slave capability\": its link registers cannot be found)",
        "bold line: coherent link; thin line: chain link",
        "beside a line: widths out/back in bits, frequency; at the processor",
        "    end of a chain: the chain's bus range",
        "L0 to L7 at a line's end: the link number at that end",
        "red: the post-run check finds that the link would not come up",
        "    (its ends disagree, or cannot run what was set; the text report",
        "    says why)",
    };
    if (!shape.empty()) {
        lines.push_back("placed in the shape of " + shape);
    }
    return lines;
}

std::string end_text(const LinkEndView &e) { return "L" + std::to_string(e.link); }

// ---- Geometry, in inches ----

struct Point {
    double x = 0, y = 0;
};
Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point operator*(Point a, double k) { return {a.x * k, a.y * k}; }
double length(Point a) { return std::hypot(a.x, a.y); }
Point direction(double degrees) {
    const double r = degrees * std::numbers::pi / 180.0;
    return {std::cos(r), std::sin(r)};
}

struct Size {
    double w = 0, h = 0;
};

struct Box {
    Point c;
    Size s;
    bool round = false;  // an ellipse in the box
};

constexpr double POINT = 1.0 / 72;
constexpr double NODE_FONT = 14, LINK_FONT = 10;
constexpr double GAP = 0.12;  // kept free between any two things of the picture

// Width of a character in ems: the widths of the sans-serif face Graphviz
// draws Helvetica with where Helvetica is missing (DejaVu Sans, wider than
// Helvetica), rounded up. The layout reserves the room of a text by
// these, so that no text outgrows its place.
double em(char c) {
    static constexpr double lower[26] = {0.62, 0.64, 0.56, 0.64, 0.62, 0.36, 0.64, 0.64, 0.28,
                                         0.28, 0.58, 0.28, 0.98, 0.64, 0.62, 0.64, 0.64, 0.42,
                                         0.53, 0.40, 0.64, 0.60, 0.82, 0.60, 0.60, 0.53};
    if (c >= 'a' && c <= 'z') {
        return lower[c - 'a'];
    }
    if (c >= '0' && c <= '9') {
        return 0.64;
    }
    if (c >= 'A' && c <= 'Z') {
        return c == 'I' ? 0.30 : c == 'M' ? 0.87 : c == 'W' ? 0.99 : 0.78;
    }
    if (std::strchr(" .,:;'|!", c)) {
        return 0.34;
    }
    return std::strchr("-/()[]\"", c) ? 0.46 : 0.64;
}

Size text_size(const Lines &lines, double font) {
    Size s;
    for (const std::string &line : lines) {
        double w = 0;
        for (char c : line) {
            w += em(c);
        }
        s.w = std::max(s.w, w * font * POINT);
    }
    s.h = static_cast<double>(lines.size()) * 1.2 * font * POINT;
    return s;
}

enum class Shape { Box, Ellipse, Text };

// The size of a node of that shape around the text, rounded up to the
// hundredth of an inch the picture gives it as its least size. Graphviz's
// margins: 0.11 by 0.055 inches around the text of a box or an ellipse; an
// ellipse encloses that box; the bold outline; at least 0.75 by 0.5.
Size node_size(Shape shape, const Lines &lines, double font) {
    Size s = text_size(lines, font);
    if (shape == Shape::Text) {
        s = {s.w + 0.08, s.h + 0.04};  // margin="0.04,0.02"
    } else {
        s = {s.w + 0.22 + 0.04, s.h + 0.11 + 0.04};
        if (shape == Shape::Ellipse) {
            s = {s.w * std::numbers::sqrt2, s.h * std::numbers::sqrt2};
        }
        s = {std::max(s.w, 0.75), std::max(s.h, 0.5)};
    }
    return {std::ceil(s.w * 100) / 100, std::ceil(s.h * 100) / 100};
}

// How far from a box's centre its outline lies in direction u (a unit vector).
double reach(const Size &s, Point u, bool round = false) {
    if (round) {
        return 1 / std::hypot(u.x / (s.w / 2), u.y / (s.h / 2));
    }
    const double inf = std::numeric_limits<double>::infinity();
    const double rx = std::abs(u.x) > 1e-9 ? s.w / 2 / std::abs(u.x) : inf;
    const double ry = std::abs(u.y) > 1e-9 ? s.h / 2 / std::abs(u.y) : inf;
    return std::min(rx, ry);
}

// A box's extent measured along direction u.
double extent(const Size &s, Point u) { return std::abs(u.x) * s.w + std::abs(u.y) * s.h; }

bool overlap(const Box &a, const Box &b) {
    return std::abs(a.c.x - b.c.x) < (a.s.w + b.s.w) / 2 + GAP &&
           std::abs(a.c.y - b.c.y) < (a.s.h + b.s.h) / 2 + GAP;
}

// Whether segment p-q passes within `gap` of the box (clipped against the
// box grown by `gap` on every side).
bool crosses(const Box &b, Point p, Point q, double gap) {
    double t0 = 0, t1 = 1;
    const Point d = q - p;
    const double lo[2] = {b.c.x - b.s.w / 2 - gap, b.c.y - b.s.h / 2 - gap};
    const double hi[2] = {b.c.x + b.s.w / 2 + gap, b.c.y + b.s.h / 2 + gap};
    const double from[2] = {p.x, p.y}, delta[2] = {d.x, d.y};
    for (int axis = 0; axis < 2; ++axis) {
        if (std::abs(delta[axis]) < 1e-12) {
            if (from[axis] < lo[axis] || from[axis] > hi[axis]) {
                return false;
            }
            continue;
        }
        double a = (lo[axis] - from[axis]) / delta[axis];
        double z = (hi[axis] - from[axis]) / delta[axis];
        if (a > z) {
            std::swap(a, z);
        }
        t0 = std::max(t0, a);
        t1 = std::min(t1, z);
        if (t0 > t1) {
            return false;
        }
    }
    return true;
}

double cross(Point a, Point b) { return a.x * b.y - a.y * b.x; }

// Whether two segments cross (touching at an end point does not count).
bool crosses(Point p1, Point p2, Point q1, Point q2) {
    const double d1 = cross(p2 - p1, q1 - p1), d2 = cross(p2 - p1, q2 - p1);
    const double d3 = cross(q2 - q1, p1 - q1), d4 = cross(q2 - q1, p2 - q1);
    return ((d1 > 1e-9 && d2 < -1e-9) || (d1 < -1e-9 && d2 > 1e-9)) &&
           ((d3 > 1e-9 && d4 < -1e-9) || (d3 < -1e-9 && d4 > 1e-9));
}

// A line of the picture, from the centre of one node to the centre of another
// (boxes `from` and `to` of the scene), as Graphviz draws it.
struct Line {
    size_t from = 0, to = 0;
    Point p, q;
};

// Everything placed so far, and what a new piece would touch.
class Scene {
  public:
    size_t add(const Box &b) {
        boxes_.push_back(b);
        return boxes_.size() - 1;
    }
    void add(const Line &l) { lines_.push_back(l); }
    const Box &box(size_t i) const { return boxes_[i]; }
    const std::vector<Box> &boxes() const { return boxes_; }
    const std::vector<Line> &lines() const { return lines_; }

    // The boxes and lines a new node would touch. A link's text is not held
    // against its own line (it is placed beside it), and may be asked to
    // keep further from other lines, so that it is read as its own line's.
    int clashes(const Box &b, std::optional<size_t> own_line = std::nullopt,
                double line_gap = GAP) const {
        int n = 0;
        for (const Box &other : boxes_) {
            n += overlap(b, other);
        }
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (i != own_line) {
                n += crosses(b, lines_[i].p, lines_[i].q, twin(i, own_line) ? GAP : line_gap);
            }
        }
        return n;
    }
    // The boxes a new line would pass by, its own ends apart, and the lines
    // it would cross.
    int clashes(const Line &l) const {
        int n = 0;
        for (size_t i = 0; i < boxes_.size(); ++i) {
            n += i != l.from && i != l.to && crosses(boxes_[i], l.p, l.q, GAP);
        }
        for (const Line &other : lines_) {
            n += crosses(l.p, l.q, other.p, other.q);
        }
        return n;
    }

  private:
    // Whether line i joins the same two boxes as line `own`.
    bool twin(size_t i, std::optional<size_t> own) const {
        if (!own) {
            return false;
        }
        const Line &a = lines_[i], &b = lines_[*own];
        return (a.from == b.from && a.to == b.to) || (a.from == b.to && a.to == b.from);
    }

    std::vector<Box> boxes_;
    std::vector<Line> lines_;
};

// Of the candidate places, in order of preference, the first that touches
// nothing, else the one that touches least.
Box first_free(const Scene &scene, const std::vector<Box> &candidates, size_t own_line,
               double line_gap, int &clashes) {
    Box best = candidates.front();
    int fewest = std::numeric_limits<int>::max();
    for (const Box &b : candidates) {
        const int n = scene.clashes(b, own_line, line_gap);
        if (n < fewest) {
            best = b, fewest = n;
        }
        if (n == 0) {
            break;
        }
    }
    clashes += fewest;
    return best;
}

// Where each node of a built-in template sits, in inches, so that the picture
// has the template's shape: node i of the template at positions[i]. The
// layout stretches the shape where the texts need more room.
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
            points.push_back(direction(90.0 + 180.0 / nodes - 360.0 * i / nodes) * radius);
        }
        return points;
    }
    return std::nullopt;  // a host template: the layout engine places the nodes
}

// Where a link's texts go: its settings beside the line (none when it has
// nothing to say) and the link number at each end.
struct LinkPlace {
    std::optional<Box> settings;
    Box end_a, end_b;
};

struct Layout {
    bool placed = false;
    std::vector<Box> sockets;
    std::vector<std::vector<Box>> devices;  // per chain
    std::vector<LinkPlace> links;           // per link of the view
    Box legend;
};

struct LinkTexts {
    Size settings;  // 0 by 0: nothing to say
    Size end_a, end_b;
};

// The coherent links between two sockets.
size_t links_between(const FabricView &v, size_t a, size_t b) {
    return static_cast<size_t>(
        std::count_if(v.links.begin(), v.links.end(), [&](const LinkView &l) {
            return l.coherent &&
                   ((l.a.socket == a && l.b.socket == b) || (l.a.socket == b && l.b.socket == a));
        }));
}

LinkTexts link_texts(const FabricView &v, const LinkView &l) {
    const Lines text = link_text(v, l);
    return {text.empty() ? Size{} : node_size(Shape::Text, text, LINK_FONT),
            node_size(Shape::Text, {end_text(l.a)}, LINK_FONT),
            node_size(Shape::Text, {end_text(l.b)}, LINK_FONT)};
}

// The room a link's end keeps free beside the node for its link number.
double end_room(const Size &end, Point u) { return extent(end, u) + 2 * GAP; }

// Adds the line between scene boxes a and b; returns its index.
size_t add_line(Scene &scene, size_t a, size_t b, int &clashes) {
    const Line line{a, b, scene.box(a).c, scene.box(b).c};
    clashes += scene.clashes(line);
    scene.add(line);
    return scene.lines().size() - 1;
}

// Places the texts of line `own` on one side of it, `side` (+1 left, -1
// right, looking from its first box to its second), each where it fits: each
// link number just outside its node, the settings at the middle, or nearer
// either end where the middle is taken (another link's text, a crossing
// line). Unless `strict`, a text that finds no place there may go to the
// other side. `bowed`: the link has a twin between the same nodes, which
// Graphviz draws bowed apart.
LinkPlace place_texts_beside(Scene &scene, size_t own, const LinkTexts &texts, bool bowed,
                             double side, bool strict, int &clashes) {
    const Box A = scene.box(scene.lines()[own].from), B = scene.box(scene.lines()[own].to);
    const double len = std::max(length(B.c - A.c), 1e-6);
    const Point u = (B.c - A.c) * (1 / len), n = {-u.y, u.x};
    const double bow = bowed ? 0.15 : 0;
    const auto beside = [&](const Size &s, double along, double on) {
        return Box{A.c + u * along + n * (on * (extent(s, n) / 2 + GAP + bow)), s};
    };
    LinkPlace place;
    const std::vector<double> sides =
        strict ? std::vector<double>{side} : std::vector<double>{side, -side};
    const auto end = [&](const Size &s, double from_a, double sign) {
        std::vector<Box> candidates;
        for (double on : sides) {
            for (double further : {0.0, 0.1, 0.2, 0.3, 0.45, 0.6}) {
                const double along = GAP + extent(s, u) / 2 + further;
                candidates.push_back(beside(s, from_a + sign * along, on));
            }
        }
        const Box box = first_free(scene, candidates, own, GAP, clashes);
        scene.add(box);
        return box;
    };
    const double reach_a = reach(A.s, u, A.round), reach_b = reach(B.s, u, B.round);
    place.end_a = end(texts.end_a, reach_a, 1);
    place.end_b = end(texts.end_b, len - reach_b, -1);
    if (texts.settings.w > 0) {
        const double e = extent(texts.settings, u);
        const double start = reach_a + end_room(texts.end_a, u);
        const double stop = len - reach_b - end_room(texts.end_b, u);
        const double span = std::max(stop - start - e, 0.0);
        std::vector<Box> candidates;
        for (double on : sides) {
            for (double t : {0.5, 0.35, 0.65, 0.2, 0.8, 0.0, 1.0}) {
                candidates.push_back(beside(texts.settings, start + e / 2 + t * span, on));
            }
        }
        place.settings = first_free(scene, candidates, own, 4 * GAP, clashes);
        scene.add(*place.settings);
    }
    return place;
}

// The texts of line `own` all on its left, else all on its right, else
// each where it touches least.
LinkPlace place_texts(Scene &scene, size_t own, const LinkTexts &texts, bool bowed, int &clashes) {
    std::optional<Scene> best_scene;
    LinkPlace best;
    int fewest = std::numeric_limits<int>::max();
    for (const auto &[side, strict] : {std::pair{1.0, true}, {-1.0, true}, {1.0, false}}) {
        Scene trial = scene;
        int n = 0;
        const LinkPlace place = place_texts_beside(trial, own, texts, bowed, side, strict, n);
        if (n < fewest) {
            fewest = n, best = place, best_scene = std::move(trial);
        }
        if (n == 0) {
            break;
        }
    }
    scene = std::move(*best_scene);
    clashes += fewest;
    return best;
}

// The directions in degrees of the lines leaving scene box `from`.
std::vector<double> line_angles(const Scene &scene, size_t from) {
    std::vector<double> angles;
    for (const Line &l : scene.lines()) {
        const Point d = l.from == from ? l.q - l.p : l.p - l.q;
        if ((l.from == from || l.to == from) && length(d) > 1e-6) {
            angles.push_back(std::atan2(d.y, d.x) * 180 / std::numbers::pi);
        }
    }
    std::sort(angles.begin(), angles.end());
    return angles;
}

// The direction that lies furthest from the lines at these angles: the
// middle of the widest gap between them; straight down when there are none.
double free_direction(const std::vector<double> &angles) {
    double widest = -1, middle = -90;
    for (size_t i = 0; i < angles.size(); ++i) {
        const double next = i + 1 < angles.size() ? angles[i + 1] : angles[0] + 360;
        if (next - angles[i] > widest + 1e-6) {
            widest = next - angles[i];
            middle = angles[i] + widest / 2;
        }
    }
    return middle;
}

// How far in degrees a direction lies from the nearest of those lines.
double nearest_line(const std::vector<double> &angles, double angle) {
    double nearest = 180;
    for (double a : angles) {
        const double d = std::fmod(std::abs(angle - a), 360.0);
        nearest = std::min(nearest, std::min(d, 360 - d));
    }
    return nearest;
}

struct ChainPlace {
    int clashes = 0;    // what the chain touches
    double length = 0;  // from the socket to the last device
};

// Lays a chain out in a straight line from its socket in direction u: each
// device as far from the one before as the link's texts need.
ChainPlace place_chain(Scene &scene, const FabricView &v, const ChainView &c, size_t socket_box,
                       Point u, std::vector<Box> &devices, std::vector<LinkPlace> &links,
                       const std::vector<size_t> &link_of_device) {
    ChainPlace place;
    int &clashes = place.clashes;
    size_t previous = socket_box;
    for (const DeviceView &d : c.devices) {
        const LinkView &l = v.links[link_of_device[d.index]];
        const LinkTexts texts = link_texts(v, l);
        const Size size = node_size(Shape::Ellipse, device_text(d), NODE_FONT);
        const Box &from = scene.box(previous);
        const double distance = reach(from.s, u, from.round) + end_room(texts.end_a, u) +
                                extent(texts.settings, u) + end_room(texts.end_b, u) +
                                reach(size, u, true) + 2 * GAP;
        const Box device{from.c + u * distance, size, true};
        place.length += distance;
        clashes += scene.clashes(device);
        const size_t id = scene.add(device);
        devices.push_back(device);
        const size_t line = add_line(scene, previous, id, clashes);
        links[link_of_device[d.index]] = place_texts(scene, line, texts, false, clashes);
        previous = id;
    }
    return place;
}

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
    std::vector<std::optional<Point>> at(v.sockets.size());  // the template's place
    std::vector<Size> sizes;
    for (const SocketView &s : v.sockets) {
        if (s.node && *s.node < t.perm.size()) {
            at[s.index] = (*positions)[t.perm[*s.node]];
        }
        sizes.push_back(node_size(Shape::Box, socket_text(s), NODE_FONT));
    }

    // Stretch the shape until every coherent link has room for its texts
    // between its two boxes, and no two boxes come near each other.
    double scale = 1, widest = 0;
    for (size_t i = 0; i < v.sockets.size(); ++i) {
        widest = std::max(widest, sizes[i].w);
        for (size_t j = 0; j < i; ++j) {
            if (!at[i] || !at[j]) {
                continue;
            }
            const Point d = *at[i] - *at[j];
            double need = std::numeric_limits<double>::infinity();
            if (std::abs(d.x) > 1e-6) {
                need = ((sizes[i].w + sizes[j].w) / 2 + 4 * GAP) / std::abs(d.x);
            }
            if (std::abs(d.y) > 1e-6) {
                need = std::min(need, ((sizes[i].h + sizes[j].h) / 2 + 4 * GAP) / std::abs(d.y));
            }
            scale = std::max(scale, need);
        }
    }
    for (const LinkView &l : v.links) {
        if (!l.coherent || !at[l.a.socket] || !at[l.b.socket]) {
            continue;
        }
        const Point d = *at[l.b.socket] - *at[l.a.socket];
        if (length(d) < 1e-6) {
            continue;
        }
        const Point u = d * (1 / length(d));
        const size_t twins = links_between(v, l.a.socket, l.b.socket);
        const LinkTexts texts = link_texts(v, l);
        const double need = reach(sizes[l.a.socket], u) + reach(sizes[l.b.socket], u) +
                            end_room(texts.end_a, u) + end_room(texts.end_b, u) +
                            extent(texts.settings, u) * static_cast<double>((twins + 1) / 2) +
                            2 * GAP;
        scale = std::max(scale, need / length(d));
    }

    // Where the texts of the coherent links find no free place, stretch
    // further.
    Scene scene;
    std::vector<std::vector<size_t>> chain_links(v.chains.size());
    for (int attempt = 0; attempt < 8; ++attempt, scale *= 1.15) {
        scene = Scene();
        out.sockets.clear();
        out.links.assign(v.links.size(), LinkPlace());
        double low_x = 0, low_y = 0;
        for (const auto &p : at) {
            if (p) {
                low_x = std::min(low_x, p->x * scale), low_y = std::min(low_y, p->y * scale);
            }
        }
        double spare_x = low_x;  // sockets outside the fabric: a row below
        for (size_t i = 0; i < v.sockets.size(); ++i) {
            Point p;
            if (at[i]) {
                p = *at[i] * scale;
            } else {
                p = {spare_x + sizes[i].w / 2, low_y - 2.5 * scale};
                spare_x += sizes[i].w + 6 * GAP;
            }
            out.sockets.push_back({p, sizes[i]});
            scene.add(out.sockets.back());  // box i of the scene is socket i
        }
        // Every line first, so that no text is put where a line comes later.
        int clashes = 0;
        std::vector<size_t> lines(v.links.size());
        for (size_t i = 0; i < v.links.size(); ++i) {
            if (v.links[i].coherent) {
                lines[i] = add_line(scene, v.links[i].a.socket, v.links[i].b.socket, clashes);
            }
        }
        clashes = 0;  // lines of the template that cross are the template's
        for (size_t i = 0; i < v.links.size(); ++i) {
            const LinkView &l = v.links[i];
            if (l.coherent) {
                out.links[i] = place_texts(scene, lines[i], link_texts(v, l),
                                           links_between(v, l.a.socket, l.b.socket) > 1, clashes);
            }
        }
        if (clashes == 0) {
            break;
        }
    }
    for (size_t i = 0; i < v.links.size(); ++i) {
        if (!v.links[i].coherent) {
            chain_links[v.links[i].chain].push_back(i);
        }
    }

    // Each chain into the free space beside its socket: of the directions
    // (every 15 degrees, and the middle of the free space) where it touches
    // nothing, those well away from the socket's lines (60 degrees or
    // more), and of these the one where it is shortest (its texts take less
    // room beside a line that runs along their height), a turn away from
    // the middle of the free space counting as that much longer.
    for (const ChainView &c : v.chains) {
        const size_t socket = c.desc->socket;
        const std::vector<double> angles = line_angles(scene, socket);
        const double preferred = free_direction(angles);
        std::tuple<int, bool, double> fewest{std::numeric_limits<int>::max(), true, 0};
        Scene best;
        std::vector<Box> best_devices;
        std::vector<LinkPlace> best_links;
        std::vector<double> candidates = {preferred};
        for (int angle = 0; angle < 360; angle += 15) {
            candidates.push_back(angle);
        }
        for (double angle : candidates) {
            Scene trial = scene;
            std::vector<Box> devices;
            std::vector<LinkPlace> links = out.links;
            const ChainPlace p = place_chain(trial, v, c, socket, direction(angle), devices, links,
                                             chain_links[c.index]);
            const std::tuple<int, bool, double> cost{
                p.clashes, nearest_line(angles, angle) < 60,
                p.length + 0.02 * nearest_line({preferred}, angle)};
            if (cost < fewest) {
                fewest = cost, best = std::move(trial), best_devices = std::move(devices),
                best_links = std::move(links);
            }
        }
        scene = std::move(best);
        out.devices.push_back(std::move(best_devices));
        out.links = std::move(best_links);
    }

    // The legend to the right of everything, at the top.
    double right = -std::numeric_limits<double>::infinity(), top = right;
    for (const Box &b : scene.boxes()) {
        right = std::max(right, b.c.x + b.s.w / 2);
        top = std::max(top, b.c.y + b.s.h / 2);
    }
    const Size legend = node_size(Shape::Box, legend_text(t.template_name), LINK_FONT);
    out.legend = {{right + 6 * GAP + legend.w / 2, top - legend.h / 2}, legend};
    return out;
}

// A pinned node's place and least size.
std::string pinned(const Box &b) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(2);
    out << ", width=" << b.s.w << ", height=" << b.s.h << ", pos=\"" << b.c.x << "," << b.c.y
        << "!\"";
    return out.str();
}

std::string node_name(const ChainView &c, size_t device) {
    return "c" + std::to_string(c.index) + "d" + std::to_string(device);
}

std::string end_name(const FabricView &v, const LinkEndView &e) {
    return e.processor ? "s" + std::to_string(e.socket) : node_name(v.chains[e.chain], e.device);
}

}  // namespace

std::string dot_report(const Scenario &scenario, const Machine &machine, const RunLog &log) {
    const FabricView v = analyze(scenario, machine, log);
    const Layout place = layout(v);
    const auto at = [&](const Box &b) { return place.placed ? pinned(b) : std::string(); };
    std::ostringstream out;
    out << "// htfabric-sim: " << scenario.source << "\n"
        << "graph fabric {\n"
        << "  graph [fontname=\"Helvetica\", label=\"" << escape(scenario.source)
        << (v.stop ? "\\nthe module stopped at " + escape(v.stop->at) + ": nothing programmed"
            : v.check.ok() ? std::string()
                           : std::string("\\npost-run check: problems"))
        << "\"];\n"
        << "  node [fontname=\"Helvetica\", shape=box, style=rounded];\n"
        << "  edge [fontname=\"Helvetica\", fontsize=10];\n";
    if (place.placed) {
        out << "  graph [layout=neato, splines=true];\n";
    }
    out << "  legend [shape=note, fontsize=10, label=\""
        << label_text(legend_text(place.placed ? v.topology.template_name : ""), "\\l") << "\""
        << at(place.legend) << "];\n";
    for (const SocketView &s : v.sockets) {
        out << "  s" << s.index << " [label=\"" << label_text(socket_text(s)) << "\""
            << (s.node ? ", penwidth=2" : ", style=\"rounded,dashed\"")
            << (place.placed ? at(place.sockets[s.index]) : "") << "];\n";
    }
    for (const ChainView &c : v.chains) {
        for (const DeviceView &d : c.devices) {
            out << "  " << node_name(c, d.index) << " [shape=ellipse, label=\""
                << label_text(device_text(d)) << "\"" << (d.reachable ? "" : ", style=dashed")
                << (place.placed ? at(place.devices[c.index][d.index]) : "") << "];\n";
        }
    }
    for (size_t i = 0; i < v.links.size(); ++i) {
        const LinkView &l = v.links[i];
        const Lines text = link_text(v, l);
        const char *red = l.check.ok() ? "" : ", color=red, fontcolor=red";
        out << "  " << end_name(v, l.a) << " -- " << end_name(v, l.b) << " ["
            << (l.coherent ? "penwidth=2" : "penwidth=1") << red;
        if (!place.placed) {
            // Graphviz places the texts: the settings at the middle, the
            // link numbers at the ends.
            out << ", label=\"" << label_text(text) << "\", taillabel=\"" << end_text(l.a)
                << "\", headlabel=\"" << end_text(l.b) << "\"];\n";
            continue;
        }
        out << "];\n";
        const LinkPlace &p = place.links[i];
        const auto text_node = [&](const std::string &name, const Lines &lines, const Box &b) {
            out << "  " << name << " [shape=plaintext, fontsize=10, margin=\"0.04,0.02\", label=\""
                << label_text(lines) << "\"" << red << pinned(b) << "];\n";
        };
        const std::string name = "l" + std::to_string(i);
        if (p.settings) {
            text_node(name, text, *p.settings);
        }
        text_node(name + "a", {end_text(l.a)}, p.end_a);
        text_node(name + "b", {end_text(l.b)}, p.end_b);
    }
    out << "}\n";
    return out.str();
}

}  // namespace sim
