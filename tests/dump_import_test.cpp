// The import of a board's lspci hex dump: the real dump of a two-socket
// family 0Fh server, small dumps written here register by register, and the
// texts that must be refused.
#include "board/dump_import.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/host.h"
#include "report/board_diff.h"
#include "report/lspci.h"
#include "run/build_setting.h"
#include "run/run.h"

namespace sim {
namespace {

// ---- writing dumps ----

struct Fn {
    std::string address;  // "00:18.0"
    // Keys are byte offsets and values whole dwords. The dword must fit inside size, because
    // lspci_text writes its four bytes without a bounds check; registers that are not listed print
    // as zero.
    std::map<uint16_t, uint32_t> regs;
    size_t size = 256;
};

std::string lspci_text(const std::vector<Fn> &functions) {
    std::string text;
    for (const Fn &f : functions) {
        std::vector<uint8_t> bytes(f.size, 0);
        for (const auto &[offset, value] : f.regs) {
            for (int i = 0; i < 4; ++i) {
                // Configuration space is little-endian, so the lowest byte goes first: 0x12001022
                // is printed as 22 10 00 12.
                bytes[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
            }
        }
        text += f.address + " Host bridge: test function\n";
        char line[24];
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i % 16 == 0) {
                // Two digits are the minimum width, not the maximum: offsets from 0x100 on print
                // with three, such as "100:", so 4096-byte functions need no other format.
                std::snprintf(line, sizeof line, "%02zx:", i);
                text += line;
            }
            std::snprintf(line, sizeof line, " %02x", bytes[i]);
            text += line;
            if (i % 16 == 15) {
                text += "\n";
            }
        }
        text += "\n";
    }
    return text;
}

// Values of the link type register at B+0x18. A link that a node does not list gets 0 there, which
// stands for unconnected.
constexpr uint32_t COHERENT = 0x03, NONCOHERENT = 0x07;

struct LinkInDump {
    int link;
    uint32_t type;
    // The low byte 0x20 has Init Complete (bit 5) set and link failure (bit 4) clear, so a link
    // given only by number and type is one that came up.
    uint32_t control = 0x11110020;  // 16-bit capabilities and widths
    // The upper half is the frequency capability, which the importer reports as freq_cap 0x8075.
    uint32_t frequency = 0x80750600;
    uint32_t buses = 0;
};

// The defaults give a lone family 10h node with 256-byte functions and no function 4. Several
// tests fill this with designated initialisers, which must follow the order of declaration, so
// moving a field can stop them from compiling.
struct NodeInDump {
    int node = 0;
    bool f10h = true;
    int node_count = 1;
    int sb_link = 0;
    std::vector<LinkInDump> links;
    // A target without an entry gets the node's own self route, so a test only has to list the
    // nodes reached over a link.
    std::map<int, int> routes;  // target -> link (15: the node itself)
    std::vector<uint32_t> maps;
    uint32_t f3xe8 = 0x00001000;  // two cores
    uint32_t f3xfc = 0x00100F42;
    // Applies to each function of the node. Extras at 0x100 or above need 4096 here, or lspci_text
    // would write behind its byte image.
    size_t size = 256;
    // Function 4 is printed only when with_f4 is set and the node is family 10h. Links 4 to 7 live
    // there, so without it they do not appear in the dump.
    bool with_f1 = true, with_f3 = true, with_f4 = false;
    std::map<uint16_t, uint32_t> f3_extra, f4_extra;
};

// An entry holds three fields, for requests, responses and broadcasts, in which the lowest bit
// means the node itself and bit 1 + link means that link. The fields start at bits 0, 9 and 18 for
// family 10h and at 0, 8 and 16 for 0Fh. Link 0 gives 0x00040402 on family 10h and 0x00010202 on
// 0Fh. The broadcast field names only the node itself in both branches.
uint32_t route_entry(bool f10h, int link) {
    const int response_self = f10h ? 9 : 8, broadcast_self = f10h ? 18 : 16;
    if (link == 15) {
        return 1u | 1u << response_self | 1u << broadcast_self;
    }
    return 1u << (1 + link) | 1u << (response_self + 1 + link) | 1u << broadcast_self;
}

// Turns a node description into the PCI functions that lspci would show for it, in ascending
// function order. Functions 0 and 4 are both filled in first because the links are spread over
// them; which functions are put out is decided afterwards.
std::vector<Fn> northbridge(const NodeInDump &n) {
    char dev_text[8];
    // Node 0 is device 24, written in hex, so its functions are named 00:18.x and those of node 1
    // 00:19.x.
    std::snprintf(dev_text, sizeof dev_text, "00:%02x", 24 + n.node);
    const std::string dev = dev_text;
    auto id = [&](int fn) {
        // The device ID goes in the upper half and the vendor ID in the lower one: function 3 of a
        // family 10h node reads 0x12031022. The addition binds tighter than the shift, and the
        // shift tighter than the OR.
        return (static_cast<uint32_t>(n.f10h ? 0x1200 : 0x1100) + fn) << 16 | 0x1022;
    };
    // Bit 20 of the dword at 0x04 is the status bit for a capability list, and 0x34 points to its
    // first entry, here the block of link 0 at 0x80.
    Fn f0{dev + ".0", {{0x00, id(0)}, {0x04, 0x00100000}, {0x34, 0x80}}, n.size};
    // Eight entries are written whatever the number of nodes, one for each possible target from
    // 0x40 to 0x5C.
    for (int t = 0; t < 8; ++t) {
        const auto r = n.routes.find(t);
        f0.regs[static_cast<uint16_t>(0x40 + 4 * t)] =
            r != n.routes.end() ? route_entry(n.f10h, r->second) : route_entry(n.f10h, 15);
    }
    // The node's own ID sits in the low bits and the node count minus one from bit 4 on: node 1 of
    // 2 gives 0x11. node_count_after reads the same field back from the simulated machine.
    f0.regs[0x60] = static_cast<uint32_t>(n.node | (n.node_count - 1) << 4);
    f0.regs[0x64] = static_cast<uint32_t>(n.sb_link) << 8;
    f0.regs[0x6C] = 0x00000004;  // routing on
    Fn f4{dev + ".4", {{0x00, id(4)}}, n.size};
    const int link_count = n.f10h ? 8 : 3;
    // Links 0 to 3 have their blocks in function 0 at 0x80, 0xA0, 0xC0 and 0xE0, and links 4 to 7
    // have theirs at the same offsets in function 4, so link 5 is at 0xA0 of function 4.
    for (int l = 0; l < link_count; ++l) {
        Fn &f = l < 4 ? f0 : f4;
        const uint16_t b = static_cast<uint16_t>(0x80 + 0x20 * (l % 4));
        // Starts as a link with nothing attached: type 0, no frequency capability, and a control
        // byte 0xD0 that has link failure, end of chain and transmitter off set but Init Complete
        // clear.
        LinkInDump link_regs{l, 0, n.f10h ? 0x007700D0u : 0x771100D0u, 0, 0};  // unconnected
        // A match replaces the whole record, so the last of two entries for one link wins. An
        // entry whose number is beyond the family's link count is never looked up.
        for (const LinkInDump &s : n.links) {
            if (s.link == l) {
                link_regs = s;
            }
        }
        // Capability header with ID 0x08 in the low byte and the pointer to the next block in bits
        // 15:8. Link 0 gives 0x2101A008, and the fourth block of a function ends the list with a
        // zero pointer.
        f.regs[b] = 0x21010008 | static_cast<uint32_t>(l % 4 < 3 ? b + 0x20 : 0) << 8;
        f.regs[b + 0x04] = link_regs.control;
        f.regs[b + 0x08] = link_regs.frequency;
        f.regs[b + 0x14] = link_regs.buses;
        f.regs[b + 0x18] = link_regs.type;
    }
    std::vector<Fn> out = {f0};
    if (n.with_f1) {
        Fn f1{dev + ".1", {{0x00, id(1)}}, n.size};
        for (size_t i = 0; i < n.maps.size(); ++i) {
            // The first map goes to F1xE0 and the second to F1xE4, so their order in maps decides
            // the register names that the importer quotes in its comments.
            f1.regs[static_cast<uint16_t>(0xE0 + 4 * i)] = n.maps[i];
        }
        out.push_back(f1);
    }
    if (n.with_f3) {
        Fn f3{dev + ".3", {{0x00, id(3)}, {0xE8, n.f3xe8}, {0xFC, n.f3xfc}}, n.size};
        for (const auto &[o, v] : n.f3_extra) {
            // Written after the defaults, so an extra at an offset already set, such as 0xE8,
            // replaces the value.
            f3.regs[o] = v;
        }
        out.push_back(f3);
    }
    if (n.with_f4 && n.f10h) {
        for (const auto &[o, v] : n.f4_extra) {
            f4.regs[o] = v;
        }
        out.push_back(f4);
    }
    return out;
}

// Devices are printed before the nodes, which matches the address order of bus 0, where the
// northbridges start at device 0x18. The order also sets the line numbers that warnings cite.
std::string dump_of(const std::vector<NodeInDump> &nodes, const std::vector<Fn> &devices = {}) {
    std::vector<Fn> all = devices;
    for (const NodeInDump &n : nodes) {
        const auto fns = northbridge(n);
        all.insert(all.end(), fns.begin(), fns.end());
    }
    return lspci_text(all);
}

// Packs a configuration map as subordinate bus [31:24], secondary bus [23:16], link from bit 8,
// node from bit 4, with the two lowest bits set. Buses 0x20 to 0x2F on link 3 of node 2 give
// 0x2F200323.
uint32_t map_value(int secondary, int subordinate, int node, int link) {
    return static_cast<uint32_t>(subordinate << 24 | secondary << 16 | link << 8 | node << 4 | 3);
}

// ---- reading results ----

std::string read_file(const std::string &path) {
    // A path that cannot be opened raises no error here; the stream stays empty and so does the
    // returned text.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string REAL_DUMP =
    std::string(HTFABRIC_TEST_MACHINES) + "/../boards/two-socket-0fh.lspci.txt";

// The edit that the importer's comment asks for: the commented-out F3xFC
// line takes the place of the active one above it.
std::string with_overrides_applied(std::string yaml) {
    // Each pass turns one "# F3xFC:" into an active key, so the search finds one fewer every time
    // and the loop ends when none is left. Text without such a line comes back unchanged.
    for (;;) {
        const size_t fix = yaml.find("# F3xFC:");
        if (fix == std::string::npos) {
            return yaml;
        }
        const size_t line_start = yaml.rfind('\n', fix) + 1;
        // Position line_start - 1 is the newline that ends the previous line, so the search starts
        // one character earlier to find the newline in front of that line.
        const size_t previous = yaml.rfind('\n', line_start - 2) + 1;
        // The later position is erased first; otherwise fix would point to the wrong place once
        // the previous line is gone. Taking out just "# " leaves the key at the indentation of its
        // neighbours, as YAML requires.
        yaml.erase(fix, 2);                           // uncomment
        yaml.erase(previous, line_start - previous);  // drop the dump's value
    }
}

// Reads the count from node 0's F0x60[6:4], which holds it minus one. A register that is still 0
// also gives 1, so a result above 1 is what proves that nodes were numbered.
uint32_t node_count_after(const RunResult &r) {
    return ((r.machine.peek(0, 0, 0x60) >> 4) & 7) + 1;
}

// ---- the real dump ----

TEST(DumpImport, RealTwoSocketServerImportsLoadsAndRunsWithTheOverride) {
    const ImportResult result = import_lspci(read_file(REAL_DUMP), "two-socket-0fh.lspci.txt");

    // Both parts read 0 in F3xFC: kept, warned about once, the fix commented out.
    ASSERT_EQ(result.warnings.size(), 1u);
    // The text is compared in full, with the dump line it cites. Both nodes share one warning,
    // which is why the list holds a single entry.
    EXPECT_EQ(result.warnings[0],
              "two-socket-0fh.lspci.txt:42: warning: nodes 0 and 1: F3xFC reads 0x00000000, which "
              "names neither family 0Fh nor 10h (older family 0Fh parts read 0 there): the module "
              "takes node 0 for a processor of neither family and stops, unless it is built with "
              "HTFABRIC_FAMILY_FROM_DEVICE_ID=1, which takes the family from the northbridge "
              "device ID (0x1100 here). The description keeps the dump's value; the "
              "commented-out F3xFC: 0x00000F00 under each lets the run go on");
    // with_overrides_applied needs exactly this layout: the active line with the dump's value, and
    // the commented one directly below it.
    EXPECT_NE(result.yaml.find("      F3xFC: 0x00000000          # the dump's value"),
              std::string::npos);
    EXPECT_NE(result.yaml.find("      # F3xFC: 0x00000F00        # to run on"), std::string::npos);
    EXPECT_NE(result.yaml.find("# not in the dump: F2"), std::string::npos);
    EXPECT_NE(result.yaml.find("# Module build: this board needs HTFABRIC_FAMILY_FROM_DEVICE_ID=1: "
                               "F3xFC of\n# node(s) 0, 1 names no family"),
              std::string::npos);
    // The dump shows no device behind the southbridge link, yet the imported chain must have one,
    // so the importer makes it up and marks it; the size check on the chain's devices below
    // expects that single one.
    EXPECT_NE(result.yaml.find("assumed: the dump holds no device of this chain"),
              std::string::npos);

    const Scenario as_dumped = load_scenario_text(result.yaml, "imported");
    ASSERT_EQ(as_dumped.machine.sockets.size(), 2u);
    for (const SocketDesc &s : as_dumped.machine.sockets) {
        EXPECT_EQ(s.family, Family::F0Fh);
        EXPECT_EQ(s.cores, 1);
        EXPECT_EQ(s.mp_capability, 2);
        EXPECT_EQ(s.sb_link, 0);
        // The key joins function and offset, 3 << 12 | 0xFC. The zero from the dump is kept as an
        // explicit override, and this is what makes the simulated module see the same unreadable
        // family as on the board.
        EXPECT_EQ(s.overrides, (std::map<uint32_t, uint32_t>{{0x30FC, 0}}));
    }
    ASSERT_EQ(as_dumped.machine.links.size(), 1u);
    const CoherentLinkDesc &link = as_dumped.machine.links[0];
    EXPECT_EQ(std::make_pair(link.a.socket, link.a.link), std::make_pair(uint8_t{0}, uint8_t{1}));
    EXPECT_EQ(std::make_pair(link.b.socket, link.b.link), std::make_pair(uint8_t{1}, uint8_t{1}));
    EXPECT_EQ(link.a.caps.freq_cap, 0x8075);
    // Code 1 stands for a 16-bit link, the same code that the small dumps put in the width fields
    // of their control registers.
    EXPECT_EQ(link.b.caps.width_in_code, 1);
    ASSERT_EQ(as_dumped.machine.chains.size(), 1u);
    EXPECT_EQ(as_dumped.machine.chains[0].link, 0);
    EXPECT_EQ(as_dumped.machine.chains[0].devices.size(), 1u);
    // Asserted before use because the optional is dereferenced next; the board's single map covers
    // buses 0x00 to 0xFF and is not the automatic one, so it has to appear as a rule.
    ASSERT_TRUE(as_dumped.host.bus_range.has_value());
    ASSERT_EQ(as_dumped.host.bus_range->size(), 1u);
    EXPECT_EQ((*as_dumped.host.bus_range)[0].subordinate, 0xFF);

    // As dumped, the module stops at node 0 (nothing is numbered), unless it
    // takes the family from the device ID (tests/family_setting_test.cpp).
    if (!family_from_device_id()) {
        // F0x60 still at 0 shows that node 0 was never given a node count. The result depends on
        // how the module was built, hence the condition.
        EXPECT_EQ(run_scenario(as_dumped).machine.peek(0, 0, 0x60), 0u);
    }

    // With the override, it finds both nodes.
    const RunResult fixed =
        run_scenario(load_scenario_text(with_overrides_applied(result.yaml), "fixed"));
    EXPECT_EQ(node_count_after(fixed), 2u);
    EXPECT_EQ(fixed.machine.peek(1, 0, 0x60) & 7, 1u);
}

// ---- small dumps ----

TEST(DumpImport, SingleFamily10hNodeWithAChainDevice) {
    NodeInDump n;
    n.sb_link = 2;
    // The extras at 0x190, 0x1FC and 0x1E0 below lie beyond the first 256 bytes and are in the
    // dump only at this size.
    n.size = 4096;
    n.with_f4 = true;
    n.f3xe8 = 0x00011000;  // two cores, MP capability 4
    // The upper half of the control value holds the width capabilities: 1 in bits 18:16 reads as
    // 16 bits in, 0 in bits 22:20 as 8 bits out. The upper half of the frequency value gives
    // freq_cap 0x01FF.
    n.links = {{2, NONCOHERENT, 0x00010020, 0x01FF0600, 0x00003F00}};
    n.maps = {map_value(0x00, 0x3F, 0, 2)};
    // F3x1FC = 0xC02D carries three values: bit 0 marks it valid, 0x2D >> 2 gives the clock FID
    // 11, and 0xC000 >> 14 gives the offset 3. F3x190 = 0x2 disables core 1, and 0x100 in F3xA0 is
    // its bit 8.
    n.f3_extra = {{0x190, 0x2}, {0xD4, 0x0C}, {0xA0, 0x100}, {0x1FC, 0x0000C02D}};
    n.f4_extra = {{0x1E0, 0x10000}};
    // A device on bus 0 with its slave capability at 0x40 (unit ID 1, two
    // units, Master Host 0) and a Retry Mode capability at 0x60.
    Fn device{"00:01.0",
              {{0x00, 0x74581022},
               {0x04, 0x00100000},
               {0x34, 0x40},
               {0x40, 0x00416008},
               {0x44, 0x00010000},
               {0x48, 0x00000000},
               {0x4C, 0x003F0000},
               {0x50, 0x00050000},
               {0x60, 0xC0000008}}};
    // The device's 0x00416008 splits into capability ID 0x08, next pointer 0x60, unit ID 1 in bits
    // 20:16 and unit count 2 in bits 25:21. Following that pointer is how the importer gets to the
    // Retry Mode capability.
    const ImportResult r = import_lspci(dump_of({n}, {device}), "one.txt");
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
    // The complete description is compared character by character, including the columns of its
    // comments, so a change in the importer's wording or alignment has to be made here too.
    const std::string expected =
        R"yaml(# Imported from "one.txt" (lspci hex dump, 4096 bytes per northbridge function): 1 node.
# What the board's firmware programmed (routing, node IDs, maps, widths,
# frequencies) is left to the module; the dump gives what the parts are
# and how they are wired. Review every line marked assumed or inferred.
# Assumed for every socket: CPUID 0x80000008 ECX of the family's default.
# Module build: the default HTFABRIC_FAMILY_FROM_DEVICE_ID=0 serves this
# board (F3xFC of every node names its family).

sockets:
  - name: "00:18"
    family: 10h                  # F3xFC family key 0x0F01
    cores: 2                     # F3xE8[13:12] = 1
    mp_capability: 4             # F3xE8[18:16] = 1
    disabled_cores: 0x2          # F3x190[3:0]
    model_stepping: 0x42         # F3xFC[7:0]
    nb_clock: {f3xd4_fid: 0x0C, f3xa0_bit8: true, f3x1fc_valid: true, f3x1fc_fid: 11, f3x1fc_offset: 3, halved: true}  # F3xD4, F3xA0, F3x1FC, F4x1E0-F4x1F0
    sb_link: 2                   # F0x64[10:8]
    # not in the dump: F2 (the module reads nothing there)

chains:
  - socket: 0
    link: 2                      # B+0x18 = 0x00000007: non-coherent, bus 0x00
    host: {width_in: 16, width_out: 8, freq_cap: 0x01FF}
    devices:                     # the chain's one device
      - name: "00:01.0"          # "Host bridge: test function"
        vendor_device_id: 0x74581022
        unit_count: 2            # slave capability at 0x40: unit ID 1
        upstream_link: 0         # Master Host [26]
        link0: {width_in: 16, width_out: 8, freq_cap: 0x003F}
        link1: {width_in: 8, width_out: 8, freq_cap: 0x0005}
        retry_capability: true

# host: the board's bus ranges (F1xE0-F1xEC) are the automatic ones
)yaml";
    EXPECT_EQ(r.yaml, expected);
    // Loading the text back checks that the importer writes keys and ranges the scenario loader
    // accepts, and that the values survive the round trip.
    const Scenario s = load_scenario_text(r.yaml, "one");
    const SocketDesc &socket = s.machine.sockets[0];
    EXPECT_EQ(socket.nb_clock.f3x1fc_fid, 11);
    EXPECT_EQ(socket.nb_clock.f3x1fc_offset, 3);
    EXPECT_TRUE(socket.nb_clock.halved);
    EXPECT_EQ(s.machine.chains[0].devices[0].unit_count, 2);
    EXPECT_EQ(node_count_after(run_scenario(s)), 1u);
}

// A chain device for the chain-order cases: its slave capability at 0x40
// (unit ID, one unit, Master Host), link control 0x44 + 4l, frequency 0x4C + 4l.
Fn chain_device(const std::string &address, unsigned unit_id, unsigned master_host,
                std::array<uint32_t, 2> control, std::array<uint32_t, 2> frequency) {
    // The unit ID starts at bit 16, the unit count of 1 sits at bit 21 and Master Host at bit 26,
    // so unit 8 with host link 0 gives 0x00280008. A unit ID above 31 would run into the count.
    // The size stays at the default 256 bytes.
    return Fn{address,
              {{0x00, 0x74581022},
               {0x04, 0x00100000},
               {0x34, 0x40},
               {0x40, 0x08 | unit_id << 16 | 1u << 21 | master_host << 26},
               {0x44, control[0]},
               {0x48, control[1]},
               {0x4C, frequency[0]},
               {0x50, frequency[1]}}};
}

// The chain's order from the dump: the device whose far link (the one
// Master Host does not name) shows the chain's end comes last, whatever its
// unit ID; where no device shows it, the unit IDs give the order, assumed.
TEST(DumpImport, ChainOrderComesFromTheLinkThatEndsTheChain) {
    // UP alone carries 16-bit widths and no status bits. With Init Complete clear on both links of
    // a device, its absence says nothing about the end of the chain; it counts only when the link
    // towards the host has it set.
    constexpr uint32_t UP = 0x00110000, EOC = 1u << 6, OFF = 1u << 7, INIT = 1u << 5;
    // A capability that is not zero, so the link exists. A case that passes 0 instead describes a
    // device with just one link.
    constexpr uint32_t FREQ = 0x00750000;
    struct Case {
        const char *name;
        std::vector<Fn> devices;
        std::vector<std::string> order;  // device names in chain order
        // Left empty where only the order matters; the comparison of the comment is then skipped.
        std::string comment;
    };
    // Each case lists 00:01.0 with unit ID 1 first, so both the dump order and the unit IDs would
    // put it in front. Where it is expected last, only the evidence on its far link can have moved
    // it. In the case with the host on link 1, both devices show end of chain on link 0, but for
    // 00:08.0 that is the link towards the host and must be ignored.
    const std::vector<Case> cases = {
        {"end of chain on the southbridge's link 1",
         {chain_device("00:01.0", 1, 0, {UP, UP | EOC}, {FREQ, FREQ}),
          chain_device("00:08.0", 8, 0, {UP, UP}, {FREQ, FREQ})},
         {"00:08.0", "00:01.0"},
         "in chain order: 00:01.0 ends the chain (link 1: end of chain)"},
        {"transmitter off",
         {chain_device("00:01.0", 1, 0, {UP, UP | OFF}, {FREQ, FREQ}),
          chain_device("00:08.0", 8, 0, {UP, UP}, {FREQ, FREQ})},
         {"00:08.0", "00:01.0"},
         "in chain order: 00:01.0 ends the chain (link 1: transmitter off)"},
        {"one link",
         {chain_device("00:01.0", 1, 0, {UP, 0}, {FREQ, 0}),
          chain_device("00:08.0", 8, 0, {UP, UP}, {FREQ, FREQ})},
         {"00:08.0", "00:01.0"},
         "in chain order: 00:01.0 ends the chain (link 1: no frequency capability, a device "
         "with one link)"},
        {"Init Complete",
         {chain_device("00:01.0", 1, 0, {UP | INIT, UP}, {FREQ, FREQ}),
          chain_device("00:08.0", 8, 0, {UP | INIT, UP | INIT}, {FREQ, FREQ})},
         {"00:08.0", "00:01.0"},
         "in chain order: 00:01.0 ends the chain (link 1: Init Complete clear, set on link 0)"},
        {"the host on link 1: link 0 is the far one, and only the far one counts",
         {chain_device("00:01.0", 1, 1, {UP | EOC, UP}, {FREQ, FREQ}),
          chain_device("00:08.0", 8, 0, {UP | EOC, UP}, {FREQ, FREQ})},
         {"00:08.0", "00:01.0"},
         ""},
        {"three devices: the tunnels in front of the last by unit ID",
         {chain_device("00:01.0", 1, 0, {UP, UP | EOC | OFF}, {FREQ, FREQ}),
          chain_device("00:08.0", 8, 0, {UP, UP}, {FREQ, FREQ}),
          chain_device("00:04.0", 4, 0, {UP, UP}, {FREQ, FREQ})},
         {"00:04.0", "00:08.0", "00:01.0"},
         "in chain order: 00:01.0 ends the chain (link 1: end of chain and transmitter off); "
         "the devices in front of it in the order of their unit IDs (assumed: the dump does not "
         "tell the order of tunnels)"},
        {"nothing tells the end",
         {chain_device("00:01.0", 1, 0, {UP, UP}, {FREQ, FREQ}),
          chain_device("00:08.0", 8, 0, {UP, UP}, {FREQ, FREQ})},
         {"00:01.0", "00:08.0"},
         "in the order of their unit IDs (assumed chain order: no device's far link shows the "
         "chain's end)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NodeInDump n{.sb_link = 2, .size = 4096};
        n.links = {{2, NONCOHERENT}};
        // Maps bus 0 to link 2, which is what places the devices 00:01.0 and 00:08.0 on this
        // chain.
        n.maps = {map_value(0x00, 0x3F, 0, 2)};
        const ImportResult r = import_lspci(dump_of({n}, c.devices), "chain.txt");
        const Scenario s = load_scenario_text(r.yaml, "chain");
        ASSERT_EQ(s.machine.chains.size(), 1u);
        std::vector<std::string> order;
        for (const DeviceDesc &d : s.machine.chains[0].devices) {
            order.push_back(d.name);
        }
        EXPECT_EQ(order, c.order);
        if (!c.comment.empty()) {
            // The search runs from the devices key to the end of the line, so extra words after
            // the expected comment fail as well.
            EXPECT_NE(r.yaml.find("    devices:                     # " + c.comment + "\n"),
                      std::string::npos)
                << r.yaml;
        }
    }
}

// The simulator's own dump of a chain whose unit-ID list numbers it against
// its order (the tunnel 8, the southbridge behind it 1): imported in chain
// order, so the module's run on the import differs only in the unit IDs the
// list gave, not in a chain that cannot exist (a tunnel behind the
// southbridge, whose far link is not connected).
TEST(DumpImport, AChainNumberedAgainstItsOrderImportsInChainOrder) {
    const Scenario machine =
        load_scenario_file(std::string(HTFABRIC_TEST_MACHINES) + "/unit_ids_reversed.yaml");
    const RunResult run(machine);
    // The dump is taken after the module has run, so it shows the unit IDs that the module
    // assigned from the list. The parsed form is kept because the comparison below needs it as
    // well as the import.
    const LspciDump dump = parse_lspci(lspci_dump(run.machine), "reversed.lspci");
    const ImportResult r = import_dump(dump, "reversed.lspci");
    const Scenario s = load_scenario_text(r.yaml, "reversed");
    ASSERT_EQ(s.machine.chains.size(), 1u);
    std::vector<std::pair<std::string, uint32_t>> devices;
    for (const DeviceDesc &d : s.machine.chains[0].devices) {
        devices.emplace_back(d.name, d.vendor_device_id);
    }
    EXPECT_EQ(devices, (std::vector<std::pair<std::string, uint32_t>>{{"00:08.0", 0x74581022},
                                                                      {"00:01.0", 0x43751002}}));
    EXPECT_NE(r.yaml.find("# in chain order: 00:01.0 ends the chain (link 1: Init Complete "
                          "clear, set on link 0)"),
              std::string::npos)
        << r.yaml;
    // A fresh machine is built from the imported description and the module runs on it; its final
    // registers are then compared with the dump of the first run.
    Machine again(s.machine);
    const RunLog log = run_module(again, s.host);
    const BoardDiff diff = diff_board(dump, "reversed.lspci", s, again, log, true);
    std::vector<std::string> differences;
    for (const FieldDifference &d : diff.differences) {
        differences.push_back(d.text());
    }
    // Without the list the module numbers along the chain: the tunnel gets 1 instead of 8 and the
    // southbridge behind it 2 instead of 1. The lists must be equal, so a difference in any other
    // compared field fails the test.
    EXPECT_EQ(differences,
              (std::vector<std::string>{"device 00:08.0 0x40 base unit ID: module 1, board 8",
                                        "device 00:01.0 0x40 base unit ID: module 2, board 1"}));
}

// Text that the dump's device lines and the file's name carry into the
// description's comments is escaped as the messages escape it, and quoted:
// no control character reaches the YAML, so a CR starts no key of its own.
TEST(DumpImport, CopiedTextIsEscapedAndQuoted) {
    NodeInDump n{.sb_link = 2, .size = 4096};
    n.links = {{2, NONCOHERENT}};
    n.maps = {map_value(0x00, 0x3F, 0, 2)};
    std::string text = dump_of(
        {n}, {chain_device("00:01.0", 1, 0, {0x00110000, 0x00110040}, {0x00750000, 0x00750000})});
    const std::string plain = "00:01.0 Host bridge: test function";
    // The carriage return has no newline after it, so the dump still has one header line here. In
    // C++ a \x escape takes in every hex digit that follows; each one here is followed by a
    // character that is not a hex digit, which must stay so when the text is edited.
    text.replace(text.find(plain), plain.size(),
                 "00:01.0 Bridge: \x1b[2J\x07tunnel\r  injected: 1");
    const ImportResult r = import_lspci(text, "evil\x1b]0;name\x07.txt");
    for (const char c : r.yaml) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters.
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20)
            << "control character " << int(c) << " in\n"
            << r.yaml;
    }
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with this header.
    EXPECT_EQ(r.yaml.rfind("# Imported from \"evil\\x1b]0;name\\x07.txt\" (lspci", 0), 0u)
        << r.yaml;
    // The carriage return arrives as the four characters \x0d inside the quotes, so "injected: 1"
    // stays part of the comment and never becomes a key.
    EXPECT_NE(
        r.yaml.find("      - name: \"00:01.0\"          # \"Bridge: \\x1b[2J\\x07tunnel\\x0d  "
                    "injected: 1\"\n"),
        std::string::npos)
        << r.yaml;
    const Scenario s = load_scenario_text(r.yaml, "copied");
    ASSERT_EQ(s.machine.chains.size(), 1u);
    EXPECT_EQ(s.machine.chains[0].devices[0].name, "00:01.0");
}

