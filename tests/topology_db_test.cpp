// The built-in topology database: every byte of every template, list order
// and sizes, the link graphs the templates stand for, and the well-formedness
// test that guards matching against unusable host templates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coherent/topology.h"

namespace htfabric {
namespace {

// Fetches the list afresh on each call and does not check the index. An index of
// BUILTIN_TOPOLOGY_COUNT would return the null that ends the list, so callers stay below it.
const TopologyGraph *builtin(size_t index) {
    const TopologyGraph *const *list = nullptr;
    builtin_topology_list(&list);
    return list[index];
}

// List positions of the built-in templates.
enum : uint8_t {
    // These values must follow the order of the built-in list, since builtin() uses them as plain
    // indexes. The order is by node count, but not by shape within a count: FULL_4 closes the
    // 4-node group while FULL_8 opens the 8-node one.
    FULL_1 = 0,
    FULL_2 = 1,
    LINE_3 = 2,
    FULL_3 = 3,
    LINE_4 = 4,
    STAR_4 = 5,
    TRIANGLE_TAIL_4 = 6,
    SQUARE_4 = 7,
    SQUARE_DIAGONAL_4 = 8,
    FULL_4 = 9,
    FULL_5 = 10,
    FULL_6 = 11,
    FULL_7 = 12,
    FULL_8 = 13,
    TWISTED_LADDER_8 = 14,
    LADDER_8 = 15,
};

// Works out the offset by hand instead of using the library's accessors or offset macros, so a
// mistake in those cannot hide itself. Byte 0 is the node count N, then come N rows of N two-byte
// cells, broadcast first. With N = 4, cell (1, 2) has its broadcast byte at 1 + 2 * (1 * 4 + 2) =
// 13 and its hops byte at 14.
uint8_t raw_broadcast(const TopologyGraph *g, uint8_t i, uint8_t j) {
    return g[1 + 2 * (i * g[0] + j)];
}
uint8_t raw_hops(const TopologyGraph *g, uint8_t i, uint8_t j) { return g[2 + 2 * (i * g[0] + j)]; }

// "06 FF" -> {0x06, 0xFF}
std::pair<uint8_t, uint8_t> parse_cell(const std::string &cell) {
    // sscanf's %x writes a whole unsigned int, so the bytes are read into wider variables and
    // narrowed afterwards. A cell that does not parse is reported but does not stop the test; a
    // part that was not read stays 0.
    unsigned broadcast = 0;
    unsigned hops = 0;
    EXPECT_EQ(std::sscanf(cell.c_str(), "%2x %2x", &broadcast, &hops), 2) << cell;
    return {static_cast<uint8_t>(broadcast), static_cast<uint8_t>(hops)};
}

// Must give exactly the notation of the tables, upper-case digits and one space included, because
// the result is compared with the table cell as a string. A mismatch then prints both sides in the
// form the tables use.
std::string format_cell(uint8_t broadcast, uint8_t hops) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X %02X", broadcast, hops);
    return text;
}

TEST(TopologyDatabase, ListOrderSizesAndTerminator) {
    const uint8_t expected_counts[BUILTIN_TOPOLOGY_COUNT] = {1, 2, 3, 3, 4, 4, 4, 4,
                                                             4, 4, 5, 6, 7, 8, 8, 8};
    // Indexed by node count: one count byte plus two bytes for each of N * N cells, so 4 nodes
    // give 1 + 2 * 16 = 33. Entry 0 only fills the place, as no built-in template has zero nodes.
    const uint32_t size_for_count[9] = {0, 3, 9, 19, 33, 51, 73, 99, 129};
    const TopologyGraph *const *list = nullptr;
    builtin_topology_list(&list);
    ASSERT_NE(list, nullptr);
    uint32_t total = 0;
    for (size_t t = 0; t < BUILTIN_TOPOLOGY_COUNT; ++t) {
        // Has to be fatal: the next checks read the node count through this pointer.
        ASSERT_NE(list[t], nullptr) << t;
        EXPECT_EQ(graph_node_count(list[t]), expected_counts[t]) << t;
        EXPECT_EQ(HT_TOPOLOGY_SIZE(graph_node_count(list[t])), size_for_count[expected_counts[t]]);
        total += HT_TOPOLOGY_SIZE(graph_node_count(list[t]));
    }
    // The list holds one pointer more than BUILTIN_TOPOLOGY_COUNT, a null that lets a reader walk
    // it without knowing the count.
    EXPECT_EQ(list[BUILTIN_TOPOLOGY_COUNT], nullptr);
    // 3 + 9 + 2 * 19 + 6 * 33 + 51 + 73 + 99 + 3 * 129 = 858. Adding or removing a template
    // changes this sum as well as the count table above.
    EXPECT_EQ(total, 858u);
}

// The number of rows doubles as the expected node count, and rows[i][j] is the cell node i uses
// for node j. The index is a list position and has to agree with the enum above.
struct CellTable {
    const char *name;
    uint8_t index;
    std::vector<std::vector<std::string>> rows;
};

// The templates that are not fully connected, cell by cell: broadcast set,
// then hops (response hop high nibble, request hop low nibble).
const std::vector<CellTable> &cell_tables() {
    // Built once, on the first call, and handed out by reference. To read a cell, take row 0,
    // column 1 of TOPO_LINE_3, "04 11": node 0 passes a broadcast that began at node 1 on to node
    // 2 (bit 2 is 0x04), and sends both requests and responses for node 1 to node 1.
    static const std::vector<CellTable> tables = {
        {"TOPO_LINE_3",
         2,
         {
             {"06 FF", "04 11", "02 22"},
             {"00 00", "01 FF", "00 00"},
             {"00 00", "00 00", "01 FF"},
         }},
        {"TOPO_LINE_4",
         4,
         {
             {"06 FF", "04 11", "02 22", "04 11"},
             {"08 00", "09 FF", "08 00", "01 33"},
             {"00 00", "00 00", "01 FF", "00 00"},
             {"00 11", "00 11", "00 11", "02 FF"},
         }},
        {"TOPO_STAR_4",
         5,
         {
             {"04 FF", "00 22", "00 22", "00 22"},
             {"00 22", "04 FF", "00 22", "00 22"},
             {"0A 00", "09 11", "0B FF", "03 33"},
             {"00 22", "00 22", "00 22", "04 FF"},
         }},
        {"TOPO_TRIANGLE_TAIL_4",
         6,
         {
             {"06 FF", "00 11", "00 22", "00 11"},
             {"08 00", "0D FF", "08 22", "05 33"},
             {"00 00", "00 11", "03 FF", "00 11"},
             {"00 11", "00 11", "00 11", "02 FF"},
         }},
        {"TOPO_SQUARE_4",
         7,
         {
             {"06 FF", "00 11", "02 22", "00 22"},
             {"00 00", "09 FF", "00 33", "01 33"},
             {"08 00", "00 00", "09 FF", "00 33"},
             {"00 11", "04 11", "00 22", "06 FF"},
         }},
        {"TOPO_SQUARE_DIAGONAL_4",
         8,
         {
             {"06 FF", "00 11", "00 22", "00 11"},
             {"08 00", "0D FF", "00 22", "00 33"},
             {"00 00", "00 11", "0B FF", "01 33"},
             {"00 22", "00 11", "00 22", "06 FF"},
         }},
        {"TOPO_TWISTED_LADDER_8",
         14,
         {
             {"06 FF", "04 11", "02 22", "00 12", "00 22", "00 22", "00 22", "00 22"},
             {"08 00", "09 FF", "00 03", "01 33", "00 33", "00 33", "00 33", "00 33"},
             {"30 00", "00 50", "31 FF", "00 54", "01 44", "11 55", "01 44", "01 55"},
             {"00 41", "30 11", "00 45", "32 FF", "22 44", "02 55", "02 44", "02 55"},
             {"40 22", "40 33", "40 22", "44 33", "4C FF", "00 32", "0C 66", "00 36"},
             {"80 22", "80 33", "88 22", "80 33", "00 23", "8C FF", "00 27", "0C 77"},
             {"00 44", "00 44", "00 44", "00 44", "80 44", "00 74", "90 FF", "10 77"},
             {"00 55", "00 55", "00 55", "00 55", "00 65", "40 55", "20 66", "60 FF"},
         }},
        {"TOPO_LADDER_8",
         15,
         {
             {"06 FF", "00 11", "02 22", "00 22", "02 22", "00 22", "02 22", "00 22"},
             {"00 00", "09 FF", "00 33", "01 33", "00 33", "01 33", "00 33", "01 33"},
             {"18 00", "00 00", "19 FF", "00 33", "09 44", "00 44", "09 44", "00 44"},
             {"00 11", "24 11", "00 22", "26 FF", "00 55", "06 55", "00 55", "06 55"},
             {"60 22", "00 22", "60 22", "00 22", "64 FF", "00 55", "24 66", "00 66"},
             {"00 33", "90 33", "00 33", "90 33", "00 44", "98 FF", "00 77", "18 77"},
             {"80 44", "00 44", "80 44", "00 44", "80 44", "00 44", "90 FF", "00 77"},
             {"00 55", "40 55", "00 55", "40 55", "00 55", "40 55", "00 66", "60 FF"},
         }},
    };
    return tables;
}

TEST(TopologyDatabase, CellByCellTemplatesHoldEveryByte) {
    for (const CellTable &table : cell_tables()) {
        SCOPED_TRACE(table.name);
        const TopologyGraph *g = builtin(table.index);
        const auto n = static_cast<uint8_t>(table.rows.size());
        // Fatal because the node count sets the row stride; with a different count every later row
        // would be read from the wrong offset.
        ASSERT_EQ(graph_node_count(g), n);
        for (uint8_t i = 0; i < n; ++i) {
            ASSERT_EQ(table.rows[i].size(), n);
            for (uint8_t j = 0; j < n; ++j) {
                const auto [broadcast, hops] = parse_cell(table.rows[i][j]);
                // The raw bytes are compared first and the accessors after them. If only the
                // accessor checks fail, the data is right and the decoding is wrong. For "00 12"
                // the accessors must give request hop 2 and response hop 1.
                EXPECT_EQ(format_cell(raw_broadcast(g, i, j), raw_hops(g, i, j)), table.rows[i][j])
                    << "cell (" << int(i) << ", " << int(j) << ")";
                EXPECT_EQ(graph_broadcast_set(g, i, j), broadcast);
                EXPECT_EQ(graph_request_hop(g, i, j), hops & 0x0F);
                EXPECT_EQ(graph_response_hop(g, i, j), hops >> 4);
            }
        }
    }
}

TEST(TopologyDatabase, FullyConnectedTemplatesFollowTheirRule) {
    const uint8_t positions[8] = {FULL_1, FULL_2, FULL_3, FULL_4, FULL_5, FULL_6, FULL_7, FULL_8};
    for (uint8_t n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        const TopologyGraph *g = builtin(positions[n - 1]);
        ASSERT_EQ(g[0], n);
        for (uint8_t i = 0; i < n; ++i) {
            for (uint8_t j = 0; j < n; ++j) {
                // A broadcast goes straight from its origin to all other nodes and nobody forwards
                // it, so only diagonal cells have bits set. For n = 4 and i = 1 this is 0x0F
                // without bit 1, or 0x0D.
                const unsigned broadcast = i == j ? ((1u << n) - 1) & ~(1u << i) : 0u;
                // Multiplying by 0x11 puts j in both nibbles, so each node is reached directly by
                // requests and responses: j = 3 gives 0x33. The diagonal has no next hop and holds
                // 0xFF.
                const unsigned hops = i == j ? 0xFFu : 0x11u * j;
                EXPECT_EQ(raw_broadcast(g, i, j), broadcast) << int(i) << "," << int(j);
                EXPECT_EQ(raw_hops(g, i, j), hops) << int(i) << "," << int(j);
            }
        }
    }
    const TopologyGraph *full_1 = builtin(FULL_1);
    // Pointers do not convert to uint8_t, so these braces select the iterator-range constructor
    // and copy the bytes from the first pointer up to, but not including, the second. The literal
    // bytes check the rule above against values that were not computed by it.
    EXPECT_EQ((std::vector<uint8_t>{full_1, full_1 + 3}), (std::vector<uint8_t>{0x01, 0x00, 0xFF}));
    const TopologyGraph *full_4 = builtin(FULL_4);
    // Offsets 1 to 8 are row 0 of the 4-node template: four cells of two bytes, with the count
    // byte left out.
    EXPECT_EQ((std::vector<uint8_t>{full_4 + 1, full_4 + 9}),
              (std::vector<uint8_t>{0x0E, 0xFF, 0x00, 0x11, 0x00, 0x22, 0x00, 0x33}));
}

using Edges = std::set<std::pair<uint8_t, uint8_t>>;

// Collects ordered pairs, so a link seen from both ends appears twice and one seen from a single
// end shows up as a missing reverse pair. Reads g[0] squared cells, so the count must match the
// buffer.
Edges adjacency_of(const TopologyGraph *g) {
    Edges edges;
    for (uint8_t i = 0; i < g[0]; ++i) {
        for (uint8_t j = 0; j < g[0]; ++j) {
            if (graph_is_adjacent(g, i, j)) {
                edges.insert({i, j});
            }
        }
    }
    return edges;
}

// The shape of a fully connected template: n * (n - 1) ordered pairs, and none for n = 1, which
// matches the empty set expected of FULL_1.
Edges every_pair(uint8_t n) {
    Edges edges;
    for (uint8_t a = 0; a < n; ++a) {
        for (uint8_t b = 0; b < n; ++b) {
            if (a != b) {
                edges.insert({a, b});
            }
        }
    }
    return edges;
}

// Lets a shape name each link once while still matching adjacency_of, which reports both
// directions.
Edges both_ways(std::initializer_list<std::pair<uint8_t, uint8_t>> links) {
    Edges edges;
    for (const auto &[a, b] : links) {
        edges.insert({a, b});
        edges.insert({b, a});
    }
    return edges;
}

// The shape each template stands for, as its list of links.
TEST(TopologyDatabase, AdjacencyIsTheTemplateShape) {
    const std::vector<std::pair<uint8_t, Edges>> shapes = {
        {FULL_1, {}},
        {FULL_2, every_pair(2)},
        {LINE_3, both_ways({{0, 1}, {0, 2}})},
        {FULL_3, every_pair(3)},
        {LINE_4, both_ways({{0, 1}, {0, 2}, {1, 3}})},
        {STAR_4, both_ways({{0, 2}, {1, 2}, {2, 3}})},
        {TRIANGLE_TAIL_4, both_ways({{0, 1}, {0, 2}, {1, 2}, {1, 3}})},
        {SQUARE_4, both_ways({{0, 1}, {0, 2}, {1, 3}, {2, 3}})},
        {SQUARE_DIAGONAL_4, both_ways({{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}})},
        {FULL_4, every_pair(4)},
        {FULL_5, every_pair(5)},
        {FULL_6, every_pair(6)},
        {FULL_7, every_pair(7)},
        {FULL_8, every_pair(8)},
        {TWISTED_LADDER_8,
         both_ways(
             {{0, 1}, {0, 2}, {1, 3}, {2, 4}, {2, 5}, {3, 4}, {3, 5}, {4, 6}, {5, 7}, {6, 7}})},
        {LADDER_8,
         both_ways(
             {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 5}, {4, 5}, {4, 6}, {5, 7}, {6, 7}})},
    };
    // A template added to the list without a shape here makes this fail instead of going
    // unchecked.
    ASSERT_EQ(shapes.size(), BUILTIN_TOPOLOGY_COUNT);
    for (const auto &[index, edges] : shapes) {
        EXPECT_EQ(adjacency_of(builtin(index)), edges) << "template " << int(index);
    }
}

