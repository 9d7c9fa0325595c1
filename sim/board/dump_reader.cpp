// The lspci hex dump read line by line into its functions.
#include "board/dump_reader.h"

#include <cctype>
#include <cstdio>
#include <unordered_map>

#include "board/printable.h"

namespace sim {

// The parts come from the input (a token of the dump quoted in the problem):
// they are kept as a terminal may show them. A problem of the dump as a whole
// (line 0) names the file alone.
DumpError::DumpError(std::string file, int line, std::string problem)
    : std::runtime_error(printable(file) + (line == 0 ? "" : ":" + std::to_string(line)) + ": " +
                         printable(problem)),
      file_(printable(file)),
      line_(line),
      problem_(printable(problem)) {}

// Joins four bytes with the lowest offset as the least significant, so the bytes 22 10 00 12 give
// 0x12001022. The result is empty when fewer than four bytes remain: offset 62 of a 64-byte dump
// would need 66. The offset is not required to be a multiple of four.
std::optional<uint32_t> DumpFunction::dword(uint16_t offset) const {
    if (!has(offset)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1u]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2u]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3u]) << 24;
}

namespace dump {

// The digits argument is a minimum width, so a larger value is widened and not cut: hex(0x12345,
// 4) gives "0x12345". The buffer holds the prefix, eight digits and the terminator with room to
// spare; snprintf would cut a width beyond that room.
std::string hex(uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, value);
    return buffer;
}

std::string upper_hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X", value);
    return buffer;
}

std::string lower_hex(uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
    return buffer;
}

}  // namespace dump

using dump::lower_hex;

// A domain of 0 is left out, and parse_header reads a missing domain as 0, so headers written
// "0000:00:18.3" and "00:18.3" both come out here as "00:18.3".
std::string DumpFunction::address() const {
    std::string text = domain != 0 ? lower_hex(domain, 4) + ":" : "";
    return text + lower_hex(bus, 2) + ":" + lower_hex(device, 2) + "." + std::to_string(function);
}