// Without function 3 the dump does not hold F3xFC, where the module reads
// the family: which build the board needs is not told, and the import says
// so instead of claiming the default serves.
TEST(DumpImport, ADumpWithoutF3xFCSaysTheBuildIsNotTold) {
    NodeInDump n{.f10h = false, .sb_link = 2};
    n.links = {{2, NONCOHERENT}};
    n.with_f3 = false;
    const ImportResult r = import_lspci(dump_of({n}), "nof3.txt");
    EXPECT_NE(
        r.yaml.find("# Module build: not told by the dump. F3xFC, where the module reads\n"
                    "# the family, is not in it for node(s) 0 (no function 3). Read it on\n"
                    "# the board: where it names the family, the default\n"
                    "# HTFABRIC_FAMILY_FROM_DEVICE_ID=0 serves; where it reads 0 (older\n"
                    "# family 0Fh parts), the board needs HTFABRIC_FAMILY_FROM_DEVICE_ID=1.\n"),
        std::string::npos)
        << r.yaml;
    // The sentence for boards served by the default build must be absent, since the dump gives no
    // ground for it.
    EXPECT_EQ(r.yaml.find("serves this"), std::string::npos) << r.yaml;
    ASSERT_FALSE(r.warnings.empty());
    // Only the first warning is checked, so the importer may add others for this sparse dump.
    EXPECT_EQ(r.warnings[0],
              "nof3.txt:1: warning: node(s) 0: F3xFC is not in the dump (no function 3): the "
              "module reads the family there, so the dump does not tell whether the default build "
              "serves the board (F3xFC names the family) or it needs "
              "HTFABRIC_FAMILY_FROM_DEVICE_ID=1 (F3xFC reads 0, as on older family 0Fh parts)");
}