TEST(TopologyDatabase, AccessorsReadCellsOfTheirOwnTemplate) {
    for (uint8_t t = 0; t < BUILTIN_TOPOLOGY_COUNT; ++t) {
        const TopologyGraph *g = builtin(t);
        for (uint8_t i = 0; i < g[0]; ++i) {
            EXPECT_FALSE(graph_is_adjacent(g, i, i)) << int(t) << " node " << int(i);
            // 0xF cannot be mistaken for a node, since node numbers end at 7.
            EXPECT_EQ(graph_request_hop(g, i, i), 0x0F);
            EXPECT_EQ(graph_response_hop(g, i, i), 0x0F);
        }
    }
    // Requests and responses between two nodes may part ways.
    const TopologyGraph *twisted = builtin(TWISTED_LADDER_8);
    // Cell (0, 3) is "00 12": a request leaves through node 2, a response through node 1. Cell (2,
    // 1) below is "00 50", where the two nibbles differ again, so swapped accessors would be
    // caught.
    EXPECT_EQ(graph_request_hop(twisted, 0, 3), 2);
    EXPECT_EQ(graph_response_hop(twisted, 0, 3), 1);
    EXPECT_EQ(graph_request_hop(twisted, 2, 1), 0);
    EXPECT_EQ(graph_response_hop(twisted, 2, 1), 5);
    // A host template is read with its own node count.
    const uint8_t host_template[] = {2, 0x01, 0xFF, 0x02, 0x11, 0x00, 0x00, 0x01, 0xFF};
    EXPECT_EQ(graph_node_count(host_template), 2);
    EXPECT_EQ(graph_broadcast_set(host_template, 0, 1), 0x02);
    EXPECT_TRUE(graph_is_adjacent(host_template, 0, 1));
    EXPECT_TRUE(graph_is_adjacent(host_template, 1, 0));
    EXPECT_EQ(graph_broadcast_set(host_template, 1, 1), 0x01);
}

