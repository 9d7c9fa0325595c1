// The simulated machine on its own: the routing of configuration accesses
// between nodes and down the chains, the registers with behaviour, and the
// post-run fabric check. Machines are built in code and driven through the
// 0xCF8/0xCFC decode, as the module drives them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/machine.h"
#include "platform/platform.h"

namespace {

using sim::Family;
using sim::Machine;
using sim::MachineDesc;
using Kind = sim::Responder::Kind;

constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;
constexpr uint32_t MSR_NB_CONFIG = 0xC001001F;
constexpr uint64_t EXTENDED_ACCESS = 1ull << 46;
constexpr int SELF = -1;

uint32_t address(unsigned bus, unsigned device, unsigned function, unsigned reg) {
    return bus << 20 | device << 15 | function << 12 | reg;
}

uint32_t nb(unsigned node, unsigned function, unsigned reg) {
    return address(0, 24 + node, function, reg);
}

// Link block B of a link: its function and offset.
uint8_t block_function(unsigned link) { return link < 4 ? 0 : 4; }
uint16_t block_offset(unsigned link) { return static_cast<uint16_t>(0x80 + 0x20 * (link & 3)); }

// A routing entry: request and response links (SELF for the node itself),
// and the broadcast field (self bit and links).
uint32_t route(Family family, int request, int response, bool broadcast_self = false,
               uint32_t broadcast_links = 0) {
    const bool f10 = family == Family::F10h;
    const unsigned response_self = f10 ? 9 : 8;
    const unsigned broadcast_bit = f10 ? 18 : 16;
    uint32_t value = request == SELF ? 1u : 1u << (request + 1);
    value |= response == SELF ? 1u << response_self : 1u << (response_self + 1 + response);
    value |= broadcast_self ? 1u << broadcast_bit : 0u;
    return value | broadcast_links << (broadcast_bit + 1);
}

sim::LinkEnd end(uint8_t socket, uint8_t link) {
    sim::LinkEnd e;
    e.socket = socket;
    e.link = link;
    return e;
}

// Sockets 0 .. n-1 in a line: link 0 of socket i joins link 1 of socket i + 1.
MachineDesc line(size_t sockets, Family family = Family::F10h) {
    MachineDesc desc;
    for (size_t i = 0; i < sockets; ++i) {
        sim::SocketDesc s;
        s.family = family;
        s.name = "cpu" + std::to_string(i);
        desc.sockets.push_back(s);
    }
    for (size_t i = 0; i + 1 < sockets; ++i) {
        desc.links.push_back(
            {end(static_cast<uint8_t>(i), 0), end(static_cast<uint8_t>(i + 1), 1)});
    }
    return desc;
}

void enable_routing(Machine &m, size_t socket) { m.poke(socket, 0, 0x6C, 0); }
void set_entry(Machine &m, size_t socket, unsigned target, uint32_t entry) {
    m.poke(socket, 0, static_cast<uint16_t>(0x40 + 4 * target), entry);
}

// Who answered the last access, from the trace.
struct LastResponder {
    std::optional<sim::TraceEntry> last;
    void attach(Machine &m) {
        m.set_trace([this](const sim::TraceEntry &e) { last = e; });
    }
};

// ---- Routing of northbridge accesses -----------------------------------------

// Three sockets in a line, routing programmed so that node 0 reaches socket 2
// as target 2 through socket 1. Each case breaks one thing.
struct RouteCase {
    const char *name;
    void (*setup)(Machine &);
    std::optional<size_t> responder;  // empty: no response
};

void two_hops(Machine &m) {
    enable_routing(m, 0);
    enable_routing(m, 1);
    set_entry(m, 0, 2, route(Family::F10h, 0, 0));
    set_entry(m, 1, 2, route(Family::F10h, 0, 0));
    set_entry(m, 1, 0, route(Family::F10h, 1, 1));  // socket 1 answers toward socket 0 over link 1
}

const RouteCase route_cases[] = {
    {"two hops answered back", two_hops, 2},
    {"answer lost at the middle node",
     [](Machine &m) {
         two_hops(m);
         set_entry(m, 1, 0, route(Family::F10h, 1, SELF));
     },
     std::nullopt},
    {"middle node takes it by its self bit",
     [](Machine &m) {
         two_hops(m);
         set_entry(m, 1, 2, route(Family::F10h, SELF, SELF));
     },
     1},
    {"no route bit",
     [](Machine &m) {
         two_hops(m);
         set_entry(m, 1, 2, 0);
     },
     std::nullopt},
    {"two route bits",
     [](Machine &m) {
         two_hops(m);
         set_entry(m, 1, 2, route(Family::F10h, 0, 0) | route(Family::F10h, 1, 1));
     },
     std::nullopt},
    {"out of an unconnected link",
     [](Machine &m) {
         two_hops(m);
         set_entry(m, 0, 2, route(Family::F10h, 3, 3));
     },
     std::nullopt},
    {"loop between sockets 0 and 1",
     [](Machine &m) {
         two_hops(m);
         set_entry(m, 1, 2, route(Family::F10h, 1, 1));
     },
     std::nullopt},
    {"socket 0 routing off takes every device number", [](Machine &) {}, 0},
    {"socket 0 entry never written takes it itself", [](Machine &m) { enable_routing(m, 0); }, 0},
};

TEST(NorthbridgeRouting, RequestsTravelByTheRoutingEntries) {
    for (const RouteCase &c : route_cases) {
        SCOPED_TRACE(c.name);
        Machine m(line(3));
        c.setup(m);
        LastResponder who;
        who.attach(m);
        const uint32_t value = m.config_read(nb(2, 0, 0x00));
        ASSERT_TRUE(who.last);
        if (c.responder) {
            EXPECT_EQ(who.last->responder.kind, Kind::Node);
            EXPECT_EQ(who.last->responder.socket, *c.responder);
            EXPECT_EQ(value, 0x12001022u);
            EXPECT_EQ(m.counts().no_response, 0u);
        } else {
            EXPECT_EQ(who.last->responder.kind, Kind::NoResponse);
            EXPECT_EQ(value, ALL_ONES);
            EXPECT_EQ(m.counts().no_response, 1u);
        }
    }
}

// A ring of eight sockets, all routing on: the request for target 1 goes
// forward to socket 5, and the answer keeps going forward round the ring to
// socket 0, eight crossings in all. Two sockets that send target 1 to each
// other loop: the write is never delivered and the read is not answered.
TEST(NorthbridgeRouting, ALoopIsNoResponseALongPathAnswers) {
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop" : "ring");
        MachineDesc desc = line(8);
        desc.links.push_back({end(7, 0), end(0, 1)});
        Machine m(desc);
        const size_t taker = 5;
        for (size_t s = 0; s < 8; ++s) {
            enable_routing(m, s);
            set_entry(m, s, 1, route(Family::F10h, s == taker ? SELF : 0, 0));
            set_entry(m, s, 0, route(Family::F10h, 0, 0));
        }
        if (loop) {
            set_entry(m, taker, 1, route(Family::F10h, 1, 0));  // back to socket 4
        }
        m.config_write(nb(1, 0, 0x68), 0x8000);
        EXPECT_EQ(m.peek(taker, 0, 0x68), loop ? 0u : 0x8000u);
        EXPECT_EQ(m.config_read(nb(1, 0, 0x68)), loop ? ALL_ONES : 0x8000u);
    }
}

