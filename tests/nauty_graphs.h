// Small graphs through nauty: the graph6 lines that geng writes, and nauty's
// canonical labelling.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace test {

// An undirected simple graph of up to eight nodes: rows[v] bit u set when v
// and u are joined.
struct SmallGraph {
    uint8_t n = 0;
    std::array<uint8_t, 8> rows{};
};

// A canonical form: equal for two graphs exactly when they are isomorphic.
struct CanonicalForm {
    uint8_t n = 0;
    uint64_t rows = 0;  // row v of the canonically labelled graph in bits 8v to 8v + 7
    bool operator==(const CanonicalForm &) const = default;
    auto operator<=>(const CanonicalForm &) const = default;
};

// The canonically labelled graph in graph6, for messages.
std::ostream &operator<<(std::ostream &out, const CanonicalForm &form);

// nauty's canonical form (densenauty with getcanon).
CanonicalForm canonical_form(const SmallGraph &g);

// The graph in graph6, as geng and every nauty tool read and write it.
std::string to_graph6(const SmallGraph &g);

// One graph6 line of one to eight nodes; throws std::runtime_error naming the
// problem for anything else.
SmallGraph from_graph6(const std::string &line);

// Every graph of a file of graph6 lines; throws std::runtime_error naming the
// file and the line when it cannot be read or a line is no graph of one to
// eight nodes.
std::vector<SmallGraph> read_graph6_file(const std::string &path);

}  // namespace test