// Tries each renumbering of the nodes until one maps the links of one graph exactly onto the
// other's. Only adjacency counts, so two templates with the same shape but different routes are
// isomorphic here. Eight nodes mean at most 40320 permutations.
bool isomorphic(const TopologyGraph *a, const TopologyGraph *b) {
    const uint8_t n = a[0];
    // Cheap rejections first. Equal link counts prove nothing yet: LINE_4 and STAR_4 have three
    // links each, and both ladders have ten, so those pairs go through the full search.
    if (b[0] != n || adjacency_of(a).size() != adjacency_of(b).size()) {
        return false;
    }
    std::vector<uint8_t> perm(n);
    // next_permutation moves in ascending order and returns false after the last arrangement, so
    // the search covers them all only when it starts from sorted order.
    std::iota(perm.begin(), perm.end(), uint8_t{0});
    do {
        bool same = true;
        for (uint8_t i = 0; i < n && same; ++i) {
            for (uint8_t j = 0; j < n && same; ++j) {
                same = graph_is_adjacent(a, i, j) == graph_is_adjacent(b, perm[i], perm[j]);
            }
        }
        if (same) {
            return true;
        }
    } while (std::next_permutation(perm.begin(), perm.end()));
    return false;
}

// Only then does the first match of the built-in list not depend on its order.
TEST(TopologyDatabase, NoTwoBuiltinTemplatesAreIsomorphic) {
    for (uint8_t a = 0; a < BUILTIN_TOPOLOGY_COUNT; ++a) {
        // Comparing a template with itself shows that the helper can answer yes; otherwise one
        // that always said no would pass the checks below.
        ASSERT_TRUE(isomorphic(builtin(a), builtin(a))) << int(a);
        for (uint8_t b = static_cast<uint8_t>(a + 1); b < BUILTIN_TOPOLOGY_COUNT; ++b) {
            EXPECT_FALSE(isomorphic(builtin(a), builtin(b))) << int(a) << " and " << int(b);
        }
    }
}