// A node whose routing is off takes a request whatever its device number, and
// latches the link it arrived on as its default link.
struct LatchCase {
    Family family;
    uint8_t arrival_link;  // socket 1's end of the link from socket 0
    unsigned target;
    uint32_t routing_control;  // F0x6C of socket 1 afterwards
};

const LatchCase latch_cases[] = {
    {Family::F10h, 0, 1, 0x001}, {Family::F10h, 2, 7, 0x009},
    {Family::F10h, 5, 3, 0x105},  // sublink 1 of link 1: [3:2] = 1, [8] = 1
    {Family::F10h, 7, 0, 0x10D}, {Family::F0Fh, 2, 4, 0x009},
};

TEST(NorthbridgeRouting, NodeWithRoutingOffTakesAnyDeviceAndLatchesItsArrivalLink) {
    for (const LatchCase &c : latch_cases) {
        SCOPED_TRACE(testing::Message() << "arrival link " << int(c.arrival_link));
        MachineDesc desc = line(2, c.family);
        desc.links[0].b.link = c.arrival_link;
        desc.sockets[1].overrides[0x6C] = 0x10D;  // stale default link bits are replaced
        Machine m(desc);
        enable_routing(m, 0);
        set_entry(m, 0, c.target, route(c.family, 0, 0));
        LastResponder who;
        who.attach(m);
        const uint32_t node_id = m.config_read(nb(c.target, 0, 0x60));
        EXPECT_EQ(node_id, 0u);
        EXPECT_EQ(who.last->responder.socket, 1u);
        const uint32_t latched = c.routing_control;
        EXPECT_EQ(m.peek(1, 0, 0x6C), latched);
    }
}

// A write to F0x6C of a node whose routing is off: the answer goes back over
// the link the write came in on while routing stays off, whatever the write
// put in the default link bits; once the write turns routing on, the answer
// follows the node's entry for node 0 (still the reset self entry: lost).
struct RoutingControlWriteCase {
    const char *name;
    uint32_t write;
    bool answered;
    uint32_t routing_control;  // F0x6C of socket 1 afterwards
};

const RoutingControlWriteCase routing_control_write_cases[] = {
    {"routing stays off, default link bits cleared", 0x001, true, 0x009},
    {"routing stays off, another default link written", 0x105, true, 0x009},
    {"routing turned on", 0x008, false, 0x008},
};

TEST(NorthbridgeRouting, WriteToRoutingControlIsAnsweredOverTheArrivalLink) {
    for (const RoutingControlWriteCase &c : routing_control_write_cases) {
        SCOPED_TRACE(c.name);
        MachineDesc desc = line(2);
        desc.links[0].b.link = 2;  // the request enters socket 1 on its link 2
        Machine m(desc);
        enable_routing(m, 0);
        set_entry(m, 0, 1, route(Family::F10h, 0, 0));
        m.config_write(nb(1, 0, 0x6C), c.write);
        EXPECT_EQ(m.counts().no_response, c.answered ? 0u : 1u);
        EXPECT_EQ(m.peek(1, 0, 0x6C), c.routing_control);
    }
}

TEST(NorthbridgeRouting, DeliveredWriteTakesEffectThoughTheAnswerIsLost) {
    Machine m(line(3));
    two_hops(m);
    set_entry(m, 1, 0, 0);  // socket 1 cannot send answers back
    m.config_write(nb(2, 0, 0x68), 0x8000);
    EXPECT_EQ(m.peek(2, 0, 0x68), 0x8000u);
    EXPECT_EQ(m.counts().no_response, 1u);

    // A write that is not delivered is lost.
    set_entry(m, 0, 2, route(Family::F10h, 3, 3));
    m.config_write(nb(2, 0, 0x68), 0x1234);
    EXPECT_EQ(m.peek(2, 0, 0x68), 0x8000u);
    EXPECT_EQ(m.counts().no_response, 2u);
    EXPECT_EQ(m.counts().data_writes, 2u);
    EXPECT_EQ(m.counts().index_writes, 2u);
}

// ---- The access path: 0xCF8 index and the extended register bits ----------

struct IndexCase {
    const char *name;
    bool msr_bit;
    uint32_t index;
    uint32_t expected;
    uint32_t decoded;  // address the trace reports
};

