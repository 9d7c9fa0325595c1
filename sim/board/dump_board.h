// What an lspci dump tells of the board: its nodes with their family, links
// and routing entries, which coherent link ends meet, the chains and their
// devices, the board's configuration maps, and how the module will number the
// nodes and give out the buses. The import writes its description from this.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/dump_import.h"
#include "board/dump_routing.h"

namespace sim::dump {

enum class Fam { F10h, F0Fh };

constexpr uint32_t KEY_10H = 0x0F01;
constexpr uint32_t KEY_0FH = 0x0F00;
// Function 0 device IDs of the two families' northbridges.
constexpr uint32_t NB_DEVICE_10H = 0x1200;
constexpr uint32_t NB_DEVICE_0FH = 0x1100;

inline uint32_t field(uint32_t value, int hi, int lo) {
    return (value >> lo) & ((hi - lo == 31) ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1));
}

inline const char *family_name(Fam f) { return f == Fam::F10h ? "10h" : "0Fh"; }

// One processor link end as the dump shows it.
struct LinkEndRegs {
    uint8_t link = 0;
    uint32_t control = 0;    // B+0x04
    uint32_t frequency = 0;  // B+0x08
    uint32_t buses = 0;      // B+0x14
    uint32_t type = 0;       // B+0x18

    bool connected() const { return (type & 1) != 0; }
    bool noncoherent() const { return (type & 4) != 0; }
    bool failed() const { return field(control, 4, 4) != 0; }
};

struct Node {
    int index = 0;  // socket, = device - 24
    std::array<const DumpFunction *, 5> fn{};
    Fam family = Fam::F10h;
    std::string family_source;
    std::optional<uint32_t> f3xfc;
    bool key_unusable = false;  // F3xFC names neither family
    uint8_t link_limit = 3;     // links 0 to link_limit - 1 are in the dump
    std::vector<LinkEndRegs> links;
    bool routing_on = false;
    std::array<int, 8> request{};  // per target: link, 15 self, -1 none or several
    NodeRouting routing;           // every entry by field

    const DumpFunction *f(int n) const { return fn[static_cast<size_t>(n)]; }
    std::optional<uint32_t> reg(int function, uint16_t offset) const {
        const DumpFunction *d = f(function);
        return d ? d->dword(offset) : std::nullopt;
    }
    const LinkEndRegs *link(int l) const {
        for (const LinkEndRegs &e : links) {
            if (e.link == l) {
                return &e;
            }
        }
        return nullptr;
    }
    int line() const { return fn[0]->line; }
    int line_of(int function) const { return f(function) ? f(function)->line : line(); }
};

struct End {
    int socket = 0;
    int link = 0;
};

struct Pair {
    End a, b;
    std::string why;  // the comment
};

struct Chain {
    int socket = 0;
    int link = 0;
    std::optional<uint8_t> bus;                 // the chain's secondary bus on the board
    std::vector<const DumpFunction *> devices;  // in chain order, nearest the host first
    std::string order;  // how the order was told, for the description's comment
};

struct BoardMap {
    int index = 0;
    uint32_t value = 0;
    uint8_t secondary = 0, subordinate = 0, node = 0, link = 0;
};

// The slave capability of a device function, and what else its list holds.
struct DeviceCaps {
    uint16_t slave = 0;
    bool retry = false;
    bool gen3 = false;
};

std::optional<DeviceCaps> device_caps(const DumpFunction &f);
enum class BusPlan { Defaults, StartIncrement, Rules };
struct RangeRule {
    int socket, link;
    uint8_t secondary, subordinate;
};

inline bool is_northbridge(const DumpFunction &f) {
    return f.domain == 0 && f.bus == 0 && f.device >= 24;
}

inline uint8_t sb_link(const Node &n) {
    return static_cast<uint8_t>(field(*n.reg(0, 0x64), 10, 8));
}

// The board as the import reads it off the dump.
struct DumpBoard {
    const LspciDump *dump = nullptr;
    std::string file;
    std::vector<Node> nodes;
    std::vector<Pair> pairs;
    std::vector<End> unpaired;
    std::vector<Chain> chains;
    std::vector<BoardMap> maps;
    std::string map_source;
    int map_source_node = 0;
    std::vector<int> number;
    std::vector<int> module_order;
    BusPlan bus_plan = BusPlan::Defaults;
    uint8_t bus_start = 0, bus_increment = 0x40;
    std::vector<RangeRule> range_rules;
    bool short_devices = false;
    std::vector<std::string> warnings;
    // What the dump leaves open that a comparison with it depends on.
    std::vector<std::string> notes;
    // Several pairings of the coherent links fit the routing: which, and the
    // registers that would decide. Empty: one fits, or none.
    std::string pairing_note;

    // "FILE:LINE: warning: TEXT" into warnings.
    void warn(int line, const std::string &text);
    Chain *find_chain(int socket, int link);
    const BoardMap *board_map(int socket, int link) const;
};

// Reads the board off the dump. Throws DumpError as import_dump does.
DumpBoard infer_board(const LspciDump &dump, const std::string &file);
// The dump's nodes and their families alone.
std::vector<DumpNode> read_nodes(const LspciDump &dump, const std::string &file);

}  // namespace sim::dump
