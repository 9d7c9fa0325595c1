/*
 * Turns small undirected graphs into machine descriptions that a topology test can run. Graphs are
 * read from graph6 files, matched against the built-in templates by canonical form, and given a
 * list of wirings that fixes the boot node, the link numbering and the seed. wire() turns a graph
 * and one wiring into sockets and links, and needs a wiring that fits() accepts. Choices come from
 * seeds and list positions, so a run can be repeated, and sweep_sample() drives the whole path for
 * sizes one to eight.
 */
#include "sweep_machines.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <random>
#include <sstream>

#include "board/host.h"
#include "test_support.h"

namespace test::sweep {

// ---- Graphs ------------------------------------------------------------------

void Graph::link(unsigned a, unsigned b) {
    // Both directions are set together, because degree(), edges() and connected() each read one
    // node's row and rely on the rows being symmetric.
    adj[a] = static_cast<uint8_t>(adj[a] | 1u << b);
    adj[b] = static_cast<uint8_t>(adj[b] | 1u << a);
}

int Graph::degree(unsigned v) const { return std::popcount(adj[v]); }

int Graph::max_degree() const {
    int d = 0;
    for (unsigned v = 0; v < n; ++v) d = std::max(d, degree(v));
    return d;
}

std::vector<std::pair<uint8_t, uint8_t>> Graph::edges() const {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    // Taking only b above a lists each edge once. wire() hands out link numbers in this order, so
    // changing it changes the machine that a wiring stands for.
    for (uint8_t a = 0; a < n; ++a)
        for (uint8_t b = static_cast<uint8_t>(a + 1); b < n; ++b)
            if (linked(a, b)) out.emplace_back(a, b);
    return out;
}

bool Graph::connected() const {
    // Breadth-first search from node 0 with node sets held as bit masks. Each round gathers the
    // neighbours of the frontier and keeps only the new ones, so the loop ends when a round adds
    // nothing. For the path 0-1-2, seen grows 001, 011, 111, which equals (1 << 3) - 1. A graph of
    // no nodes gives false, since seen starts with bit 0 set.
    unsigned seen = 1, frontier = 1;
    while (frontier) {
        unsigned next = 0;
        for (unsigned v = 0; v < n; ++v)
            if ((frontier >> v) & 1) next |= adj[v];
        frontier = next & ~seen;
        seen |= next;
    }
    return seen == (1u << n) - 1;
}

std::vector<uint8_t> identity(uint8_t n) {
    std::vector<uint8_t> p(n);
    std::iota(p.begin(), p.end(), uint8_t{0});
    return p;
}

// Both conversions fill the structs by position, node count first and adjacency rows second, so
// reordering the fields of either struct would break them.
SmallGraph small(const Graph &g) { return {g.n, g.adj}; }
Graph from_small(const SmallGraph &g) { return {g.n, g.rows}; }

unsigned link_count_of(sim::Family family) { return family == sim::Family::F10h ? 8 : 3; }

std::vector<Graph> geng_graphs(uint8_t n, unsigned degree) {
    // The size and degree limit select the file: six nodes on family 0Fh read
    // connected-6-degree-3.g6.
    const std::string path = std::string(HTFABRIC_SWEEP_GRAPHS) + "/connected-" +
                             std::to_string(n) + "-degree-" + std::to_string(degree) + ".g6";
    std::vector<Graph> out;
    for (const SmallGraph &g : read_graph6_file(path)) out.push_back(from_small(g));
    return out;
}

// ---- Templates ---------------------------------------------------------------

const TopologyGraph *builtin(size_t index) {
    // The index is not checked here; callers must keep it below BUILTIN_TOPOLOGY_COUNT.
    const TopologyGraph *const *list = nullptr;
    htfabric::builtin_topology_list(&list);
    return list[index];
}

Graph template_graph(const TopologyGraph *t) {
    Graph g;
    g.n = htfabric::graph_node_count(t);
    for (uint8_t i = 0; i < g.n; ++i)
        for (uint8_t j = 0; j < g.n; ++j)
            if (htfabric::graph_is_adjacent(t, i, j)) g.link(i, j);
    return g;
}

namespace {

// The built-in templates' canonical forms, in list order.
const std::vector<CanonicalForm> &builtin_forms() {
    // Built on the first call and kept, so matching many graphs does not canonicalise the
    // templates again. A position in this vector is the template's index in the built-in list.
    static const std::vector<CanonicalForm> forms = [] {
        std::vector<CanonicalForm> out;
        for (size_t i = 0; i < htfabric::BUILTIN_TOPOLOGY_COUNT; ++i)
            out.push_back(canonical_form(small(template_graph(builtin(i)))));
        return out;
    }();
    return forms;
}

}  // namespace

int canonical_builtin(const Graph &g) {
    const CanonicalForm form = canonical_form(small(g));
    const auto &forms = builtin_forms();
    // Isomorphic graphs have equal canonical forms, so the node labelling of g does not matter. If
    // two templates share a shape, the lower index wins.
    const auto at = std::find(forms.begin(), forms.end(), form);
    return at == forms.end() ? -1 : static_cast<int>(at - forms.begin());
}

std::string template_name(int index) {
    // at() throws for an index past the end of the name list; any negative index reads as "none".
    return index < 0 ? "none" : sim::builtin_topology_names().at(static_cast<size_t>(index));
}

std::string family_name(sim::Family family) { return family == sim::Family::F10h ? "10h" : "0Fh"; }

// ---- Wiring a graph onto sockets ---------------------------------------------

namespace {

const char *numbering_name(Numbering n) {
    switch (n) {
        case Numbering::Ascending:
            return "ascending";
        case Numbering::Descending:
            return "descending";
        case Numbering::Shuffled:
            return "shuffled";
        case Numbering::Doubled:
            return "doubled";
        case Numbering::Sublinks:
            return "sublinks";
    }
    return "?";
}

}  // namespace

bool fits(const Graph &g, sim::Family family, Numbering numbering) {
    if (numbering == Numbering::Sublinks && family != sim::Family::F10h) return false;
    const bool two = numbering == Numbering::Doubled || numbering == Numbering::Sublinks;
    // The busiest node decides, and a doubled edge costs it two links. On family 0Fh a node with
    // two neighbours would need 2 * 2 = 4 of its 3 links, so doubling is refused; on 10h four
    // neighbours need exactly 8 and fit.
    return g.max_degree() * (two ? 2 : 1) <= static_cast<int>(link_count_of(family));
}

sim::MachineDesc wire(const Graph &g, sim::Family family, const Wiring &w) {
    std::vector<uint8_t> socket_of(g.n);
    std::vector<uint8_t> order = identity(g.n);
    // Seed parity picks the socket order, then the boot node is moved to the front. With four
    // nodes, boot 2 and an odd seed, the order 3 2 1 0 becomes 2 3 1 0, so graph node 2 is socket
    // 0 and node 0 is socket 3. The boot node must be below g.n, or the erase has no element to
    // remove.
    if (w.seed % 2) std::reverse(order.begin(), order.end());
    order.erase(std::find(order.begin(), order.end(), w.boot));
    order.insert(order.begin(), w.boot);
    for (uint8_t s = 0; s < g.n; ++s) socket_of[order[s]] = s;

    // One generator serves all the nodes in turn, so a node's shuffle depends on the seed and on
    // the nodes shuffled before it.
    std::mt19937 rng(0x51DE + w.seed);
    const bool sublinks = w.numbering == Numbering::Sublinks;
    // Sublink wirings draw only from links 0 to 3, which leaves 4 to 7 free for the partner at l +
    // 4.
    const unsigned links = sublinks ? link_count_of(family) / 2 : link_count_of(family);
    std::vector<std::vector<uint8_t>> free_links(g.n);
    for (auto &f : free_links) {
        f.resize(links);
        std::iota(f.begin(), f.end(), uint8_t{0});
        if (w.numbering == Numbering::Descending) std::reverse(f.begin(), f.end());
        if (w.numbering == Numbering::Shuffled || w.numbering == Numbering::Doubled || sublinks)
            std::shuffle(f.begin(), f.end(), rng);
    }
    // The next unused position in each node's free_links. Nothing checks it against the list's
    // length, which is why the wiring must have passed fits(). On a triangle with ascending
    // numbers, edge 1-2 takes link 1 at both ends, as 0-1 and 0-2 have already used their link 0.
    std::vector<size_t> used(g.n, 0);

    sim::MachineDesc desc;
    desc.sockets.resize(g.n);
    for (auto &s : desc.sockets) {
        s.family = family;
        s.cores = 2;
    }
    for (const auto &[a, b] : g.edges()) {
        sim::CoherentLinkDesc link;
        link.a.socket = socket_of[a];
        link.a.link = free_links[a][used[a]++];
        link.b.socket = socket_of[b];
        link.b.link = free_links[b][used[b]++];
        desc.links.push_back(link);
        if (w.numbering == Numbering::Doubled) {
            link.a.link = free_links[a][used[a]++];
            link.b.link = free_links[b][used[b]++];
            desc.links.push_back(link);
        } else if (sublinks) {
            // The pushed link is a copy, so the same object can be shifted to describe the second
            // half of the pair.
            link.a.link = static_cast<uint8_t>(link.a.link + 4);
            link.b.link = static_cast<uint8_t>(link.b.link + 4);
            desc.links.push_back(link);
        }
    }
    // Comes after the loop, so that the description passed in already lists every coherent link.
    southbridge_on_a_free_link(desc);
    return desc;
}

std::string describe(const Graph &g, sim::Family family, const Wiring &w,
                     const sim::MachineDesc &desc, int expected_template) {
    std::ostringstream out;
    // The int() casts matter: a uint8_t would be streamed as a character. The edges use graph node
    // numbers and the pairs below use socket numbers.
    out << family_name(family) << ", " << int(g.n) << " nodes, graph6 " << to_graph6(small(g))
        << " {";
    for (const auto &[a, b] : g.edges()) out << " " << int(a) << "-" << int(b);
    out << " }, template " << template_name(expected_template) << ", boot at graph node "
        << int(w.boot) << ", " << numbering_name(w.numbering) << " links (seed " << w.seed
        << "); socket.link pairs:";
    for (const auto &l : desc.links)
        out << " " << int(l.a.socket) << "." << int(l.a.link) << "-" << int(l.b.socket) << "."
            << int(l.b.link);
    return out.str();
}

// ---- Known findings ----------------------------------------------------------

namespace {

// While this list is empty, known_finding() returns null for every graph and sweep_sample() skips
// nothing.
const std::vector<KnownFinding> KNOWN_FINDINGS = {};

}  // namespace

const KnownFinding *known_finding(const Graph &g, sim::Family family) {
    // Comparing canonical forms lets an entry match under any labelling of its shape. The family
    // is tested first, so entries for the other family are not parsed.
    for (const KnownFinding &k : KNOWN_FINDINGS)
        if (k.family == family && canonical_form(from_graph6(k.graph6)) == canonical_form(small(g)))
            return &k;
    return nullptr;
}

// ---- The machines of the sweep -------------------------------------------------

namespace {

// Every node of graphs up to six nodes (and of a built-in shape); of seven and
// eight nodes three: node 0, the first node of the most links and the first
// of the fewest (the lowest others where these coincide). The sample boots at
// node 0 and the first node of the most links.
std::vector<uint8_t> boot_nodes(const Graph &g, bool every, bool sample) {
    if (!sample && (every || g.n <= 6)) return identity(g.n);
    // The search has no upper bound on v, so it may only be asked for a degree that some node of g
    // has; both calls pass one measured on g.
    const auto first_of_degree = [&](int degree) {
        uint8_t v = 0;
        while (g.degree(v) != degree) ++v;
        return v;
    };
    int fewest = g.max_degree();
    for (unsigned v = 0; v < g.n; ++v) fewest = std::min(fewest, g.degree(v));
    // Order is priority, since the loop below keeps the first distinct entries. On the path
    // 0-1-...-6 the candidates start 0, 1, 0, 1, 2, so the full extent boots at 0, 1 and 2 and the
    // sample at 0 and 1. A sampled graph whose nodes all have equal degree gets node 0 alone.
    std::vector<uint8_t> candidates{0, first_of_degree(g.max_degree())};
    if (!sample) {
        candidates.push_back(first_of_degree(fewest));
        for (uint8_t v = 1; v < g.n; ++v) candidates.push_back(v);
    }
    std::vector<uint8_t> out;
    for (uint8_t v : candidates)
        if (out.size() < (sample ? 2u : 3u) && std::find(out.begin(), out.end(), v) == out.end())
            out.push_back(v);
    return out;
}

// At each boot node the ascending numbering, then (`rich`) the descending one,
// `shuffled` seeded shuffles and `doubled` seeded doubled wirings; on family
// 10h one wiring with every link on both its sublinks. The sample takes one
// shuffle and no doubling.
std::vector<Wiring> wirings_of(const Graph &g, bool every_boot, bool rich, unsigned shuffled,
                               unsigned doubled, bool sample) {
    std::vector<Wiring> wirings;
    const std::vector<uint8_t> boots = boot_nodes(g, every_boot, sample);
    for (const uint8_t boot : boots) {
        // The seed also sets the socket order through its parity. Ascending uses boot and
        // descending 1 + boot, so the two wirings at one boot node number the sockets in opposite
        // orders.
        wirings.push_back({boot, Numbering::Ascending, boot});
        if (rich) wirings.push_back({boot, Numbering::Descending, 1u + boot});
        for (unsigned k = 0; k < (sample ? 1 : shuffled); ++k)
            wirings.push_back({boot, Numbering::Shuffled, 16 * k + boot});
        // Boot nodes are below 8, so the added 8 keeps these seeds apart from the shuffled ones:
        // for boot 3 and k = 1, shuffled gets 19 and doubled 27.
        for (unsigned k = 0; k < (sample ? 0 : doubled); ++k)
            wirings.push_back({boot, Numbering::Doubled, 16 * k + 8 + boot});
    }
    // Added once per graph, at the last boot node, whatever the family; sweep_graphs() drops it
    // through fits() on family 0Fh.
    wirings.push_back({boots.back(), Numbering::Sublinks, 0x5Bu + boots.back()});
    return wirings;
}

// The sample takes every graph of up to five nodes, every built-in shape, and
// of the other graphs of six to eight nodes about eight per size and family,
// evenly spread over geng's list.
bool in_extent(Extent extent, size_t index, size_t count, bool builtin_shape, uint8_t n) {
    // The step is count / 8 + 1: a list of 100 graphs is taken at 0, 13, ..., 91, eight in all.
    // Below eight graphs the step is 1 and all are taken.
    return extent == Extent::Full || n <= 5 || builtin_shape || index % (count / 8 + 1) == 0;
}

}  // namespace

std::vector<SweepGraph> sweep_graphs(uint8_t n, sim::Family family, Extent extent) {
    const bool sample = extent == Extent::Sample;
    const std::vector<Graph> graphs = geng_graphs(n, link_count_of(family));
    std::vector<SweepGraph> out;
    for (size_t i = 0; i < graphs.size(); ++i) {
        const Graph &g = graphs[i];
        // The template is matched before the extent is tested, because a built-in shape is kept
        // whatever its position in the list.
        SweepGraph sg{g, canonical_builtin(g), {}};
        const bool shape = sg.builtin >= 0;
        if (in_extent(extent, i, graphs.size(), shape, n)) {
            // Up to five nodes and on the built-in shapes more numberings:
            // descending, eight or four shuffles, two or one doubled.
            const bool rich = n <= 5 || shape;
            for (const Wiring &w : wirings_of(g, shape, rich, rich ? (n <= 5 ? 8 : 4) : 1,
                                              rich ? (n <= 5 ? 2 : 1) : 0, sample))
                if (fits(g, family, w.numbering)) sg.wirings.push_back(w);
        }
        // Graphs outside the extent are stored too, with no wirings, so the result keeps one entry
        // per graph in the file's order.
        out.push_back(std::move(sg));
    }
    return out;
}

std::vector<std::pair<std::string, sim::MachineDesc>> sweep_sample() {
    std::vector<std::pair<std::string, sim::MachineDesc>> out;
    for (uint8_t n = 1; n <= 8; ++n) {
        for (const sim::Family family : {sim::Family::F0Fh, sim::Family::F10h}) {
            for (const SweepGraph &sg : sweep_graphs(n, family, Extent::Sample)) {
                if (known_finding(sg.graph, family)) continue;
                for (const Wiring &w : sg.wirings) {
                    sim::MachineDesc desc = wire(sg.graph, family, w);
                    // The name must be made before desc is moved into the result, because
                    // describe() reads its links.
                    std::string name = describe(sg.graph, family, w, desc, sg.builtin);
                    out.emplace_back(std::move(name), std::move(desc));
                }
            }
        }
    }
    return out;
}

}  // namespace test::sweep
