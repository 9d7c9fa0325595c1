// Small graphs through nauty: graph6 lines checked and read, canonical forms
// (the calls into nauty are in nauty_glue.c).
#include "nauty_graphs.h"

#include <fstream>
#include <stdexcept>

#include "nauty_glue.h"

namespace test {

CanonicalForm canonical_form(const SmallGraph &g) {
    unsigned char canonical[8];
    nauty_glue_canonical(g.n, g.rows.data(), canonical);
    CanonicalForm out;
    out.n = g.n;
    // Row v goes into byte v: two joined nodes have rows 2 and 1, packed as 0x0102. Widening
    // before the shift matters, since row 7 moves up 56 bits.
    for (int v = 0; v < g.n; ++v) out.rows |= uint64_t{canonical[v]} << (8 * v);
    return out;
}

std::string to_graph6(const SmallGraph &g) {
    char text[16];
    nauty_glue_to_graph6(g.n, g.rows.data(), text);
    return text;
}

std::ostream &operator<<(std::ostream &out, const CanonicalForm &form) {
    SmallGraph g;
    g.n = form.n;
    // Undoes the packing in canonical_form: the cast keeps only the low byte, and rows from n on
    // stay zero.
    for (int v = 0; v < form.n; ++v) g.rows[v] = static_cast<uint8_t>(form.rows >> (8 * v));
    return out << to_graph6(g);
}

SmallGraph from_graph6(const std::string &line) {
    // graph6 of n <= 62 nodes: the byte n + 63, then the upper triangle six
    // bits to a byte, each byte 63 to 126.
    if (line.empty() || line[0] < 63 + 1 || line[0] > 63 + 8)
        throw std::runtime_error("not a graph6 graph of 1 to 8 nodes: \"" + line + "\"");
    const int n = line[0] - 63;
    // One bit per node pair, rounded up to whole six-bit groups, plus the size byte: 8 nodes have
    // 28 pairs, so 5 + 1 = 6 bytes; 1 node has none, so 1 byte.
    const size_t bytes = 1 + static_cast<size_t>((n * (n - 1) / 2 + 5) / 6);
    if (line.size() != bytes)
        throw std::runtime_error("graph6 of " + std::to_string(n) + " nodes is " +
                                 std::to_string(bytes) + " bytes long, not " +
                                 std::to_string(line.size()) + ": \"" + line + "\"");
    // Bytes above 127 fail whether char is signed (negative, below 63) or unsigned (above 126).
    for (const char c : line)
        if (c < 63 || c > 126)
            throw std::runtime_error("graph6 byte outside 63 to 126: \"" + line + "\"");
    SmallGraph out;
    out.n = static_cast<uint8_t>(n);
    nauty_glue_from_graph6(line.c_str(), out.rows.data());
    return out;
}

std::vector<SmallGraph> read_graph6_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::vector<SmallGraph> out;
    std::string line;
    // Counts from 1 for the message. A blank line is refused like any other bad line, while an
    // empty file gives an empty list.
    for (size_t number = 1; std::getline(in, line); ++number) {
        try {
            out.push_back(from_graph6(line));
        } catch (const std::runtime_error &e) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    return out;
}

}  // namespace test