// Scans the functions in text order and returns null when none matches. The pointer refers into
// the functions vector, so it must not be used after that vector grows or is destroyed.
const DumpFunction *LspciDump::find(uint32_t domain, uint8_t bus, uint8_t device,
                                    uint8_t function) const {
    for (const DumpFunction &f : functions) {
        if (f.domain == domain && f.bus == bus && f.device == device && f.function == function) {
            return &f;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The text
// ---------------------------------------------------------------------------

namespace {

// The cast is needed because isxdigit is undefined for a negative char, which a byte above 127 in
// the text can be.
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The caller must have checked that the text holds only hex digits; other characters would give a
// meaningless number. "1f" becomes 1 * 16 + 15 = 31. Callers pass at most eight digits, which is
// what 32 bits can hold.
unsigned hex_value(std::string_view digits) {
    unsigned value = 0;
    for (char c : digits) {
        value = value * 16 +
                static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                          ? c - '0'
                                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return value;
}

// Returns the number of hex digits in a row, and 0 when from is at or past the end, so callers can
// probe a short line before checking its length.
size_t hex_run(std::string_view text, size_t from) {
    size_t end = from;
    while (end < text.size() && is_hex_digit(text[end])) {
        ++end;
    }
    return end - from;
}

// "[DDDD:]BB:DD.F " at the start of a line: the address of a device header.
std::optional<DumpFunction> parse_header(std::string_view line) {
    DumpFunction f;
    size_t pos = 0;
    const size_t first = hex_run(line, 0);
    // Only a run of four to eight digits before a colon is a domain. A run of two is left for the
    // bus check below, with pos still 0. For "0000:00:18.3" the run is 4 and pos becomes 5.
    if (first >= 4 && first <= 8 && first < line.size() && line[first] == ':') {
        f.domain = hex_value(line.substr(0, first));
        pos = first + 1;
    }
    // The length test comes before the indexing, so a short line is rejected without reading past
    // its end. With pos 0, "00:18.3" has its colon at 2, the device at 3 and 4, the dot at 5 and
    // the function at 6. PCI has functions 0 to 7 only.
    if (hex_run(line, pos) != 2 || line.size() < pos + 7 || line[pos + 2] != ':' ||
        hex_run(line, pos + 3) != 2 || line[pos + 5] != '.' || line[pos + 6] < '0' ||
        line[pos + 6] > '7') {
        return std::nullopt;
    }
    const unsigned device = hex_value(line.substr(pos + 3, 2));
    // A PCI device number has five bits, so two hex digits such as "20" (32) can be too large.
    // After the function digit only a space or the end of the line may follow, which refuses text
    // such as "00:18.35".
    if (device > 31 || (line.size() > pos + 7 && line[pos + 7] != ' ')) {
        return std::nullopt;
    }
    f.bus = static_cast<uint8_t>(hex_value(line.substr(pos, 2)));
    f.device = static_cast<uint8_t>(device);
    f.function = static_cast<uint8_t>(line[pos + 6] - '0');
    const size_t text = line.find_first_not_of(' ', pos + 7);
    f.description = text == std::string_view::npos ? "" : std::string(line.substr(text));
    return f;
}

// Quotes at most the first 40 bytes, so that a very long line does not flood the error message.
std::string excerpt(std::string_view line) {
    std::string text(line.substr(0, 40));
    if (line.size() > 40) {
        text += "...";
    }
    return "'" + text + "'";
}

class DumpParser {
  public:
    explicit DumpParser(const std::string &file) : file_(file) {}

    // Splits the text at line feeds, drops a carriage return before each, and numbers the lines
    // from 1, blank ones and comments included, so that messages match the file. The last line
    // needs no line feed: end is then the text's size, and start passes it.
    LspciDump parse(std::string_view text) {
        int number = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            ++number;
            take_line(line, number);
            start = end + 1;
        }
        // No blank line or header need follow the last function, so its block is closed here.
        // Without this call it would be lost, and a truncated last block would go unnoticed.
        close_block();
        if (dump_.functions.empty()) {
            throw DumpError(file_, 0,
                            "not an lspci hex dump: no device header with hex lines "
                            "(lspci -xxx or -xxxx shows them)");
        }
        // A member is not moved implicitly on return, hence the std::move. It empties the parser's
        // result, so a parser serves for one text.
        return std::move(dump_);
    }

  private:
    // Outside means no function is open; Header means a header was read but no hex line yet; Hex
    // means current_ holds at least one hex line. Only take_line, hex_line and close_block change
    // the state.
    enum class State { Outside, Header, Hex };

    [[noreturn]] void fail(int line, const std::string &problem) const {
        throw DumpError(file_, line, problem);
    }

    void take_line(std::string_view line, int number) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) {
            // A blank line ends a hex block; lspci separates devices by one.
            if (state_ == State::Hex) {
                // In the Header state a blank line changes nothing, so the hex lines may still
                // follow it.
                close_block();
            }
            return;
        }
        // Comments are skipped before the indentation test, so an indented one is accepted in any
        // state, even between two hex lines.
        if (line[first] == '#') {
            return;
        }
        if (first > 0) {
            // The indented description lines of lspci -v sit between a
            // header and its hex lines.
            if (state_ == State::Header) {
                return;
            }
            unexpected(line, number);
        }
        const size_t digits = hex_run(line, 0);
        // Hex lines and headers can both begin with two hex digits and a colon. What follows the
        // colon decides: a space or the end of the line makes "00: 22 ..." a hex line, while
        // "00:18.3" falls through to parse_header. Offsets from 100 on have three digits.
        if ((digits == 2 || digits == 3) && line.size() > digits && line[digits] == ':' &&
            (line.size() == digits + 1 || line[digits + 1] == ' ')) {
            hex_line(line, digits, number);
            return;
        }
        if (auto header = parse_header(line)) {
            // Closes the previous function first, so its missing or truncated hex block is
            // reported before any problem of this header. It also resets current_ for the new one.
            close_block();
            header->line = number;
            // emplace keeps an existing entry, so on a duplicate first->second is still the line
            // of the earlier header.
            const auto [first, added] = lines_.emplace(key(*header), number);
            if (!added) {
                fail(number, header->address() + " appears twice (first at line " +
                                 std::to_string(first->second) + ")");
            }
            current_ = std::move(*header);
            state_ = State::Header;
            return;
        }
        unexpected(line, number);
    }

    // Inside a hex block the message names the offset that should come next, which equals the
    // bytes read so far: after two hex lines that is "20".
    [[noreturn]] void unexpected(std::string_view line, int number) const {
        if (state_ == State::Hex) {
            fail(number, "expected the hex line at offset " +
                             lower_hex(static_cast<uint32_t>(current_.bytes.size()), 2) + " of " +
                             current_.address() + ", found " + excerpt(line));
        }
        fail(number,
             "not a line of an lspci hex dump: expected a device header "
             "'BB:DD.F Class: Name', a hex line 'OFF: 16 bytes', or a comment; found " +
                 excerpt(line));
    }

    void hex_line(std::string_view line, size_t digits, int number) {
        if (state_ == State::Outside) {
            fail(number, "hex line without a device header before it");
        }
        const unsigned offset = hex_value(line.substr(0, digits));
        const size_t expected = current_.bytes.size();
        // The offset must equal the number of bytes already stored, so a skipped, repeated or
        // swapped line is caught, and the index in bytes is the configuration offset that
        // DumpFunction::dword relies on.
        if (offset != expected) {
            fail(number, "offset " + lower_hex(offset, 2) + " out of order: " + current_.address() +
                             " expects " + lower_hex(static_cast<uint32_t>(expected), 2) + " next");
        }
        if (expected >= 4096) {
            fail(number, current_.address() + " has more than 4096 bytes");
        }
        std::vector<uint8_t> bytes;
        size_t pos = digits + 1;
        while (pos < line.size()) {
            if (line[pos] != ' ') {
                fail(number, "bytes of a hex line are separated by single spaces: " +
                                 excerpt(line.substr(pos)));
            }
            ++pos;
            const size_t run = line.find(' ', pos);
            const std::string_view token = line.substr(
                pos, run == std::string_view::npos ? std::string_view::npos : run - pos);
            // A double space or a trailing space yields an empty token, which is refused here as
            // well.
            if (token.size() != 2 || !is_hex_digit(token[0]) || !is_hex_digit(token[1])) {
                fail(number, "'" + std::string(token) + "' is not a hex byte");
            }
            bytes.push_back(static_cast<uint8_t>(hex_value(token)));
            pos += token.size();
        }
        if (bytes.size() != 16) {
            fail(number,
                 "hex line at offset " + lower_hex(offset, 2) + " holds " +
                     std::to_string(bytes.size()) + " bytes, not 16: " +
                     (bytes.size() < 16 ? "truncated" : "too many; lspci shows 16 bytes a line"));
        }
        current_.bytes.insert(current_.bytes.end(), bytes.begin(), bytes.end());
        state_ = State::Hex;
        // Kept so that close_block can point at the last hex line when the block turns out too
        // short.
        last_hex_line_ = number;
    }

    // Ends the open function, if there is one, at a blank line after hex lines, at the next header
    // or at the end of the text. With nothing open it only resets the state, so calling it twice
    // does no harm.
    void close_block() {
        if (state_ == State::Header) {
            fail(current_.line,
                 current_.address() + " has no hex lines (lspci -xxx or -xxxx shows them)");
        }
        if (state_ == State::Hex) {
            const size_t size = current_.bytes.size();
            // Only now is the block's length known to be final. A block of 48 bytes is refused
            // with the message that it ends after offset 20, the start of its last line (48 - 16 =
            // 32).
            if (size != 64 && size != 256 && size != 4096) {
                fail(last_hex_line_, "the hex block of " + current_.address() +
                                         " ends after offset " +
                                         lower_hex(static_cast<uint32_t>(size - 16), 2) + " (" +
                                         std::to_string(size) +
                                         " bytes): truncated; lspci shows 64, 256 or 4096 bytes");
            }
            dump_.functions.push_back(std::move(current_));
        }
        // The moved-from function is replaced by a fresh one, since hex_line takes the size of
        // current_.bytes as the next offset.
        current_ = DumpFunction{};
        state_ = State::Outside;
    }

    // A function's address as one number, for the look-up of functions
    // given twice: one look-up per header keeps a dump of 16 MiB quick.
    static uint64_t key(const DumpFunction &f) {
        // The fields do not overlap: function in bits 0 to 2, device in 3 to 7, bus in 8 to 15,
        // domain from 16 up. parse_header guarantees the ranges. 00:18.3 gives 0x18 << 3 | 3 =
        // 0xC3. A 32-bit domain needs the 64-bit type.
        return static_cast<uint64_t>(f.domain) << 16 | static_cast<uint64_t>(f.bus) << 8 |
               static_cast<uint64_t>(f.device) << 3 | f.function;
    }

    // Only a reference, so the file name must outlive the parser. In parse_lspci the parser is a
    // temporary that ends before the argument does.
    const std::string &file_;
    std::unordered_map<uint64_t, int> lines_;  // the header line of each address
    LspciDump dump_;
    DumpFunction current_;
    State state_ = State::Outside;
    int last_hex_line_ = 0;
};

}  // namespace

LspciDump parse_lspci(std::string_view text, const std::string &file_name) {
    return DumpParser(file_name).parse(text);
}

}  // namespace sim