// Followed hop by hop, every request and response reaches its node without a
// loop, and every broadcast reaches every node exactly once.
TEST(TopologyDatabase, BuiltinRoutesDeliver) {
    for (uint8_t t = 0; t < BUILTIN_TOPOLOGY_COUNT; ++t) {
        SCOPED_TRACE(int(t));
        const TopologyGraph *g = builtin(t);
        const uint8_t n = g[0];
        for (uint8_t i = 0; i < n; ++i) {
            for (uint8_t j = 0; j < n; ++j) {
                uint8_t at_request = i;
                uint8_t at_response = i;
                // A route without a loop takes at most n - 1 links, so n steps are enough, and a
                // looping route ends away from j and fails below. For example, a request from 0 to
                // 6 in the twisted ladder goes 0, 2, 4, 6. When i equals j nothing is followed, so
                // diagonal hops are not used.
                for (uint8_t step = 0; step < n && at_request != j; ++step) {
                    at_request = graph_request_hop(g, at_request, j);
                    // Fatal because the hop becomes the row index of the next read, which could
                    // fall outside the template.
                    ASSERT_LT(at_request, n);
                }
                for (uint8_t step = 0; step < n && at_response != j; ++step) {
                    at_response = graph_response_hop(g, at_response, j);
                    ASSERT_LT(at_response, n);
                }
                EXPECT_EQ(at_request, j) << "request " << int(i) << " to " << int(j);
                EXPECT_EQ(at_response, j) << "response " << int(i) << " to " << int(j);
            }
        }
        for (uint8_t origin = 0; origin < n; ++origin) {
            std::vector<int> deliveries(n, 0);
            // A queue of nodes that have received the packet and may still forward it. In LINE_3,
            // a broadcast from node 1 goes to node 0, whose cell (0, 1) sends it on to node 2,
            // whose cell (2, 1) is empty and ends it.
            std::vector<uint8_t> carrying = {origin};
            deliveries[origin] = 1;
            // A correct broadcast queues each node once, so at most 8 entries. The limit of 64
            // ends a broadcast that circulates forever, and the repeated deliveries then fail the
            // comparison below.
            for (size_t next = 0; next < carrying.size() && carrying.size() <= 64; ++next) {
                // The column is always the origin, not the neighbour the packet came from: a node
                // picks its forwarding set by who started the broadcast.
                const uint8_t set = graph_broadcast_set(g, carrying[next], origin);
                for (uint8_t k = 0; k < n; ++k) {
                    if ((set >> k) & 1) {
                        ++deliveries[k];
                        carrying.push_back(k);
                    }
                }
            }
            EXPECT_EQ(deliveries, std::vector<int>(n, 1)) << "broadcast from " << int(origin);
        }
    }
}