// Cores and MP capability by family: F3xE8[13:12], and [18:16] (family
// 10h, bit 18 without effect) or [2:1] (family 0Fh).
TEST(DumpImport, CoresAndMpCapabilityByFamily) {
    struct Case {
        bool f10h;
        uint32_t f3xe8;
        int cores, mp;
    };
    // For family 10h the MP capability is 8 >> F3xE8[17:16]: 0x00031000 has 3 there and gives 1,
    // and 0x00040000 has only bit 18 set and still gives 8. For family 0Fh the values 0 to 3 of
    // bits 2:1 stand for 1, 2, 8 and 8. Cores are F3xE8[13:12] + 1 in both, so 0x00003000 gives 4.
    const Case cases[] = {
        {true, 0x00003000, 4, 8},  {true, 0x00031000, 2, 1},  {true, 0x00040000, 1, 8},
        {true, 0x00022000, 3, 2},  {false, 0x00000000, 1, 1}, {false, 0x00001002, 2, 2},
        {false, 0x00000004, 1, 8}, {false, 0x00000006, 1, 8},
    };
    for (const Case &c : cases) {
        // The trace prints the value in decimal, so 0x00003000 shows up as 12288 in a failure
        // message.
        SCOPED_TRACE(c.f3xe8);
        NodeInDump n{.f10h = c.f10h, .size = 4096};
        n.f3xe8 = c.f3xe8;
        // Has to change with f10h, because the family is read from here; the low byte is the model
        // and stepping expected below, 0x42 or 0x51.
        n.f3xfc = c.f10h ? 0x00100F42 : 0x00000F51;
        const Scenario s = load_scenario_text(import_lspci(dump_of({n}), "e8.txt").yaml, "e8");
        EXPECT_EQ(s.machine.sockets[0].cores, c.cores);
        EXPECT_EQ(s.machine.sockets[0].mp_capability, c.mp);
        EXPECT_EQ(s.machine.sockets[0].family, c.f10h ? Family::F10h : Family::F0Fh);
        EXPECT_EQ(s.machine.sockets[0].model_stepping, c.f10h ? 0x42 : 0x51);
    }
}