const IndexCase index_cases[] = {
    {"F3x1FC without the MSR bit reads F3xFC", false,
     0x80000000u | 1u << 24 | 24u << 11 | 3u << 8 | 0xFC, 0x00100F42u, nb(0, 3, 0xFC)},
    {"F3x1FC with the MSR bit", true, 0x80000000u | 1u << 24 | 24u << 11 | 3u << 8 | 0xFC,
     0x0001C029u, nb(0, 3, 0x1FC)},
    {"F3xFC with the MSR bit", true, 0x80000000u | 24u << 11 | 3u << 8 | 0xFC, 0x00100F42u,
     nb(0, 3, 0xFC)},
    {"index not enabled", true, 24u << 11 | 3u << 8 | 0xFC, ALL_ONES, nb(0, 3, 0xFC)},
};

TEST(AccessPath, RegisterBitsAboveTheBusCountOnlyWhileTheMsrBitIsSet) {
    for (const IndexCase &c : index_cases) {
        SCOPED_TRACE(c.name);
        MachineDesc desc = line(1);
        desc.sockets[0].model_stepping = 0x42;
        desc.sockets[0].nb_clock.f3x1fc_valid = true;
        desc.sockets[0].nb_clock.f3x1fc_fid = 0x0A;
        desc.sockets[0].nb_clock.f3x1fc_offset = 7;
        Machine m(desc);
        LastResponder who;
        who.attach(m);
        m.wrmsr(MSR_NB_CONFIG, c.msr_bit ? EXTENDED_ACCESS : 0);
        m.port_write32(0xCF8, c.index);
        EXPECT_EQ(m.port_read32(0xCFC), c.expected);
        EXPECT_EQ(who.last->address, c.decoded);
    }
}

TEST(AccessPath, TheMsrBitCountsAtTheDataAccessNotAtTheIndexWrite) {
    MachineDesc desc = line(1);
    desc.sockets[0].overrides[(3u << 12) | 0x1FC] = 0x1FC;
    desc.sockets[0].overrides[(3u << 12) | 0xFC] = 0x0FC;
    Machine m(desc);
    m.port_write32(0xCF8, 0x80000000u | 1u << 24 | 24u << 11 | 3u << 8 | 0xFC);
    EXPECT_EQ(m.port_read32(0xCFC), 0x0FCu);
    m.wrmsr(MSR_NB_CONFIG, EXTENDED_ACCESS);
    EXPECT_EQ(m.port_read32(0xCFC), 0x1FCu);
    EXPECT_EQ(m.port_read32(0xCF8), 0x80000000u | 1u << 24 | 24u << 11 | 3u << 8 | 0xFC);
}

struct ProcessorCase {
    const char *name;
    Family family;
    bool boot;
    std::optional<uint32_t> ecx;
    uint32_t expected_ecx;
};

const ProcessorCase processor_cases[] = {
    {"family 10h boot processor", Family::F10h, true, std::nullopt, 0x00003003},
    {"family 0Fh application processor", Family::F0Fh, false, std::nullopt, 0},
    {"described ECX", Family::F10h, true, 0x00000001, 0x00000001},
};

TEST(Processor, CpuidAndMsrsOfTheCaller) {
    for (const ProcessorCase &c : processor_cases) {
        SCOPED_TRACE(c.name);
        MachineDesc desc = line(1, c.family);
        desc.boot_processor = c.boot;
        desc.sockets[0].cpuid_ecx = c.ecx;
        Machine m(desc);
        EXPECT_EQ(m.cpuid(0x80000008)[2], c.expected_ecx);
        EXPECT_EQ((m.cpuid(0x80000008)[2] >> 12 & 0xFF) != 0, c.expected_ecx >= 0x1000);
        EXPECT_EQ(m.cpuid(1), (std::array<uint32_t, 4>{0, 0, 0, 0}));
        EXPECT_EQ((m.rdmsr(0x1B, 0) >> 8) & 1, c.boot ? 1u : 0u);
        m.wrmsr(0x1B, 0);  // the boot flag is the hardware's to say
        EXPECT_EQ((m.rdmsr(0x1B, 0) >> 8) & 1, c.boot ? 1u : 0u);
        m.wrmsr(MSR_NB_CONFIG, 0x123456789ull);
        EXPECT_EQ(m.rdmsr(MSR_NB_CONFIG, 0), 0x123456789ull);
        EXPECT_EQ(m.counts().cpuid, 3u);
        EXPECT_EQ(m.counts().rdmsr, 3u);
        EXPECT_EQ(m.counts().wrmsr, 2u);
    }
}

// ---- Registers with behaviour ----------------------------------------------

struct DerivedCase {
    const char *name;
    Family family;
    uint8_t cores, disabled, mp;
    uint16_t offset;  // function 3 unless >= 0x1000 (then function 4)
    uint32_t expected;
};

const DerivedCase derived_cases[] = {
    {"10h two cores, 8 nodes", Family::F10h, 2, 0, 8, 0xE8, 0x00001000},
    {"10h four cores, 4 nodes", Family::F10h, 4, 0, 4, 0xE8, 0x00013000},
    {"10h one node", Family::F10h, 1, 0, 1, 0xE8, 0x00030000},
    {"0Fh two nodes", Family::F0Fh, 2, 0, 2, 0xE8, 0x00001002},
    {"0Fh cannot say 4: reads as 8", Family::F0Fh, 1, 0, 4, 0xE8, 0x00000004},
    {"0Fh one node", Family::F0Fh, 1, 0, 1, 0xE8, 0x00000000},
    {"disabled cores", Family::F10h, 4, 0x5, 8, 0x190, 0x5},
    {"family 10h signature", Family::F10h, 4, 0, 8, 0xFC, 0x00100F02},
    {"family 0Fh signature", Family::F0Fh, 2, 0, 8, 0xFC, 0x00000F02},
};