// Routing never reads a diagonal hops byte, so a host template is well formed
// whatever its diagonal holds, and its diagonal never makes a node its own
// neighbour (0x00 and 0x11 would otherwise read as "request hop to itself").
TEST(TopologyDatabase, TheDiagonalHopsByteIsNeverPartOfTheShape) {
    const std::vector<uint8_t> line(builtin(LINE_3), builtin(LINE_3) + HT_TOPOLOGY_SIZE(3));
    // The values cover hops that name the node itself (0x00 for node 0, 0x11 for node 1, 0x22 for
    // node 2), a nibble at or above N (0x37), and an 0xF in only one nibble (0xF0).
    for (const uint8_t hops : {0x00, 0x11, 0x22, 0x37, 0xF0}) {
        SCOPED_TRACE(hops);
        std::vector<uint8_t> patched = line;
        for (uint8_t i = 0; i < 3; ++i) {
            // In a 3-node template the diagonal hops bytes lie at offsets 2, 10 and 18. The
            // broadcast bytes beside them stay as they were, since those do count.
            patched[HT_TOPOLOGY_HOPS_OFFSET(3, i, i)] = hops;
        }
        EXPECT_TRUE(graph_is_well_formed(patched.data()));
        for (uint8_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(graph_is_adjacent(patched.data(), i, i)) << int(i);
        }
    }
}