TEST(DumpImport, Family10hDumpOf256BytesNamesTheMissingExtendedRegisters) {
    NodeInDump n;
    n.with_f4 = true;
    n.f3_extra = {{0xD4, 0x0A}};
    const ImportResult r = import_lspci(dump_of({n}), "short.txt");
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0],
              "short.txt:37: warning: node 0: extended registers are not in the dump (lspci -xxx "
              "shows 256 bytes, -xxxx 4096): F3x190 (disabled cores: none assumed), F3x1FC "
              "(northbridge clock: not valid assumed), F4x1E0-F4x1F0 (northbridge clock: not "
              "halved assumed)");
    EXPECT_NE(r.yaml.find("    disabled_cores: 0x0          # assumed: F3x190 is not in the dump"),
              std::string::npos);
    EXPECT_NE(r.yaml.find("# assumed, not in the dump: F3x1FC, F4x1E0-F4x1F0"), std::string::npos);
    const Scenario s = load_scenario_text(r.yaml, "short");
    EXPECT_EQ(s.machine.sockets[0].disabled_cores, 0);
    EXPECT_FALSE(s.machine.sockets[0].nb_clock.f3x1fc_valid);
}

// Two family 0Fh nodes joined by link 0 of each; node 0's link 1 and
// node 1's link 2 have failed: no routing entry names them.
TEST(DumpImport, FailedLinkIsPairedByInferenceAndKeptFailing) {
    // The default control value plus bit 4, so the widths and Init Complete stay as on a working
    // link.
    const uint32_t failed = 0x11110030;  // link failure [4] set
    NodeInDump a{.node = 0, .f10h = false, .node_count = 2, .sb_link = 2};
    a.f3xfc = 0x00000F50;
    a.f3xe8 = 0x00000002;  // MP capability 2
    a.links = {{0, COHERENT}, {1, COHERENT, failed}, {2, NONCOHERENT}};
    a.routes = {{1, 0}};
    a.maps = {map_value(0x00, 0x3F, 0, 2)};
    // Copying keeps the family, the node count and the register values the same on both nodes;
    // only the number, links and routes differ.
    NodeInDump b = a;
    b.node = 1;
    b.links = {{0, COHERENT}, {2, COHERENT, failed}};
    b.routes = {{0, 0}, {1, 15}};
    b.maps = a.maps;
    const ImportResult r = import_lspci(dump_of({a, b}), "failed.txt");
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
    const std::string expected =
        R"yaml(  - a: {socket: 0, link: 1, width_in: 16, width_out: 16, freq_cap: 0x8075, failure: persistent}
    b: {socket: 1, link: 2, width_in: 16, width_out: 16, freq_cap: 0x8075, failure: persistent}
    # inferred: the routing entries send nothing over these links; the only unpaired coherent link ends
    # link 1: B+0x04[4] link failure still set after the firmware ran: persistent assumed
)yaml";
    EXPECT_NE(r.yaml.find(expected), std::string::npos) << r.yaml;
    const Scenario s = load_scenario_text(r.yaml, "failed");
    ASSERT_EQ(s.machine.links.size(), 2u);
    // The pair that the routing confirms comes first in the list and the inferred one second, so
    // the indexes tell the working link from the failed one.
    EXPECT_EQ(s.machine.links[0].a.faults.failure, FailureMode::None);
    EXPECT_EQ(s.machine.links[1].a.faults.failure, FailureMode::Persistent);
    EXPECT_EQ(s.machine.links[1].b.faults.failure, FailureMode::Persistent);
    const RunResult run = run_scenario(s);
    EXPECT_EQ(node_count_after(run), 2u);
    // F0x44 is node 0's route to node 1. It must use link 0, with the value 0x00010202, because
    // link 1 stays broken throughout the simulated run.
    EXPECT_EQ(run.machine.peek(0, 0, 0x44), route_entry(false, 0));
}