TEST(NorthbridgeRegisters, ReadOnlyRegistersDerivedFromThePart) {
    for (const DerivedCase &c : derived_cases) {
        SCOPED_TRACE(c.name);
        MachineDesc desc = line(1, c.family);
        desc.sockets[0].cores = c.cores;
        desc.sockets[0].disabled_cores = c.disabled;
        desc.sockets[0].mp_capability = c.mp;
        Machine m(desc);
        m.wrmsr(MSR_NB_CONFIG, EXTENDED_ACCESS);  // F3x190 lies above 0xFF
        EXPECT_EQ(m.config_read(nb(0, 3, c.offset)), c.expected);
        m.config_write(nb(0, 3, c.offset), ~c.expected);
        EXPECT_EQ(m.config_read(nb(0, 3, c.offset)), c.expected) << "read-only";
    }
}

TEST(NorthbridgeRegisters, NorthbridgeClockAndOverrides) {
    MachineDesc desc = line(1);
    desc.sockets[0].nb_clock = {0x0E, true, 0x0C, 3, true, true};
    desc.sockets[0].overrides[(3u << 12) | 0xD4] = 0x12345678;  // replaces the derived value
    desc.sockets[0].overrides[0x68] = 0x00008000;               // reset value of plain storage
    Machine m(desc);
    m.wrmsr(MSR_NB_CONFIG, EXTENDED_ACCESS);
    EXPECT_EQ(m.config_read(nb(0, 3, 0x1FC)), 1u | 0x0Cu << 2 | 3u << 14);
    EXPECT_EQ(m.config_read(nb(0, 3, 0xA0)), 1u << 8);
    EXPECT_EQ(m.config_read(nb(0, 3, 0xD4)), 0x12345678u);
    EXPECT_EQ(m.config_read(nb(0, 4, 0x1E0)), 1u << 16);
    EXPECT_EQ(m.config_read(nb(0, 4, 0x1E4)), 0u);
    EXPECT_EQ(m.config_read(nb(0, 0, 0x68)), 0x8000u);
    m.config_write(nb(0, 3, 0xD4), 0);
    EXPECT_EQ(m.config_read(nb(0, 3, 0xD4)), 0x12345678u)
        << "an override keeps read-only behaviour";
}

TEST(NorthbridgeRegisters, ResetStateOfIdentityAndRouting) {
    MachineDesc desc = line(2);
    desc.sockets[0].sb_link = 3;
    desc.sockets[1].family = Family::F0Fh;
    desc.sockets[1].stale_token = 5;
    Machine m(desc);
    EXPECT_EQ(m.peek(0, 0, 0x40), 0x00040201u);
    EXPECT_EQ(m.peek(1, 0, 0x5C), 0x00010101u);
    EXPECT_EQ(m.peek(0, 0, 0x6C), 1u);
    EXPECT_EQ(m.peek(0, 0, 0x64), 3u << 8);
    EXPECT_EQ(m.peek(1, 0, 0x60), 5u << 16);
    EXPECT_EQ(m.peek(0, 0, 0x60), 0u);
}

// Link control and frequency of connected and unconnected links, written
// through the decode as the module writes them.
struct LinkRegisterCase {
    const char *name;
    Family family;
    uint8_t link;  // socket 0's link; links 0 (coherent) and 2 (chain) are connected
    sim::FailureMode failure;
    uint8_t crc;
    uint16_t reg;  // offset in the block
    uint32_t before;
    uint32_t write;
    uint32_t after;
};

const LinkRegisterCase link_register_cases[] = {
    // A connected link reads Init Complete [5], read-only, after the reset.
    {"running link", Family::F10h, 0, sim::FailureMode::None, 0, 0x04, 0x00110020, 0x11000000,
     0x11110020},
    {"failure once: a written 1 clears it", Family::F10h, 0, sim::FailureMode::Once, 0, 0x04,
     0x00110030, 0x00000010, 0x00110020},
    {"failure once: a written 0 keeps it", Family::F10h, 0, sim::FailureMode::Once, 0, 0x04,
     0x00110030, 0x00000000, 0x00110030},
    {"persistent failure stays set, the link never completes", Family::F10h, 0,
     sim::FailureMode::Persistent, 0, 0x04, 0x00110010, 0x00000030, 0x00110010},
    {"CRC flags kept by writing 0", Family::F10h, 0, sim::FailureMode::None, 3, 0x04, 0x00110320,
     0x000000C0, 0x001103E0},
    {"one CRC flag cleared", Family::F10h, 0, sim::FailureMode::None, 3, 0x04, 0x00110320,
     0x00000100, 0x00110220},
    {"width capabilities are read-only", Family::F10h, 0, sim::FailureMode::None, 0, 0x04,
     0x00110020, 0x00770000, 0x00110020},
    // [7:0] the read-only revision ID: 3.00 on family 10h, 1.02 on 0Fh.
    {"frequency capability and revision read-only, frequency storage", Family::F10h, 0,
     sim::FailureMode::None, 0, 0x08, 0x007F0060, 0xFFFF05FF, 0x007F0560},
    {"0Fh revision 1.02", Family::F0Fh, 0, sim::FailureMode::None, 0, 0x08, 0x007F0022, 0x00000500,
     0x007F0522},
    {"unconnected link: revision, no frequency capability", Family::F0Fh, 1, sim::FailureMode::None,
     0, 0x08, 0x00000022, 0, 0x00000022},
    {"chain host link type", Family::F10h, 2, sim::FailureMode::None, 0, 0x18, 0x07, 0, 0x07},
    {"coherent link type", Family::F10h, 0, sim::FailureMode::None, 0, 0x18, 0x03, 0, 0x03},
    {"unconnected link control", Family::F10h, 3, sim::FailureMode::None, 0, 0x04, 0x777700C0, 0,
     0x00770000},
    {"unconnected link type", Family::F10h, 6, sim::FailureMode::None, 0, 0x18, 0, 0xFF, 0},
    {"10h unconnected: a written 1 never sets link failure", Family::F10h, 3,
     sim::FailureMode::None, 0, 0x04, 0x777700C0, 0x000000D0, 0x007700C0},
    {"0Fh unconnected: failure set for good", Family::F0Fh, 1, sim::FailureMode::None, 0, 0x04,
     0x777700D0, 0x00000010, 0x00770010},
    // Family 0Fh has links 0 to 2: F0xE0 onward is plain storage, and there
    // is no function 4 to answer at all.
    {"0Fh has no link 3", Family::F0Fh, 3, sim::FailureMode::None, 0, 0x04, 0, 0x777700D0,
     0x777700D0},
    {"0Fh has no link 4", Family::F0Fh, 4, sim::FailureMode::None, 0, 0x04, 0xFFFFFFFF, 0x00000010,
     0xFFFFFFFF},
};