TEST(TopologyDatabase, EveryBuiltinTemplateIsWellFormed) {
    for (uint8_t t = 0; t < BUILTIN_TOPOLOGY_COUNT; ++t) {
        EXPECT_TRUE(graph_is_well_formed(builtin(t))) << int(t);
    }
}

// Host templates that cannot be routed as they stand. Each case patches one
// cell of a good 3-node line 1-0-2 (node 0 in the middle).
TEST(TopologyDatabase, MalformedTemplatesAreRecognised) {
    const std::vector<uint8_t> line(builtin(LINE_3), builtin(LINE_3) + HT_TOPOLOGY_SIZE(3));
    // If the unpatched copy were already rejected, each case below would pass without testing its
    // patch.
    ASSERT_TRUE(graph_is_well_formed(line.data()));
    // Both bytes of the cell are written, so the one not under test repeats its original value.
    // Cell (0, 1) of the line is "04 11", and its case keeps 0x04 while the response nibble
    // becomes 7.
    struct Patch {
        const char *what;
        uint8_t i, j;
        uint8_t broadcast, hops;
    };
    const Patch patches[] = {
        {"request hop naming the node itself", 1, 2, 0x00, 0x01},
        {"response hop to a node that is not a neighbour", 1, 2, 0x00, 0x20},
        {"request hop at or above N", 1, 2, 0x00, 0x03},
        {"response hop at or above N", 0, 1, 0x04, 0x71},
        {"request hop 0xF off the diagonal", 1, 2, 0x00, 0x0F},
        {"broadcast bit for a node that is not a neighbour", 1, 1, 0x05, 0xFF},
        {"broadcast bit at or above N", 0, 0, 0x0E, 0xFF},
        {"broadcast bit for the node itself", 0, 0, 0x07, 0xFF},
        {"broadcast bit 7 in a 3-node template", 2, 0, 0x80, 0x00},
        {"adjacency one way only", 1, 2, 0x00, 0x22},
    };
    for (const Patch &patch : patches) {
        // A fresh copy for each case, so that a rejection comes from this patch and not from an
        // earlier one.
        std::vector<uint8_t> bad = line;
        bad[HT_TOPOLOGY_BROADCAST_OFFSET(3, patch.i, patch.j)] = patch.broadcast;
        bad[HT_TOPOLOGY_HOPS_OFFSET(3, patch.i, patch.j)] = patch.hops;
        EXPECT_FALSE(graph_is_well_formed(bad.data())) << patch.what;
    }
    // Node counts outside 1 to 8; the cells are never looked at.
    const uint8_t no_nodes[] = {0};
    EXPECT_FALSE(graph_is_well_formed(no_nodes));
    // Nine is the first count too large for the format: a broadcast set is one byte with a bit per
    // node, which ends at node 7.
    std::vector<uint8_t> nine_nodes(HT_TOPOLOGY_SIZE(9), 0x00);
    nine_nodes[0] = 9;
    EXPECT_FALSE(graph_is_well_formed(nine_nodes.data()));
}

}  // namespace
}  // namespace htfabric