// A node whose only coherent link failed, so the node behind it never got
// into the dump: the link is left out, with a warning.
TEST(DumpImport, FailedLinkToANodeOutsideTheDumpIsLeftOut) {
    NodeInDump n{.sb_link = 2, .size = 4096};
    // The control value has link failure set and Init Complete clear, while the type still says
    // coherent; it is the type that makes the importer look for a far end.
    n.links = {{0, COHERENT, 0x00110010}, {2, NONCOHERENT}};
    n.maps = {map_value(0x00, 0x3F, 0, 2)};
    const ImportResult r = import_lspci(dump_of({n}), "alone.txt");
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0],
              "alone.txt:1: warning: node 0 link 0 is a connected coherent link (B+0x18 = "
              "0x00000003) whose far end is not in the dump: left out, it reads as unconnected");
    const Scenario s = load_scenario_text(r.yaml, "alone");
    EXPECT_TRUE(s.machine.links.empty());
}

// Two links join the same two family 10h nodes. Node 0 sends to node 1 over
// link 0, node 1 to node 0 over link 1; links 1 and 0 are left.
TEST(DumpImport, TwoLinksBetweenTheSameNodes) {
    NodeInDump a{.node = 0, .node_count = 2, .sb_link = 2, .size = 4096};
    a.links = {{0, COHERENT}, {1, COHERENT}, {2, NONCOHERENT}};
    a.routes = {{1, 0}};
    a.maps = {map_value(0x00, 0x3F, 0, 2)};
    NodeInDump b = a;
    b.node = 1;
    b.links = {{0, COHERENT}, {1, COHERENT}};
    // Node 1 answers over link 1 although node 0 sends over link 0, so the two directions do not
    // settle which ends share a cable.
    b.routes = {{0, 1}, {1, 15}};
    const ImportResult r = import_lspci(dump_of({a, b}), "double.txt");
    // Both pairings fit every routing entry: said in a warning, in the
    // description and in a note for diff; the ends that route to each other
    // are paired first.
    const std::string open =
        "the routing entries allow 2 pairings of the coherent links; the first is taken: node 0 "
        "link 0 meets node 1 link 1 or node 1 link 0 (the routing reaches node 1 over either: "
        "only the cabling decides); node 0 link 1 meets node 1 link 0 or node 1 link 1 (the "
        "routing reaches node 1 over either: only the cabling decides)";
    EXPECT_EQ(r.warnings, std::vector<std::string>{"double.txt:1: warning: " + open});
    EXPECT_EQ(r.notes, std::vector<std::string>{open});
    EXPECT_NE(r.yaml.find("links:\n  # inferred: " + open + "\n"), std::string::npos) << r.yaml;
    EXPECT_NE(
        r.yaml.find("    # inferred: node 0 sends to node 1 over link 0, node 1 to node 0 over "
                    "link 1; the routing entries allow 2 pairings of the coherent links (see "
                    "above)\n"),
        std::string::npos)
        << r.yaml;
    const Scenario s = load_scenario_text(r.yaml, "double");
    ASSERT_EQ(s.machine.links.size(), 2u);
    auto ends = [](const CoherentLinkDesc &l) {
        return std::vector<int>{l.a.socket, l.a.link, l.b.socket, l.b.link};
    };
    // The ends that route to each other, node 0 link 0 and node 1 link 1, come first; the two ends
    // left over form the second link.
    EXPECT_EQ(ends(s.machine.links[0]), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(ends(s.machine.links[1]), (std::vector<int>{0, 1, 1, 0}));
    EXPECT_EQ(node_count_after(run_scenario(s)), 2u);
}

// Three nodes in a line 0 - 2 - 1 (device numbers): node 0's route to both
// others leaves by link 0, so only the pairing as a whole tells the wiring.
// The module numbers the middle node 1, so the bus rule names node 2 as 1.
TEST(DumpImport, LineOfThreePairsFromTheRoutingAndRenumbersTheBusRules) {
    NodeInDump n0{.node = 0, .node_count = 3, .sb_link = 2, .size = 4096};
    n0.links = {{0, COHERENT}, {2, NONCOHERENT}};
    n0.routes = {{1, 0}, {2, 0}};
    // The second map belongs to node 2 by the board's numbering. Both maps are copied to the other
    // nodes below, as each node holds the same set.
    n0.maps = {map_value(0x00, 0x1F, 0, 2), map_value(0x20, 0x2F, 2, 3)};
    NodeInDump n2 = n0;
    n2.node = 2;
    n2.links = {{1, COHERENT}, {2, COHERENT}, {3, NONCOHERENT}};
    // The middle node reaches its neighbours over different links, and this is the evidence that
    // fixes the wiring: link 1 leads to node 0 and link 2 to node 1.
    n2.routes = {{0, 1}, {1, 2}, {2, 15}};
    NodeInDump n1 = n0;
    n1.node = 1;
    n1.links = {{0, COHERENT}};
    n1.routes = {{0, 0}, {2, 0}, {1, 15}};
    const ImportResult r = import_lspci(dump_of({n0, n1, n2}), "line.txt");
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
    const Scenario s = load_scenario_text(r.yaml, "line");
    ASSERT_EQ(s.machine.links.size(), 2u);
    auto ends = [](const CoherentLinkDesc &l) {
        return std::vector<int>{l.a.socket, l.a.link, l.b.socket, l.b.link};
    };
    // Nodes 0 and 1 also send to each other over their links 0, but joining those two ends would
    // leave node 2 without a connection. Only the pairing through node 2 agrees with the routes of
    // all three nodes.
    EXPECT_EQ(ends(s.machine.links[0]), (std::vector<int>{0, 0, 2, 1}));
    EXPECT_EQ(ends(s.machine.links[1]), (std::vector<int>{1, 0, 2, 2}));
    EXPECT_NE(r.yaml.find("    - {node: 1, link: 3, secondary: 0x20, subordinate: 0x2F}  # F1xE4 = "
                          "0x2F200323; socket 2 is the module's node 1"),
              std::string::npos)
        << r.yaml;
    ASSERT_TRUE(s.host.bus_range.has_value());
    ASSERT_EQ(s.host.bus_range->size(), 2u);
    // The register says node 2, but the rule has to use the module's numbering, in which the
    // socket next to node 0 becomes node 1.
    EXPECT_EQ((*s.host.bus_range)[1].node, 1);
    EXPECT_EQ((*s.host.bus_range)[1].link, 3);
    EXPECT_EQ(node_count_after(run_scenario(s)), 3u);
}

// The host block: nothing when the board's ranges are the automatic ones,
// bus_start and bus_increment when an evenly spaced numbering gives them,
// rules otherwise.
struct BusCase {
    const char *name;
    std::vector<uint32_t> maps;  // the southbridge chain on link 2, a second chain on link 3
    const char *host;            // the host part of the YAML
};

const std::vector<BusCase> &bus_cases() {
    // Built on first use and shared by two tests, so the boards whose text is checked are the same
    // ones that are run. The automatic case gives each chain 0x40 buses from 0 on; the even one
    // starts at 0x10 with steps of 0x20; the uneven one has 16 and 128 buses, which no single step
    // can describe.
    static const std::vector<BusCase> cases = {
        {"automatic",
         {map_value(0x00, 0x3F, 0, 2), map_value(0x40, 0x7F, 0, 3)},
         "# host: the board's bus ranges (F1xE0-F1xEC) are the automatic ones\n"},
        {"even",
         {map_value(0x10, 0x2F, 0, 2), map_value(0x30, 0x4F, 0, 3)},
         "host:                            # the board's bus ranges (F1xE0-F1xEC) in the automatic "
         "numbering\n  bus_start: 0x10\n  bus_increment: 0x20\n"},
        {"uneven",
         {map_value(0x00, 0x0F, 0, 2), map_value(0x80, 0xFF, 0, 3)},
         "host:\n  bus_range:                     # the board's bus ranges (F1xE0-F1xEC), not the "
         "automatic ones\n"
         "    - {node: 0, link: 2, secondary: 0x00, subordinate: 0x0F}  # F1xE0 = 0x0F000203\n"
         "    - {node: 0, link: 3, secondary: 0x80, subordinate: 0xFF}  # F1xE4 = 0xFF800303\n"},
    };
    return cases;
}

ImportResult import_bus_case(const BusCase &c) {
    // Links 2 and 3 both carry a chain, to match the two maps of each case; no device is listed on
    // either.
    NodeInDump n{.sb_link = 2, .size = 4096};
    n.links = {{2, NONCOHERENT}, {3, NONCOHERENT}};
    n.maps = c.maps;
    return import_lspci(dump_of({n}), "maps.txt");
}

TEST(DumpImport, HostBlockReproducesTheBoardsBusRanges) {
    for (const BusCase &c : bus_cases()) {
        SCOPED_TRACE(c.name);
        const ImportResult r = import_bus_case(c);
        EXPECT_TRUE(r.warnings.empty());
        // The host part is the last block of the description, so the last blank line marks its
        // start. Comparing up to the end of the text also rules out anything after it, and the
        // expected text must itself contain no blank line.
        const size_t host = r.yaml.rfind("\n\n");
        EXPECT_EQ(r.yaml.substr(host + 2), c.host);
        EXPECT_NO_THROW(load_scenario_text(r.yaml, c.name));
    }
}

// The same boards run: the module's maps are the board's. Enable once the
// chain phase programs configuration maps.
TEST(DumpImport, RunOfTheImportReproducesTheBoardsMaps) {
    for (const BusCase &c : bus_cases()) {
        SCOPED_TRACE(c.name);
        const RunResult run = run_scenario(load_scenario_text(import_bus_case(c).yaml, c.name));
        // Whole registers are compared, so the node, the link and the two lowest bits have to
        // match as well as the bus range.
        EXPECT_EQ(run.machine.peek(0, 1, 0xE0), c.maps[0]);
        EXPECT_EQ(run.machine.peek(0, 1, 0xE4), c.maps[1]);
    }
    const ImportResult real = import_lspci(read_file(REAL_DUMP), "real");
    const RunResult fixed =
        run_scenario(load_scenario_text(with_overrides_applied(real.yaml), "fixed"));
    EXPECT_EQ(fixed.machine.peek(0, 1, 0xE0), 0xFF000003u);  // the dump's F1xE0
}

// ---- the text ----

TEST(DumpImport, ReadsVerboseOutputWithDomainsAndExtendedSpace) {
    std::string text =
        "0000:00:18.0 Host bridge: test function (rev 01)\n"
        "\tControl: I/O- Mem- BusMaster- SpecCycle-\n"
        "\tCapabilities: [80] HyperTransport: Host or Secondary Interface\n"
        "\t\tCommand: WarmRst+ DblEnd-\n";
    std::string block = lspci_text({Fn{"x", {{0x00, 0x12001022}, {0x100, 0xAABBCCDD}}, 4096}});
    // The header that lspci_text wrote for the placeholder address is cut off, because the verbose
    // header and its indented lines above take its place.
    block = block.substr(block.find('\n') + 1);  // the hex lines only
    // A line with only a tab and a comment line follow the hex block; neither may be taken for a
    // further function or a broken hex line.
    text += block + "\t\n# the end\n";
    const LspciDump dump = parse_lspci(text, "v.txt");
    ASSERT_EQ(dump.functions.size(), 1u);
    const DumpFunction &f = dump.functions[0];
    EXPECT_EQ(f.address(), "00:18.0");
    EXPECT_EQ(f.description, "Host bridge: test function (rev 01)");
    EXPECT_EQ(f.line, 1);
    EXPECT_EQ(f.bytes.size(), 4096u);
    EXPECT_EQ(f.dword(0x100), 0xAABBCCDDu);
    // 0x1000 is the first offset behind the 4096 bytes, where the reader must return no value
    // instead of a zero.
    EXPECT_FALSE(f.dword(0x1000).has_value());
}

TEST(DumpImport, RefusesTextsThatAreNoHexDumpWithTheLine) {
    const std::string good = lspci_text({Fn{"00:18.0", {}, 256}});  // 17 lines, then a blank
    auto replace_line = [&](int number, const std::string &with) {
        std::string text = good;
        size_t start = 0;
        for (int i = 1; i < number; ++i) {
            start = text.find('\n', start) + 1;
        }
        return text.replace(start, text.find('\n', start) - start, with);
    };
    // Keeps the first lines including their newlines: 8 lines are the header and 7 hex lines,
    // which is the 112 bytes in the expected message.
    auto cut_after = [&](int lines) {
        size_t end = 0;
        for (int i = 0; i < lines; ++i) {
            end = good.find('\n', end) + 1;
        }
        return good.substr(0, end);
    };
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {replace_line(5, "Segmentation fault"),
         "d.txt:5: expected the hex line at offset 30 of 00:18.0, found 'Segmentation fault'"},
        {"Hello\n" + good,
         "d.txt:1: not a line of an lspci hex dump: expected a device header 'BB:DD.F Class: "
         "Name', a hex line 'OFF: 16 bytes', or a comment; found 'Hello'"},
        {replace_line(4, "20: 00 00 00 00 00 00 00 00 00"),
         "d.txt:4: hex line at offset 20 holds 9 bytes, not 16: truncated"},
        {replace_line(4, "20: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 zz"),
         "d.txt:4: 'zz' is not a hex byte"},
        {replace_line(4, "40: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
         "d.txt:4: offset 40 out of order: 00:18.0 expects 20 next"},
        {cut_after(8),
         "d.txt:8: the hex block of 00:18.0 ends after offset 60 (112 bytes): truncated; lspci "
         "shows 64, 256 or 4096 bytes"},
        {"\n" + good.substr(good.find('\n') + 1),
         "d.txt:2: hex line without a device header before it"},
        {"00:18.0 Host bridge: x\n\n" + good,
         "d.txt:1: 00:18.0 has no hex lines (lspci -xxx or -xxxx shows them)"},
        {good + good, "d.txt:19: 00:18.0 appears twice (first at line 1)"},
        {"# nothing here\n\n",
         "d.txt: not an lspci hex dump: no device header with hex lines "
         "(lspci -xxx or -xxxx shows them)"},
        {lspci_text({Fn{"00:01.0", {}, 256}}),
         "d.txt: no northbridge in the dump: bus 0 devices 24 to 31 (00:18.0 to 00:1f.4) are "
         "absent"},
        {lspci_text({Fn{"00:18.0", {{0x00, 0x12001022}}, 64}}),
         "d.txt:1: 00:18.0 shows only 64 bytes: its northbridge registers are missing (lspci "
         "shows 256 bytes with -xxx when run as root)"},
        {lspci_text({Fn{"00:19.0", {{0x00, 0x12001022}}, 256}}),
         "d.txt:1: northbridge of node 1 (00:19) without node 0 (00:18): the nodes must be "
         "numbered from 0 without a gap"},
        {lspci_text({Fn{"00:18.3", {{0x00, 0x12031022}}, 256}}),
         "d.txt:1: node 0: function 0 (00:18.0) is not in the dump: its links and routing are "
         "unknown"},
    };
    for (const Case &c : cases) {
        try {
            import_lspci(c.text, "d.txt");
            // Reached only when the import does not throw. An exception of another type is not
            // caught here and ends the test as a failure, so a refusal must come as DumpError with
            // exactly the expected text.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const DumpError &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace sim