TEST(LinkRegisters, FlagsCapabilitiesAndUnconnectedLinks) {
    for (const LinkRegisterCase &c : link_register_cases) {
        SCOPED_TRACE(c.name);
        MachineDesc desc = line(2, c.family);
        desc.links[0].a.caps = {1, 1, 0x007F};
        desc.links[0].a.faults = {c.failure, c.crc};
        sim::ChainDesc chain;
        chain.socket = 0;
        chain.link = 2;
        chain.host_caps = {1, 1, 0x007F};
        desc.chains.push_back(chain);
        Machine m(desc);
        const uint32_t a = nb(0, block_function(c.link), block_offset(c.link) + c.reg);
        EXPECT_EQ(m.config_read(a), c.before);
        m.config_write(a, c.write);
        EXPECT_EQ(m.config_read(a), c.after);
    }
}

// ---- I/O chains ------------------------------------------------------------

constexpr uint8_t CHAIN_BUS = 0x10;

struct ChainMachine {
    explicit ChainMachine(MachineDesc desc) : m(std::move(desc)) {}
    Machine m;

    // What the chain phase writes before it walks: the map on socket 0 and
    // the link's bus numbers on the chain's node.
    void open(unsigned node, unsigned link, uint8_t secondary = CHAIN_BUS,
              uint8_t subordinate = 0x1F) {
        const uint32_t map =
            uint32_t{subordinate} << 24 | uint32_t{secondary} << 16 | link << 8 | node << 4 | 3;
        m.config_write(nb(0, 1, 0xE0), map);
        m.config_write(nb(node, block_function(link), block_offset(link) + 0x14),
                       uint32_t{secondary} << 8);
    }
    uint32_t read(unsigned device, unsigned reg, unsigned bus = CHAIN_BUS, unsigned function = 0) {
        return m.config_read(address(bus, device, function, reg));
    }
    // Writes the base unit ID as the module does: read-modify-write of [20:16].
    void give_unit_id(unsigned device, unsigned id) {
        const uint32_t h = read(device, 0x40);
        m.config_write(address(CHAIN_BUS, device, 0, 0x40), (h & ~(0x1Fu << 16)) | id << 16);
    }
};

sim::DeviceDesc device(uint32_t id, uint8_t units, uint8_t upstream = 0) {
    sim::DeviceDesc d;
    d.vendor_device_id = id;
    d.unit_count = units;
    d.upstream_link = upstream;
    return d;
}

MachineDesc chain_machine(std::vector<sim::DeviceDesc> devices,
                          std::optional<size_t> reachable = {}) {
    MachineDesc desc = line(1);
    sim::ChainDesc chain;
    chain.socket = 0;
    chain.link = 2;
    chain.devices = std::move(devices);
    chain.reachable_devices = reachable;
    desc.chains.push_back(chain);
    return desc;
}

// Base unit IDs handed out one device at a time, as the walk does: device
// number 0 always reaches the nearest device still at unit ID 0, and the
// numbers a device owns above its base answer nothing.
TEST(Chains, UnitIdsAreClaimedAsTheyAreHandedOut) {
    ChainMachine c(
        chain_machine({device(0xA0001022, 1), device(0xB0001022, 2), device(0xC0001022, 1)}));
    c.open(0, 2);
    struct Step {
        int device_index;  // device given a unit ID before the probes (-1: none)
        unsigned id;
        std::vector<std::pair<unsigned, uint32_t>> probes;  // device number, register 0
    };
    const Step steps[] = {
        {-1, 0, {{0, 0xA0001022}, {1, ALL_ONES}}},
        {0, 1, {{0, 0xB0001022}, {1, 0xA0001022}, {2, ALL_ONES}}},
        {1, 2, {{0, 0xC0001022}, {2, 0xB0001022}, {3, ALL_ONES}, {1, 0xA0001022}}},
        {2, 4, {{0, ALL_ONES}, {4, 0xC0001022}, {5, ALL_ONES}, {3, ALL_ONES}}},
    };
    for (const Step &s : steps) {
        if (s.device_index >= 0) {
            c.give_unit_id(0, s.id);  // the device still at 0 takes it
            EXPECT_EQ(c.m.device_unit_id(0, static_cast<size_t>(s.device_index)), s.id);
        }
        for (const auto &[number, expected] : s.probes) {
            EXPECT_EQ(c.read(number, 0x00), expected)
                << "after unit ID " << s.id << ", device " << number;
        }
    }
}

TEST(Chains, SlaveCapabilityAndMasterHost) {
    ChainMachine c(chain_machine({device(0x1, 3, 1), device(0x2, 1, 0)}));
    c.open(0, 2);
    EXPECT_EQ((c.read(0, 0x04) >> 20) & 1, 1u);
    EXPECT_EQ(c.read(0, 0x34) & 0xFF, 0x40u);
    EXPECT_EQ(c.read(0, 0x40), 0x08u | 3u << 21)
        << "ID 8, next 0, unit count 3, base 0, master host 0";
    c.give_unit_id(0, 1);
    EXPECT_EQ(c.read(1, 0x40), 0x08u | 1u << 16 | 3u << 21 | 1u << 26) << "arrived on link 1";
    // The second device faces the host on its link 0: a write of 1 does not set it.
    c.m.config_write(address(CHAIN_BUS, 0, 0, 0x40), 1u << 26 | 4u << 16);
    EXPECT_EQ(c.read(4, 0x40), 0x08u | 4u << 16 | 1u << 21);
}

