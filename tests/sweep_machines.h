// The machines of the topology sweep: the connected graphs geng wrote at
// build time, the built-in template of each shape, and the wirings of a graph
// onto sockets. The sweep (topology_sweep_test.cpp) runs them on the host
// build and checks each run; the image tests run the sweep's sample on the
// firmware object.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coherent/topology.h"
#include "model/machine.h"
#include "nauty_graphs.h"

namespace test::sweep {

// ---- Graphs ------------------------------------------------------------------

// An undirected simple graph: adj[v] bit u set when v and u are linked.
struct Graph {
    uint8_t n = 0;
    std::array<uint8_t, 8> adj{};

    void link(unsigned a, unsigned b);
    bool linked(unsigned a, unsigned b) const { return (adj[a] >> b) & 1; }
    int degree(unsigned v) const;
    int max_degree() const;
    // Edges (a, b), a < b, in ascending order.
    std::vector<std::pair<uint8_t, uint8_t>> edges() const;
    bool connected() const;
};

// 0, 1, ..., n - 1.
std::vector<uint8_t> identity(uint8_t n);

SmallGraph small(const Graph &g);
Graph from_small(const SmallGraph &g);

// The most neighbours a node can have: three links on family 0Fh; on family
// 10h four links, each of which may be split into two sublinks (links 4 to 7
// are sublink 1 of links 0 to 3) that lead to different nodes.
unsigned link_count_of(sim::Family family);

// Every connected graph of n nodes with at most `degree` neighbours per node,
// one per isomorphism class, as the build had geng write them
// (geng -c -D<degree> n, see CMakeLists.txt).
std::vector<Graph> geng_graphs(uint8_t n, unsigned degree);

// ---- Templates ---------------------------------------------------------------

const TopologyGraph *builtin(size_t index);

// The template's link graph, read through the database accessors.
Graph template_graph(const TopologyGraph *t);

// The first built-in template whose canonical form is g's, or -1: the
// template the module must pick for a fabric of this shape.
int canonical_builtin(const Graph &g);

// The template's name in the built-in list, "none" for -1.
std::string template_name(int index);

std::string family_name(sim::Family family);

// ---- Wiring a graph onto sockets ---------------------------------------------

enum class Numbering : uint8_t {
    Ascending,   // each node's links in edge order take links 0, 1, 2, ...
    Descending,  // ... take the highest links first
    Shuffled,    // ... take links drawn at random (seeded)
    Doubled,     // every edge is two parallel links, numbers drawn at random
    Sublinks,    // family 10h: every edge is both sublinks of one link at each end
                 // (links l and l + 4), the link drawn at random
};

struct Wiring {
    uint8_t boot;  // the graph node that becomes socket 0
    Numbering numbering;
    unsigned seed = 0;
};

// Whether the family's sockets have the links the wiring needs.
bool fits(const Graph &g, sim::Family family, Numbering numbering);

// The machine: graph node `boot` is socket 0, the others follow in
// descending order for odd seeds and ascending otherwise.
sim::MachineDesc wire(const Graph &g, sim::Family family, const Wiring &w);

// Enough to rebuild the machine by hand: the graph, the template, the wiring
// and the socket.link pairs.
std::string describe(const Graph &g, sim::Family family, const Wiring &w,
                     const sim::MachineDesc &desc, int expected_template);

// ---- Known findings ----------------------------------------------------------

// Shapes that match a built-in template and whose run the sweep found at
// fault (a dependency cycle, a lost packet): each is reported, and its
// machines are left out of the sweep, named in its output, until the module
// or the template is mended.
struct KnownFinding {
    const char *graph6;  // any labelling of the shape
    sim::Family family;
    const char *what;  // the template and what the sweep found
};

// The known finding on this shape and family, if any.
const KnownFinding *known_finding(const Graph &g, sim::Family family);

// ---- The machines of the sweep -------------------------------------------------

// The whole sweep, or its sample: the smaller deterministic subset that the
// sanitizer build's sweep and the image tests run.
enum class Extent : uint8_t { Full, Sample };

// One of geng's graphs with what the sweep does with it.
struct SweepGraph {
    Graph graph;
    int builtin;                  // the built-in template of its shape, -1: none
    std::vector<Wiring> wirings;  // those that fit the family; none when the extent leaves
                                  // the graph out
};

// Every graph geng wrote for n nodes and the family's links, in geng's order.
std::vector<SweepGraph> sweep_graphs(uint8_t n, sim::Family family, Extent extent);

// The sample's machines, each named by describe(): every wiring of every
// graph of the sample, less the machines of known findings.
std::vector<std::pair<std::string, sim::MachineDesc>> sweep_sample();

}  // namespace test::sweep
