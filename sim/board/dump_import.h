// Import of a real board: the text of `lspci -xxx` or `lspci -xxxx` (also the
// hex blocks inside `lspci -vvv -xxx`) becomes a machine description in the
// format of docs/machine-format.md. The northbridges (bus 0, devices 24 to 31)
// give the sockets, their links and the board's bus ranges; devices with a
// HyperTransport slave capability give the chains' devices. What the dump
// cannot tell is written with a comment saying it is assumed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "board/dump_reader.h"
#include "board/dump_routing.h"

namespace sim {

struct ImportResult {
    std::string yaml;  // the machine description
    // Things the module cannot work with, or that the import had to guess
    // where a wrong guess changes the run: "FILE:LINE: warning: TEXT", for the
    // tool to print on stderr. Plain assumptions are comments in the YAML.
    std::vector<std::string> warnings;
    // What the dump leaves open that a comparison with the dump depends on
    // (several pairings of the coherent links the routing allows), one
    // sentence each, for `diff` to show.
    std::vector<std::string> notes;
};

// Parses the dump and builds the description. Throws DumpError as
// parse_lspci does, and for a dump without a northbridge, with a gap in the
// node numbers, without a node's function 0, or with a northbridge of neither
// family 0Fh nor 10h.
ImportResult import_lspci(std::string_view text, const std::string &file_name);
ImportResult import_dump(const LspciDump &dump, const std::string &file_name);

// One node of a dump, as the import reads it: its northbridge (bus 0,
// device 24 + node) and its family.
struct DumpNode {
    int node = 0;
    std::string address;  // "00:18"
    std::string family;   // "10h", "0Fh"
    NodeRouting routing;  // its routing entries, by field
};
// The dump's nodes in order. Throws DumpError as import_dump does for its
// northbridges.
std::vector<DumpNode> dump_nodes(const LspciDump &dump, const std::string &file_name);

}  // namespace sim