struct CapabilityCase {
    const char *name;
    bool slave, retry, gen3, loop;
    std::vector<std::pair<uint16_t, uint32_t>>
        expected;  // register, (value & 0xF80000FF) | next << 8
};

const CapabilityCase capability_cases[] = {
    {"slave, retry and gen3",
     true,
     true,
     true,
     false,
     {{0x34, 0x40}, {0x40, 0x00006008}, {0x60, 0xC0008008}, {0x80, 0xD0000008}}},
    {"no slave capability", false, true, false, false, {{0x34, 0x60}, {0x60, 0xC0000008}}},
    {"nothing at all", false, false, false, false, {{0x34, 0}, {0x04, 0}}},
    {"list loops back to the first",
     true,
     false,
     true,
     true,
     {{0x34, 0x40}, {0x40, 0x00008008}, {0x80, 0xD0004008}}},
    {"single capability pointing at itself", true, false, false, true, {{0x40, 0x00004008}}},
};

TEST(Chains, CapabilityLists) {
    for (const CapabilityCase &cc : capability_cases) {
        SCOPED_TRACE(cc.name);
        sim::DeviceDesc d = device(0x1, 1);
        d.slave_capability = cc.slave;
        d.retry_capability = cc.retry;
        d.gen3_capability = cc.gen3;
        d.capability_loop = cc.loop;
        ChainMachine c(chain_machine({d}));
        c.open(0, 2);
        for (const auto &[reg, expected] : cc.expected) {
            const uint32_t v = c.read(0, reg);
            const uint32_t mask = reg == 0x34 ? 0xFFu : reg == 0x04 ? 1u << 20 : 0xF800FFFFu;
            EXPECT_EQ(v & mask, expected) << "register " << std::hex << reg;
        }
    }
}

// Each case is a walk step where the chain must not answer.
struct ChainMissCase {
    const char *name;
    MachineDesc desc;
    void (*act)(ChainMachine &);
    unsigned bus, device, function;
};

TEST(Chains, AccessesThatReachNoDevice) {
    const ChainMissCase cases[] = {
        {"no configuration map holds the bus", chain_machine({device(1, 1)}), [](ChainMachine &) {},
         CHAIN_BUS, 0, 0},
        {"bus in the range but not the secondary bus", chain_machine({device(1, 1)}),
         [](ChainMachine &c) { c.open(0, 2); }, CHAIN_BUS + 1, 0, 0},
        {"map names a link without a chain", chain_machine({device(1, 1)}),
         [](ChainMachine &c) { c.open(0, 1); }, CHAIN_BUS, 0, 0},
        {"function 1 of a device", chain_machine({device(1, 1)}),
         [](ChainMachine &c) { c.open(0, 2); }, CHAIN_BUS, 0, 1},
        {"unit ID that does not stick", chain_machine({[] {
             auto d = device(1, 1);
             d.unit_id_sticks = false;
             return d;
         }()}),
         [](ChainMachine &c) {
             c.open(0, 2);
             c.give_unit_id(0, 1);
         },
         CHAIN_BUS, 1, 0},
        {"chain cut short behind the first device", chain_machine({device(1, 1), device(2, 1)}, 1),
         [](ChainMachine &c) {
             c.open(0, 2);
             c.give_unit_id(0, 1);
         },
         CHAIN_BUS, 0, 0},
        {"map disabled", chain_machine({device(1, 1)}),
         [](ChainMachine &c) {
             c.open(0, 2);
             c.m.config_write(nb(0, 1, 0xE0), c.m.config_read(nb(0, 1, 0xE0)) & ~1u);
         },
         CHAIN_BUS, 0, 0},
    };
    for (const ChainMissCase &cc : cases) {
        SCOPED_TRACE(cc.name);
        ChainMachine c(cc.desc);
        cc.act(c);
        const uint64_t before = c.m.counts().no_response;
        EXPECT_EQ(c.read(cc.device, 0x00, cc.bus, cc.function), ALL_ONES);
        EXPECT_EQ(c.m.counts().no_response, before + 1);
    }
}

// A chain on socket 1: the map on socket 0 names node 1, the request reaches
// it by socket 0's routing and the answer comes back by socket 1's entry for
// node 0.
TEST(Chains, ChainBehindAnotherNode) {
    MachineDesc desc = line(2);
    sim::ChainDesc chain;
    chain.socket = 1;
    chain.link = 3;
    chain.devices = {device(0x77, 1)};
    desc.chains.push_back(chain);
    ChainMachine c(desc);
    enable_routing(c.m, 0);
    set_entry(c.m, 0, 1, route(Family::F10h, 0, 0));
    c.open(1, 3);  // the first write reaches socket 1 with its routing off
    enable_routing(c.m, 1);
    set_entry(c.m, 1, 0, route(Family::F10h, 1, 1));
    LastResponder who;
    who.attach(c.m);
    EXPECT_EQ(c.read(0, 0x00), 0x77u);
    EXPECT_EQ(who.last->responder.kind, Kind::Device);
    EXPECT_EQ(who.last->responder.socket, 1u);
    EXPECT_EQ(who.last->responder.chain, 0u);
    EXPECT_EQ(who.last->responder.device, 0u);

    set_entry(c.m, 1, 0, route(Family::F10h, 1, SELF));  // answers go nowhere
    c.give_unit_id(0, 1);  // the read of the RMW is lost: the write carries all ones but [20:16]
    EXPECT_EQ(c.m.device_unit_id(0, 0), 1u) << "the write itself was delivered";
}

struct DeviceLinkCase {
    const char *name;
    sim::FailureMode failure;
    uint8_t crc;
    uint16_t reg;
    uint32_t before, write, after;
};

