// Import of a real board: the text of `lspci -xxx` or `lspci -xxxx` (also the
// hex blocks inside `lspci -vvv -xxx`) becomes a machine description in the
// format of docs/machine-format.md. The northbridges (bus 0, devices 24 to 31)
// give the sockets, their links and the board's bus ranges; devices with a
// HyperTransport slave capability give the chains' devices. What the dump
// cannot tell is written with a comment saying it is assumed.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A dump that cannot be used. what() is the one message to show:
// "FILE:LINE: PROBLEM". LINE 0 names the dump as a whole (no device, no
// northbridge).
class DumpError : public std::runtime_error {
  public:
    DumpError(std::string file, int line, std::string problem);

    const std::string &file() const { return file_; }
    int line() const { return line_; }
    const std::string &problem() const { return problem_; }

  private:
    std::string file_;
    int line_;
    std::string problem_;
};

// One PCI function of the dump, with the configuration bytes that lspci
// showed: 64, 256 or 4096 of them, from offset 0.
struct DumpFunction {
    uint32_t domain = 0;
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;
    std::string description;  // the header's text after the address
    int line = 0;             // the header line
    std::vector<uint8_t> bytes;

    bool has(uint16_t offset) const { return offset + 4u <= bytes.size(); }
    // The dword at offset, when the dump holds it.
    std::optional<uint32_t> dword(uint16_t offset) const;
    // "00:18.3", with the domain in front when it is not 0.
    std::string address() const;
};

struct LspciDump {
    std::vector<DumpFunction> functions;  // in the order of the text

    const DumpFunction *find(uint32_t domain, uint8_t bus, uint8_t device, uint8_t function) const;
};

// Reads the hex blocks of lspci's output. Throws DumpError for a text that is
// not such a dump: a line that is neither a device header, a hex line, an
// indented description line under a header, a comment (#) nor blank; a hex
// line before any header; a hex line of other than 16 bytes; an offset out
// of order; a block of other than 64, 256 or 4096 bytes; a header without hex
// lines; a function given twice; no device at all.
LspciDump parse_lspci(std::string_view text, const std::string &file_name);

struct ImportResult {
    std::string yaml;  // the machine description
    // Things the module cannot work with, or that the import had to guess
    // where a wrong guess changes the run: "FILE:LINE: warning: TEXT", for the
    // tool to print on stderr. Plain assumptions are comments in the YAML.
    std::vector<std::string> warnings;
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
};
// The dump's nodes in order. Throws DumpError as import_dump does for its
// northbridges.
std::vector<DumpNode> dump_nodes(const LspciDump &dump, const std::string &file_name);

}  // namespace sim
