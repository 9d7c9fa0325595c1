/*
 * Checks the function table that build_family_ops fills for a node, for families 10h and 0Fh, on a
 * simulated machine. A test describes the hardware, binds it and builds the table from what node 0
 * reports, then calls an entry and compares register bits, the return value or the events sent to
 * a hook. Table functions take the table itself as last argument, and some also read or change a
 * FabricState, so the shared fixture keeps the machine, table, host parameters and state together.
 * Expected register values are written out by hand, so they pin the bit layout of both families.
 */
#include "family/family_ops.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/fabric_state.h"
#include "hw/config_access.h"
#include "run/build_setting.h"
#include "test_support.h"

namespace {

using namespace htfabric;
using sim::Family;

// Register keys for the overrides maps: the function number sits above a 12-bit offset, so F3 |
// 0xE8 selects offset 0xE8 in function 3.
constexpr uint32_t F0 = 0u << 12;
constexpr uint32_t F3 = 3u << 12;

// One socket of the given family, its table built the way the entry builds it.
struct OneNode {
    // The machine is bound in the initializer list because build_family_ops in the body already
    // reads node 0 to find its family.
    explicit OneNode(sim::MachineDesc desc) : bound(std::move(desc)) {
        build_family_ops(0, &ops);
        host = HostParams{};
        // These pointers refer to members of the same object, so a later change to node.host is
        // seen through the state. A copied OneNode would still point into the original.
        state.host = &host;
        state.ops = &ops;
        // Starts at the family's maximum, 8 for both, so that a capability check has room to lower
        // it.
        state.mp_limit = ops.max_nodes;
        state.last_node = 0;
    }
    explicit OneNode(Family family) : OneNode(test::single_socket(family)) {}
    // Routing entries are four bytes apart from 0x40, so target 2 is at 0x48.
    uint32_t route_entry(uint8_t target) const {
        return bound.machine.peek(0, 0, static_cast<uint16_t>(0x40 + 4 * target));
    }
    test::BoundMachine bound;
    FamilyOps ops{};
    HostParams host{};
    FabricState state{};
};

// Builds an expected register value from bit positions, which must lie in 0 to 31 for the shift to
// be defined. For example {0, 9, 18} gives 0x40201.
uint32_t bits(std::initializer_list<int> numbers) {
    uint32_t value = 0;
    for (int n : numbers) value |= 1u << n;
    return value;
}

// Width codes and widths in bits: the four HyperTransport widths convert
// both ways; anything else passes through unchanged (code 3 and 7, 32 bits).
TEST(WidthConversions, FourWidthsConvertOthersPassThrough) {
    for (const Family family : {Family::F10h, Family::F0Fh}) {
        OneNode node(family);
        const struct { uint8_t code, bits; } both_ways[] = {{0, 8}, {1, 16}, {4, 2}, {5, 4}};
        for (const auto &c : both_ways) {
            EXPECT_EQ(node.ops.width_from_bits(c.code, &node.ops), c.bits) << int(c.code);
            EXPECT_EQ(node.ops.bits_from_width(c.bits, &node.ops), c.code) << int(c.bits);
        }
        for (const uint8_t other : {2, 3, 6, 7}) {
            EXPECT_EQ(node.ops.width_from_bits(other, &node.ops), other) << int(other);
        }
        // The value 2 is absent here because it is a real width in bits and converts to code 4,
        // while as a code in the loop above it passes through.
        for (const uint8_t other : {3, 7, 32, 0}) {
            EXPECT_EQ(node.ops.bits_from_width(other, &node.ops), other) << int(other);
        }
    }
}

TEST(BuildFamilyOps, ConstantsOfEachFamily) {
    OneNode f10(Family::F10h);
    EXPECT_EQ(f10.ops.max_links, 8);
    EXPECT_EQ(f10.ops.max_nodes, 8);
    EXPECT_EQ(f10.ops.self_route_request_mask, 0x1u);
    EXPECT_EQ(f10.ops.self_route_response_mask, 0x200u);
    EXPECT_EQ(f10.ops.broadcast_self_bit, 18);
    EXPECT_EQ(f10.ops.family_key, 0x0F01u);

    OneNode f0f(Family::F0Fh);
    EXPECT_EQ(f0f.ops.max_links, 3);
    EXPECT_EQ(f0f.ops.max_nodes, 8);
    EXPECT_EQ(f0f.ops.self_route_response_mask, 0x100u);
    EXPECT_EQ(f0f.ops.broadcast_self_bit, 16);
    EXPECT_EQ(f0f.ops.family_key, 0x0F00u);
}

// The key is made of the base family in the high byte and the extended family in the low byte, so
// 6 and 3 give 0x0603.
TEST(BuildFamilyOps, AnotherFamilySetsOnlyTheKey) {
    auto desc = test::single_socket();
    desc.sockets[0].overrides[F3 | 0xFC] = 0x00300600;  // base family 6, extended 3
    desc.sockets[0].overrides[0x000] = 0x70001022;      // a device ID of neither family
    test::BoundMachine m(desc);
    FamilyOps table{};
    // A marker value: finding it intact afterwards shows that the field was not written, which a
    // zero could not distinguish from being written as zero.
    table.max_links = 0x5A;
    build_family_ops(0, &table);
    EXPECT_EQ(table.max_links, 0x5A);
    EXPECT_EQ(table.set_route, nullptr);
    // With HTFABRIC_FAMILY_FROM_DEVICE_ID the key is the device ID, of neither family too.
    EXPECT_EQ(table.family_key, sim::family_from_device_id() ? 0x7000u : 0x0603u);
    EXPECT_FALSE(family_supported(&table));
}

// One routing entry to write for target 2. When full is false, set_route is called and response
// and broadcast are not used.
struct RouteCase {
    // Becomes the suffix of the generated test name, so it must be unique within the suite and
    // hold only letters, digits and underscores.
    const char *name;
    Family family;
    bool full;
    uint8_t request;
    uint8_t response;
    // A mask with one bit per link: 0b101 means links 0 and 2.
    uint32_t broadcast;
    uint32_t expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of raw
// bytes. It has to stay in the namespace of RouteCase.
void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

class RoutingEntries : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RoutingEntries, WriteTheWholeEntry) {
    const auto &c = GetParam();
    OneNode node(c.family);
    // Fills the entry with ones first, so bits that the call merged in instead of replacing would
    // show up in the comparison.
    node.bound.machine.poke(0, 0, 0x48, 0xFFFFFFFF);
    if (c.full) {
        node.ops.set_full_route(0, 2, c.request, c.response, c.broadcast, &node.ops);
    } else {
        node.ops.set_route(0, 2, c.request, &node.ops);
    }
    EXPECT_EQ(node.route_entry(2), c.expected);
}

// Each field starts with a self bit, followed by one bit per link. On 10h the fields start at bits
// 0, 9 and 18, on 0Fh at 0, 8 and 16. In full_10h, request link 2 gives bit 3, response link 1
// gives 9+1+1 = 11, and broadcast links 0 and 2 give 19 and 21. A full route also sets the
// broadcast self bit, even with an empty mask, while set_route uses its one link for request and
// response and leaves the broadcast field zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoutingEntries,
    ::testing::Values(
        RouteCase{"self_10h", Family::F10h, true, LINK_SELF, LINK_SELF, 0, bits({0, 9, 18})},
        RouteCase{"self_0fh", Family::F0Fh, true, LINK_SELF, LINK_SELF, 0, bits({0, 8, 16})},
        RouteCase{"full_10h", Family::F10h, true, 2, 1, 0b101, bits({3, 11, 18, 19, 21})},
        RouteCase{"full_0fh", Family::F0Fh, true, 0, 2, 0b110, bits({1, 11, 16, 18, 19})},
        RouteCase{"full_sublink_10h", Family::F10h, true, 6, 7, 0x80, bits({7, 17, 18, 26})},
        RouteCase{"route_10h", Family::F10h, false, 2, 0, 0, bits({3, 12})},
        RouteCase{"route_0fh", Family::F0Fh, false, 2, 0, 0, bits({3, 11})},
        RouteCase{"route_sublink_10h", Family::F10h, false, 5, 0, 0, bits({6, 15})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(NodeOperations, DefaultLinkIncludesTheSublinkBit) {
    OneNode node(Family::F10h);
    // Bits 3:2 hold link 2 and bit 8 adds 4 for the sublink, giving 6. Bit 0 is set too and must
    // not affect the result.
    node.bound.machine.poke(0, 0, 0x6C, (1u << 8) | (2u << 2) | 1u);
    EXPECT_EQ(node.ops.read_default_link(0, &node.ops), 6);
}

TEST(NodeOperations, TokenTotalsNodeIdAndLimit) {
    OneNode node(Family::F10h);
    auto &m = node.bound.machine;
    // The token field has four bits, so 17 is stored as 17 & 0xF = 1.
    node.ops.write_token(0, 17, &node.ops);
    EXPECT_EQ((m.peek(0, 0, 0x60) >> 16) & 0xF, 1u);
    EXPECT_EQ(node.ops.read_token(0, &node.ops), 1);

    node.ops.set_node_id(0, 5, &node.ops);
    // Both totals are stored less one: 2 becomes 1 in bits 6:4 and 4 becomes 3 in bits 20:16. The
    // second field covers the token's bits 19:16, so this call overwrites the token; the node ID
    // in bits 2:0 must survive it.
    node.ops.set_totals(0, 2, 4, &node.ops);
    const uint32_t f0x60 = m.peek(0, 0, 0x60);
    EXPECT_EQ((f0x60 >> 16) & 0x1F, 3u);
    EXPECT_EQ((f0x60 >> 4) & 0x7, 1u);
    EXPECT_EQ(f0x60 & 0x7, 5u);

    node.ops.limit_nodes(0, &node.ops);
    EXPECT_EQ((m.peek(0, 0, 0x68) >> 15) & 1, 1u);

    // Starting from all ones proves that enable_routing clears bit 0 and leaves the other 31 bits
    // alone.
    m.poke(0, 0, 0x6C, 0xFFFFFFFF);
    node.ops.enable_routing(0, &node.ops);
    EXPECT_EQ(m.peek(0, 0, 0x6C), 0xFFFFFFFEu);
}

// F3xE8 bits 13:12 give the cores present less one, and F3x190 marks disabled cores with one bit
// each. With 3 in the field and mask 0b1010, four cores less two leaves 2. A mask bit for a core
// that is not present, such as 0b0100 with two cores, takes nothing away.
struct CoreCase {
    const char *name;
    Family family;
    uint32_t f3xe8;
    uint32_t f3x190;
    uint32_t cores;
    std::optional<uint32_t> cpuid_ecx = std::nullopt;  // nullopt: the family's default
};

void PrintTo(const CoreCase &c, std::ostream *os) { *os << c.name; }

class CountCores : public ::testing::TestWithParam<CoreCase> {};

TEST_P(CountCores, PresentLessDisabled) {
    const auto &c = GetParam();
    auto desc = test::single_socket(c.family);
    desc.sockets[0].overrides[F3 | 0xE8] = c.f3xe8;
    desc.sockets[0].overrides[F3 | 0x190] = c.f3x190;
    // Tests whether a value was supplied, not whether it is nonzero, so an explicit 0 still
    // replaces the family's default.
    if (c.cpuid_ecx) desc.sockets[0].cpuid_ecx = c.cpuid_ecx;
    OneNode node(desc);
    // Only the low byte is compared; the upper bits of the result are not checked here.
    EXPECT_EQ(node.ops.count_cores(0, &node.ops) & 0xFF, c.cores);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountCores,
    ::testing::Values(CoreCase{"disabled_beyond_present", Family::F10h, 1u << 12, 0b0100, 2},
                      CoreCase{"one_disabled", Family::F10h, 1u << 12, 0b0001, 1},
                      CoreCase{"four_two_disabled", Family::F10h, 3u << 12, 0b1010, 2},
                      CoreCase{"0fh_ignores_mask", Family::F0Fh, 1u << 12, 0b0011, 2},
                      // A present node runs at least one core.
                      CoreCase{"all_disabled_counts_one", Family::F10h, 1u << 12, 0b0011, 1},
                      // Without extended access F3x190 reads all ones: every
                      // core marked disabled, and the node counts 1.
                      CoreCase{"no_extended_access_counts_one", Family::F10h, 3u << 12, 0, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The node count is last_node + 1, since last_node is an index. It fits when it does not exceed
// mp_limit, the limit expected after the check; the limit is lowered even when the nodes do not
// fit.
struct MpCase {
    const char *name;
    Family family;
    uint32_t f3xe8;
    uint8_t last_node;
    uint8_t mp_limit;
    bool fits;
};

void PrintTo(const MpCase &c, std::ostream *os) { *os << c.name; }

class MpCapability : public ::testing::TestWithParam<MpCase> {};

TEST_P(MpCapability, LowersTheLimitAndTellsWhetherTheNodesFit) {
    const auto &c = GetParam();
    auto desc = test::single_socket(c.family);
    desc.sockets[0].overrides[F3 | 0xE8] = c.f3xe8;
    OneNode node(desc);
    node.state.last_node = c.last_node;
    EXPECT_EQ(node.ops.check_mp_capability(0, &node.state, &node.ops), c.fits);
    EXPECT_EQ(node.state.mp_limit, c.mp_limit);
}

// On 0Fh the limit comes from F3xE8 bits 2:1 and grows with the code: 0 gives 1, 1 gives 2 and 3
// gives 8. On 10h bits 17:16 run the other way: 0 gives 8, 1 gives 4 and 3 gives 1. Hence 4 << 16,
// with bit 18 alone set, reads as code 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MpCapability,
    ::testing::Values(MpCase{"0fh_two_fit", Family::F0Fh, 1u << 1, 1, 2, true},
                      MpCase{"0fh_three_exceed", Family::F0Fh, 1u << 1, 2, 2, false},
                      MpCase{"0fh_one", Family::F0Fh, 0, 0, 1, true},
                      MpCase{"0fh_eight", Family::F0Fh, 3u << 1, 7, 8, true},
                      MpCase{"10h_four", Family::F10h, 1u << 16, 3, 4, true},
                      MpCase{"10h_bit18_ignored", Family::F10h, 4u << 16, 7, 8, true},
                      MpCase{"10h_one", Family::F10h, 7u << 16, 1, 1, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(NodeOperations, MpLimitNeverRises) {
    OneNode node(Family::F10h);
    // Presets a limit below the family maximum, as an earlier node's check could have left it; a
    // later check must keep the smaller value.
    node.state.mp_limit = 2;
    EXPECT_TRUE(node.ops.check_mp_capability(0, &node.state, &node.ops));
    EXPECT_EQ(node.state.mp_limit, 2);
}

// Link register blocks are 0x20 apart from 0x80, with the type at offset 0x18. Just the low five
// bits count: 0x07 is 00111 and 0x13 is 10011, so both fail, while 0xE3 ends in 00011 and passes
// despite its upper bits.
TEST(NodeOperations, CoherentLinkTypeMustReadExactly00011) {
    auto desc = test::single_socket();
    desc.sockets[0].overrides[F0 | (0x80 + 0x18)] = 0x07;
    desc.sockets[0].overrides[F0 | (0xA0 + 0x18)] = 0x13;
    desc.sockets[0].overrides[F0 | (0xC0 + 0x18)] = 0xE3;
    OneNode node(desc);
    EXPECT_FALSE(node.ops.is_coherent_link(0, 0, &node.ops));
    EXPECT_FALSE(node.ops.is_coherent_link(0, 1, &node.ops));
    EXPECT_TRUE(node.ops.is_coherent_link(0, 2, &node.ops));
    EXPECT_TRUE(node.ops.is_noncoherent_link(0, 0, &node.ops));
}

// Events reach this test's notify hook.
thread_local std::vector<std::vector<uint8_t>> notified;
// The first byte of a record is its length, counting itself, so {3, 0, 3} contributes three bytes
// after the class and the two code bytes.
void record_notify(uint8_t event_class, uint16_t code, const uint8_t *record) {
    std::vector<uint8_t> event{event_class, static_cast<uint8_t>(code >> 8),
                               static_cast<uint8_t>(code)};
    event.insert(event.end(), record, record + record[0]);
    notified.push_back(event);
}

struct FailureCase {
    const char *name;
    sim::FailureMode failure;
    uint8_t crc;
    bool stopped;  // End of Chain set on the link
    bool unusable;
    std::vector<std::vector<uint8_t>> events;  // class, code high, code low, record...
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class CheckLinkFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CheckLinkFailure, ClearsReportsAndJudges) {
    const auto &c = GetParam();
    auto desc = test::single_socket();
    sim::ChainDesc chain;  // a connected link to put the fault on
    chain.link = 3;
    chain.host_faults.failure = c.failure;
    chain.host_faults.crc_errors = c.crc;
    desc.chains.push_back(chain);
    OneNode node(desc);
    node.host.hook_notify = record_notify;
    if (c.stopped) {
        // The link control register lies 4 bytes into the link's block. The full address also
        // carries more than the offset, so the low 12 bits are cut out for peek and poke.
        const ConfigAddress control = link_block_address(0, 3) + 4;
        node.bound.machine.poke(0, 0, static_cast<uint16_t>(control & 0xFFF),
                                node.bound.machine.peek(0, 0, control & 0xFFF) | (1u << 6));
    }
    // The list outlives a single case, so events from an earlier one must be dropped before the
    // call.
    notified.clear();
    EXPECT_EQ(node.ops.check_link_failure(0, 3, &node.state, &node.ops), c.unusable);
    EXPECT_EQ(notified, c.events);
    // The CRC flags are left as they were.
    uint32_t crc = 0;
    cfg_read_bits(link_block_address(0, 3) + 4, 9, 8, &crc);
    EXPECT_EQ(crc, c.crc);
}

// A failure that occurs once is reported and leaves the link usable: code 0x4001 carries node 0
// and link 3, and 0x4002 appends the CRC flags. A persistent failure, or End of Chain, makes the
// link unusable without an event. CRC flags alone cause neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckLinkFailure,
    ::testing::Values(FailureCase{"healthy", sim::FailureMode::None, 0, false, false, {}},
                      FailureCase{"latched_sync_flood",
                                  sim::FailureMode::Once,
                                  0,
                                  false,
                                  false,
                                  {{3, 0x40, 0x01, 3, 0, 3}}},
                      FailureCase{"latched_with_crc",
                                  sim::FailureMode::Once,
                                  2,
                                  false,
                                  false,
                                  {{3, 0x40, 0x02, 4, 0, 3, 2}}},
                      FailureCase{"persistent", sim::FailureMode::Persistent, 0, false, true, {}},
                      FailureCase{"end_of_chain", sim::FailureMode::Once, 0, true, true, {}},
                      FailureCase{"crc_only", sim::FailureMode::None, 1, false, false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(NodeOperations, StopLinkOnlyOnFamily0Fh) {
    auto desc = test::single_socket(Family::F0Fh);
    sim::ChainDesc chain;
    chain.link = 1;
    chain.host_faults.crc_errors = 3;
    desc.chains.push_back(chain);
    OneNode node(desc);
    node.ops.stop_link(0, 1, &node.ops);
    uint32_t control = 0;
    cfg_read(link_block_address(0, 1) + 4, &control);
    // Stopping the link sets bits 6 and 7 together. HyperTransport CRC error bits are cleared by
    // writing ones, so the write must not carry bits 9:8 back as read.
    EXPECT_EQ((control >> 6) & 3, 3u);
    EXPECT_EQ((control >> 8) & 3, 3u);  // pending CRC errors stay

    auto desc10 = test::single_socket(Family::F10h);
    desc10.chains.push_back(sim::ChainDesc{.socket = 0, .link = 1});
    OneNode node10(desc10);
    // Building the table has already read configuration registers, so the count is compared with
    // this snapshot and not with zero.
    const auto before = node10.bound.machine.counts();
    node10.ops.stop_link(0, 1, &node10.ops);
    EXPECT_EQ(node10.bound.machine.counts().config_accesses(), before.config_accesses());
}

}  // namespace