const DeviceLinkCase device_link_cases[] = {
    // Link 0 faces the host: Init Complete [5], read-only.
    {"link 0 control, widths stored", sim::FailureMode::None, 0, 0x44, 0x00010020, 0x11770000,
     0x11010020},
    {"link 0 failure once", sim::FailureMode::Once, 0, 0x44, 0x00010030, 0x10, 0x00010020},
    {"link 0 persistent failure", sim::FailureMode::Persistent, 0, 0x44, 0x00010010, 0x30,
     0x00010010},
    {"link 0 CRC cleared by ones", sim::FailureMode::None, 2, 0x44, 0x00010220, 0x300, 0x00010020},
    // Nothing answers behind link 1: it never completed, and a written 1 does not set [5].
    {"link 1 with nothing behind it", sim::FailureMode::None, 0, 0x48, 0x00000000, 0x20,
     0x00000000},
    // Link 0's dword holds the revision ID [7:0], read-only (1.02: no Retry Mode, no Gen3).
    {"link 0 frequency: revision and capability read-only", sim::FailureMode::None, 0, 0x4C,
     0x00010022, 0xFFFF76FF, 0x00010622},
    {"link 1 frequency: capability read-only, errors not set by writes, [7:0] storage",
     sim::FailureMode::None, 0, 0x50, 0x00350000, 0xFFFF76AB, 0x003506AB},
};

TEST(Chains, DeviceLinkRegisters) {
    for (const DeviceLinkCase &cd : device_link_cases) {
        SCOPED_TRACE(cd.name);
        sim::DeviceDesc d = device(1, 1);
        d.links[0].caps = {1, 0, 0x0001};
        d.links[0].faults = {cd.failure, cd.crc};
        d.links[1].caps = {0, 0, 0x0035};
        ChainMachine c(chain_machine({d}));
        c.open(0, 2);
        EXPECT_EQ(c.read(0, cd.reg), cd.before);
        c.m.config_write(address(CHAIN_BUS, 0, 0, cd.reg), cd.write);
        EXPECT_EQ(c.read(0, cd.reg), cd.after);
        EXPECT_EQ(c.m.written_device_registers(0, 0).back().offset, cd.reg);
    }
}

// ---- Reports ---------------------------------------------------------------

TEST(Reports, WrittenRegistersInFunctionAndOffsetOrder) {
    Machine m(line(1));
    m.config_write(nb(0, 3, 0xE8), 0);  // read-only: reached, value unchanged
    m.config_write(nb(0, 1, 0xE0), 0x00FF0003);
    m.config_write(nb(0, 0, 0x68), 1);
    m.config_write(nb(0, 0, 0x40), 0x00040201);
    m.config_write(nb(0, 0, 0x68), 0x8000);
    m.poke(0, 0, 0x44, 7);  // direct access is no part of the run
    (void)m.config_read(nb(0, 0, 0x48));
    const auto written = m.written_registers(0);
    ASSERT_EQ(written.size(), 4u);
    const std::pair<uint8_t, uint16_t> order[] = {{0, 0x40}, {0, 0x68}, {1, 0xE0}, {3, 0xE8}};
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i].function, order[i].first);
        EXPECT_EQ(written[i].offset, order[i].second);
    }
    EXPECT_EQ(written[1].value, 0x8000u);
    EXPECT_EQ(written[3].value, m.peek(0, 3, 0xE8));
}

TEST(Reports, DescriptionErrorsAreNamed) {
    MachineDesc bad_link = line(2, Family::F0Fh);
    bad_link.links[0].b.link = 3;
    EXPECT_THROW(Machine{bad_link}, std::invalid_argument);
    MachineDesc twice = line(2);
    twice.links.push_back(twice.links[0]);
    EXPECT_THROW(Machine{twice}, std::invalid_argument);
    EXPECT_THROW(Machine{MachineDesc{}}, std::invalid_argument);
    Machine m(line(1));
    EXPECT_THROW((void)m.peek(1, 0, 0), std::out_of_range);
    EXPECT_THROW((void)m.peek(0, 5, 0), std::out_of_range);
}

// ---- The fabric check ------------------------------------------------------

// Three nodes in a line, routed as a matched template would leave them.
Machine routed_line(MachineDesc desc = line(3)) {
    Machine m(desc);
    const auto toward = [](unsigned a, unsigned b) { return a == b ? SELF : (b > a ? 0 : 1); };
    for (unsigned a = 0; a < 3; ++a) {
        enable_routing(m, a);
        m.poke(a, 0, 0x60, a | 2u << 4);
        for (unsigned b = 0; b < 3; ++b) {
            // Broadcasts from b: node a passes them on away from b.
            uint32_t forward = 0;
            if (a >= b && a < 2) forward |= 1u << 0;
            if (a <= b && a > 0) forward |= 1u << 1;
            set_entry(m, a, b, route(Family::F10h, toward(a, b), toward(a, b), true, forward));
        }
    }
    return m;
}

TEST(FabricCheck, CorrectlyRoutedLine) {
    Machine m = routed_line();
    const sim::FabricCheck check = m.check_fabric(sim::BusBounds{0x00, 0xFF});
    EXPECT_TRUE(check.ok());
    EXPECT_EQ(check.paths.size(), 9u);
    EXPECT_EQ(check.broadcasts.size(), 3u);
    for (const auto &p : check.paths) {
        EXPECT_EQ(p.problem, "");
    }
}

struct FabricFault {
    const char *name;
    void (*spoil)(Machine &);
    const char *problem;  // found in some path's or broadcast's problem
};

// The line with a spare link 2 between sockets 0 and 2 that routing does not use.
MachineDesc line_with_spare_link() {
    MachineDesc desc = line(3);
    desc.links.push_back({end(0, 2), end(2, 2)});
    return desc;
}

