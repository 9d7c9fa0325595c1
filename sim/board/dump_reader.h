// The text of `lspci -xxx` or `lspci -xxxx` (also the hex blocks inside
// `lspci -vvv -xxx`) read into its PCI functions and their configuration
// bytes, with the exact line of every problem.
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

namespace dump {

// The hex texts of the import's messages and comments: "0x001F" (digits wide),
// "1F", "001f".
std::string hex(uint32_t value, int digits);
std::string upper_hex(uint32_t value);
std::string lower_hex(uint32_t value, int digits);

}  // namespace dump

}  // namespace sim