const FabricFault fabric_faults[] = {
    {"request loops", [](Machine &m) { set_entry(m, 1, 2, route(Family::F10h, 1, 0, true, 0)); },
     "request 0->2 loops at node 0"},
    {"response stops short",
     [](Machine &m) { set_entry(m, 1, 0, route(Family::F10h, 1, SELF, true, 1)); },
     "response 2->0 ends at node 1 instead of node 0"},
    {"request with no route", [](Machine &m) { set_entry(m, 0, 1, 0); },
     "request 0->1 has no route at node 0"},
    {"out of an unconnected link",
     [](Machine &m) { set_entry(m, 2, 0, route(Family::F10h, 3, 1, true, 0)); },
     "request 2->0 leaves node 2 by link 3, which is not a connected coherent link"},
    {"broadcast sent back",
     [](Machine &m) { set_entry(m, 2, 0, route(Family::F10h, 1, 1, true, 1u << 1)); },
     "broadcast from 0 loops"},
    {"broadcast not passed on",
     [](Machine &m) { set_entry(m, 1, 1, route(Family::F10h, SELF, SELF, true, 1u << 1)); },
     "broadcast from 1 never reaches node 2"},
    {"broadcast delivered twice",
     [](Machine &m) {
         set_entry(m, 0, 0, route(Family::F10h, SELF, SELF, true, 1u << 0 | 1u << 2));
     },
     "broadcast from 0 reaches node 2 2 times"},
    {"routing left off", [](Machine &m) { m.poke(2, 0, 0x6C, 1); },
     "meets routing turned off at node 2"},
    {"a node that kept node ID 0", [](Machine &m) { m.poke(2, 0, 0x60, 0); },
     "node 2 has no northbridge"},
};

TEST(FabricCheck, FaultsAreReportedInWords) {
    EXPECT_TRUE(routed_line(line_with_spare_link()).check_fabric(sim::BusBounds{0x00, 0xFF}).ok())
        << "an unused link is no fault";
    for (const FabricFault &f : fabric_faults) {
        SCOPED_TRACE(f.name);
        Machine m = routed_line(line_with_spare_link());
        f.spoil(m);
        const sim::FabricCheck check = m.check_fabric(sim::BusBounds{0x00, 0xFF});
        EXPECT_FALSE(check.ok());
        std::string all;
        for (const auto &p : check.paths) all += p.problem + "\n";
        for (const auto &b : check.broadcasts) all += b.problem + "\n";
        EXPECT_NE(all.find(f.problem), std::string::npos) << all;
    }
}

// Eight sockets fully meshed, routed correctly, except that node 0's
// broadcast fans out from every node to every higher-numbered node. Nothing
// loops, but node k gets 2^(k-1) copies: the check must count them rather
// than give up and call it a loop.
TEST(FabricCheck, DuplicatedBroadcastWithoutACycleIsCountedNotCalledALoop) {
    MachineDesc desc = line(8);
    desc.links.clear();
    // Link j - 1 of socket i (j > i) joins link i of socket j.
    const auto link_to = [](unsigned from, unsigned to) { return to > from ? to - 1 : to; };
    for (unsigned i = 0; i < 8; ++i) {
        for (unsigned j = i + 1; j < 8; ++j) {
            desc.links.push_back({end(static_cast<uint8_t>(i), static_cast<uint8_t>(j - 1)),
                                  end(static_cast<uint8_t>(j), static_cast<uint8_t>(i))});
        }
    }
    Machine m(desc);
    for (unsigned a = 0; a < 8; ++a) {
        enable_routing(m, a);
        m.poke(a, 0, 0x60, a | 7u << 4);
        uint32_t higher = 0;
        for (unsigned b = a + 1; b < 8; ++b) higher |= 1u << link_to(a, b);
        for (unsigned b = 0; b < 8; ++b) {
            const int hop = a == b ? SELF : static_cast<int>(link_to(a, b));
            set_entry(m, a, b, route(Family::F10h, hop, hop, true, b == 0 ? higher : 0));
        }
    }
    const sim::FabricCheck check = m.check_fabric(sim::BusBounds{0x00, 0xFF});
    for (const auto &p : check.paths) EXPECT_EQ(p.problem, "");
    const std::string &problem = check.broadcasts[0].problem;
    EXPECT_EQ(problem.find("loops"), std::string::npos) << problem;
    EXPECT_NE(problem.find("broadcast from 0 reaches node 7 64 times"), std::string::npos)
        << problem;
    EXPECT_NE(check.broadcasts[1].problem.find("broadcast from 1 never reaches node 0"),
              std::string::npos);
}

TEST(FabricCheck, SocketsOutsideTheFabricDoNotCount) {
    // Socket 1 is wired but was never numbered: node 0 alone is checked.
    Machine m(line(2));
    set_entry(m, 0, 0, route(Family::F10h, SELF, SELF, true));
    enable_routing(m, 0);
    const sim::FabricCheck check = m.check_fabric(sim::BusBounds{0x00, 0xFF});
    EXPECT_TRUE(check.ok()) << check.broadcasts[0].problem;
    EXPECT_EQ(check.paths.size(), 1u);
}

// ---- Binding to the thread -------------------------------------------------

TEST(ActiveMachine, NestedBindingsRestoreThePreviousMachine) {
    Machine outer(line(1));
    Machine inner(line(1, Family::F0Fh));
    EXPECT_EQ(sim::active_machine(), nullptr);
    {
        sim::ActiveMachine a(outer);
        {
            sim::ActiveMachine b(inner);
            EXPECT_EQ(htfabric::platform::cpuid(0x80000008).ecx, 0u);
            std::thread([] { EXPECT_EQ(sim::active_machine(), nullptr); }).join();
        }
        EXPECT_EQ(sim::active_machine(), &outer);
        htfabric::platform::port_write32(0xCF8, 0x80000000u | 24u << 11 | 0x6C);
        EXPECT_EQ(htfabric::platform::port_read32(0xCFC), 1u);
        EXPECT_EQ(outer.counts().config_accesses(), 1u);
        EXPECT_EQ(inner.counts().cpuid, 1u);
    }
    EXPECT_EQ(sim::active_machine(), nullptr);
}

TEST(ActiveMachineDeathTest, PlatformCallWithoutAMachineAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(htfabric::platform::port_read32(0xCFC), "no simulated machine");
}

}  // namespace
