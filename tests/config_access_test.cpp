#include "hw/config_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "board/description.h"
#include "run/run.h"
#include "test_support.h"

namespace {

using namespace htfabric;

constexpr uint64_t EXTENDED_ACCESS_BIT = 1ull << 46;
constexpr uint32_t MSR_NB_CONFIG = 0xC001001F;

TEST(ConfigIndex, CarriesExtendedRegisterBitsAboveTheBus) {
    // F3x1FC of node 1: enable, 1 in [27:24], bus 0, device 25, function 3, 0xFC.
    const uint32_t index = config_index(node_register(1, 3, 0x1FC));
    EXPECT_EQ(index, 0x80000000u | (1u << 24) | (25u << 11) | (3u << 8) | 0xFCu);
}

TEST(ConfigIndex, BusDeviceFunctionAndRegister) {
    EXPECT_EQ(config_index(config_address(0x12, 3, 1, 0x44)), 0x80121944u);
}

TEST(LinkBlockAddress, SublinksLiveInFunctionFour) {
    EXPECT_EQ(link_block_address(2, 5), (26u << 15) | 0x4000u | 0xA0u);
    EXPECT_EQ(link_block_address(0, 0), (24u << 15) | 0x80u);
    EXPECT_EQ(link_block_address(7, 3), (31u << 15) | 0xE0u);
    EXPECT_EQ(link_block_address(1, 7), (25u << 15) | 0x4000u | 0xE0u);
}

// Register 0x1FC is only reachable while MSR C001_001F bit 46 is set; the
// module sets it around the access when CPUID reports extended configuration
// space, and puts the MSR back afterwards.
TEST(ExtendedRegisters, EnabledAroundTheAccessWhenCpuidReportsThem) {
    auto desc = test::single_socket();
    desc.sockets[0].cpuid_ecx = 0x00003008;
    desc.sockets[0].overrides[(3u << 12) | 0x1FC] = 0x1FC1FC;
    desc.sockets[0].overrides[(3u << 12) | 0x0FC] = 0x00100F22;
    test::BoundMachine m(desc);
    m.machine.wrmsr(MSR_NB_CONFIG, 0x1234);
    const auto before = m.machine.counts();

    uint32_t value = 0;
    cfg_read(node_register(0, 3, 0x1FC), &value);
    EXPECT_EQ(value, 0x1FC1FCu);
    EXPECT_EQ(m.machine.counts().cpuid - before.cpuid, 1u);
    EXPECT_EQ(m.machine.counts().rdmsr - before.rdmsr, 1u);
    EXPECT_EQ(m.machine.counts().wrmsr - before.wrmsr, 2u);  // set, then restore
    EXPECT_EQ(m.machine.rdmsr(MSR_NB_CONFIG, 0), 0x1234u);
}

// Without extended access the hardware would drop register bits [11:8] and
// the access would land 0x100 lower: F3x1FC on F3xFC, F0x164 on F0x64 (node
// 0's southbridge link). Such an access is not made: a read gives all ones
// and a write is dropped, with no port access and no MSR access; only the
// CPUID that decides it. Family 10h without extended configuration space (as
// a processor model may report it) and family 0Fh alike.
TEST(ExtendedRegisters, NotReachedWithoutExtendedAccess) {
    for (const sim::Family family : {sim::Family::F10h, sim::Family::F0Fh}) {
        SCOPED_TRACE(family == sim::Family::F10h ? "10h" : "0Fh");
        auto desc = test::single_socket(family);
        desc.sockets[0].cpuid_ecx = 0;
        desc.sockets[0].overrides[(3u << 12) | 0x1FC] = 0x1FC1FC;
        desc.sockets[0].overrides[(3u << 12) | 0x0FC] = 0x00000F50;
        test::BoundMachine m(desc);
        const uint32_t southbridge_link = m.machine.peek(0, 0, 0x64);
        const auto before = m.machine.counts();

        uint32_t value = 0;
        cfg_read(node_register(0, 3, 0x1FC), &value);
        EXPECT_EQ(value, 0xFFFFFFFFu);
        EXPECT_EQ(read_dword(node_register(0, 4, 0x1E0)), 0xFFFFFFFFu);
        const uint32_t ones = 0xFFFFFFFF;
        cfg_write(node_register(0, 0, 0x164), &ones);
        write_dword(node_register(0, 0, 0x130), 1);
        EXPECT_EQ(m.machine.peek(0, 0, 0x64), southbridge_link);
        EXPECT_EQ(m.machine.peek(0, 0, 0x30), 0u);

        const auto &after = m.machine.counts();
        EXPECT_EQ(after.cpuid - before.cpuid, 4u);
        EXPECT_EQ(after.index_writes, before.index_writes);
        EXPECT_EQ(after.config_accesses(), before.config_accesses());
        EXPECT_EQ(after.rdmsr, before.rdmsr);
        EXPECT_EQ(after.wrmsr, before.wrmsr);
        EXPECT_EQ(m.machine.rdmsr(MSR_NB_CONFIG, 0) & EXTENDED_ACCESS_BIT, 0u);
    }
}

// A whole run on two family 10h nodes joined twice (links 0 and 4, the two
// sublinks of one link, merged; and links 2-3), once with extended
// configuration space and once without it. Without it, no register below
// 0x100 is changed by an access meant for one above: the southbridge link
// F0x64 (the traffic distribution F0x164), the routing entries (F0x140 + 4l
// of link 4), F0x30 + 4l and F0x70 + 4l (retry and Gen3), F3x48 + 4l (the
// link tokens F3x148 + 4l) read as with it. The decisions fed by all-ones
// extended registers take the conservative side: one core per node (F3x190),
// the clock of F3xD4 halved (F3x1FC, F4x1E0), the links unganged (F0x170).
TEST(ExtendedRegisters, ARunWithoutExtendedAccessChangesNoLowRegister) {
    const auto scenario = [](const char *ecx) {
        return sim::load_scenario_text(
            std::string("sockets:\n  - {sb_link: 1, cores: 4, disabled_cores: 0b0010, "
                        "nb_clock: {f3xd4_fid: 8, f3x1fc_valid: true, f3x1fc_fid: 12}") +
                ecx + R"(}
  - {cores: 4, nb_clock: {f3xd4_fid: 8, f3x1fc_valid: true, f3x1fc_fid: 12}}
links:
  - a: {socket: 0, link: 0, freq_cap: 0x7FFF}
    b: {socket: 1, link: 1, freq_cap: 0x7FFF}
  - a: {socket: 0, link: 4, freq_cap: 0x7FFF}
    b: {socket: 1, link: 5, freq_cap: 0x7FFF}
  - a: {socket: 0, link: 2, freq_cap: 0x7FFF}
    b: {socket: 1, link: 3, freq_cap: 0x7FFF}
)",
            "run");
    };
    const auto run = [&](const char *ecx) { return sim::run_scenario(scenario(ecx)); };
    const sim::Machine reset(scenario(", cpuid_ecx: 0").machine);
    const sim::RunResult with = run("");
    const sim::RunResult without = run(", cpuid_ecx: 0");
    for (size_t s = 0; s < 2; ++s) {
        SCOPED_TRACE("socket " + std::to_string(s));
        for (uint16_t offset = 0x30; offset < 0x80; offset += 4) {
            if (offset == 0x60) continue;  // the totals: the core count differs
            EXPECT_EQ(without.machine.peek(s, 0, offset), with.machine.peek(s, 0, offset))
                << "F0x" << std::hex << offset;
        }
        for (uint16_t offset = 0x48; offset < 0x60; offset += 4) {
            EXPECT_EQ(without.machine.peek(s, 3, offset), with.machine.peek(s, 3, offset))
                << "F3x" << std::hex << offset;
        }
        // The extended registers keep their reset values.
        for (const uint16_t offset : {0x164, 0x170, 0x174, 0x130, 0x140}) {
            EXPECT_EQ(without.machine.peek(s, 0, offset), reset.peek(s, 0, offset))
                << "F0x" << std::hex << offset;
        }
        for (uint16_t offset = 0x148; offset < 0x158; offset += 4) {
            EXPECT_EQ(without.machine.peek(s, 3, offset), reset.peek(s, 3, offset))
                << "F3x" << std::hex << offset;
        }
    }
    // With extended access: 3 + 4 enabled cores, traffic distributed, the
    // fast clock of F3x1FC. Without: 1 + 1, nothing distributed, f = 8 >> 1
    // halved: v = 8, codes 0 to 5 (600 MHz).
    EXPECT_EQ(with.machine.peek(0, 0, 0x60) >> 16 & 0x1F, 6u);
    EXPECT_EQ(without.machine.peek(0, 0, 0x60) >> 16 & 0x1F, 1u);
    EXPECT_NE(with.machine.peek(0, 0, 0x164), 0u);
    EXPECT_GT(with.machine.peek(0, 0, 0x88) >> 8 & 0xF, 5u);
    EXPECT_EQ(without.machine.peek(0, 0, 0x88) >> 8 & 0xF, 5u);
    EXPECT_EQ(without.machine.counts().rdmsr, 1u);  // MSR 0x1B only
    EXPECT_EQ(without.machine.counts().wrmsr, 0u);
}

// Which CPUID 0x80000008 ECX values turn extended access on: any bit of
// [19:12], and nothing else. Each row reads F3x1FC (0x1FC1FC, or all ones
// with no configuration access when extended access stays off) and counts
// the processor steps that one access takes; the row at F0x60, below 0x100,
// takes the same steps.
struct ExtendedCase {
    const char *name;
    sim::Family family;
    std::optional<uint32_t> ecx;  // nullopt: the family's default
    uint16_t reg;
    uint32_t value;
    uint64_t cpuid, rdmsr, wrmsr;
    uint64_t config_accesses = 1;
};

TEST(ExtendedRegisters, EnabledByEcxBits19To12Only) {
    const ExtendedCase cases[] = {
        {"bits 19:16 alone", sim::Family::F10h, 0x000F0000, 0x1FC, 0x1FC1FC, 1, 1, 2},
        {"bit 12 alone", sim::Family::F10h, 0x00001000, 0x1FC, 0x1FC1FC, 1, 1, 2},
        {"bits 11:0 alone", sim::Family::F10h, 0x00000FFF, 0x1FC, 0xFFFFFFFF, 1, 0, 0, 0},
        {"bits 31:20 alone", sim::Family::F10h, 0xFFF00000, 0x1FC, 0xFFFFFFFF, 1, 0, 0, 0},
        {"family 10h default, an access below 0x100", sim::Family::F10h, std::nullopt, 0x60, 0, 1,
         1, 2},
        {"family 0Fh default, an access below 0x100", sim::Family::F0Fh, std::nullopt, 0x60, 0, 1,
         0, 0},
    };
    for (const ExtendedCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto desc = test::single_socket(c.family);
        desc.sockets[0].cpuid_ecx = c.ecx;
        desc.sockets[0].overrides[(3u << 12) | 0x1FC] = 0x1FC1FC;
        desc.sockets[0].overrides[(3u << 12) | 0x0FC] = 0x00100F22;
        test::BoundMachine m(desc);
        const auto before = m.machine.counts();
        uint32_t value = 0xDEAD;
        cfg_read(node_register(0, c.reg == 0x60 ? 0 : 3, c.reg), &value);
        EXPECT_EQ(value, c.value);
        const auto &after = m.machine.counts();
        EXPECT_EQ(after.cpuid - before.cpuid, c.cpuid);
        EXPECT_EQ(after.rdmsr - before.rdmsr, c.rdmsr);
        EXPECT_EQ(after.wrmsr - before.wrmsr, c.wrmsr);
        EXPECT_EQ(after.config_accesses() - before.config_accesses(), c.config_accesses);
        EXPECT_EQ(m.machine.rdmsr(MSR_NB_CONFIG, 0) & EXTENDED_ACCESS_BIT, 0u) << "restored";
    }
}

TEST(ConfigAccess, ReservedAddressBitsIssueNoAccess) {
    test::BoundMachine m(test::single_socket());
    const auto before = m.machine.counts();
    for (const uint32_t address :
         {0x10000000u | node_register(0, 0, 0x60), node_register(0, 0, 0x60) | 1u,
          node_register(0, 0, 0x60) | 2u}) {
        uint32_t value = 0;
        cfg_read(address, &value);
        EXPECT_EQ(value, 0xFFFFFFFFu);
        const uint32_t written = 7;
        cfg_write(address, &written);
    }
    EXPECT_EQ(m.machine.counts().index_writes, before.index_writes);
    EXPECT_EQ(m.machine.counts().config_accesses(), before.config_accesses());
    EXPECT_EQ(m.machine.counts().cpuid, before.cpuid);
    EXPECT_EQ(m.machine.peek(0, 0, 0x60) & 7u, 0u);
}

struct BitFieldCase {
    const char *name;
    uint32_t initial;
    uint8_t hi;
    uint8_t lo;
    uint32_t value;
    uint32_t expected;   // the dword after the write
    uint32_t read_back;  // cfg_read_bits of the same field
};

void PrintTo(const BitFieldCase &c, std::ostream *os) { *os << c.name; }

class BitFields : public ::testing::TestWithParam<BitFieldCase> {};

// F2x00 onwards is plain storage in the model: a clean register to work on.
TEST_P(BitFields, WriteOnlyTheFieldAndReadItBack) {
    const auto &c = GetParam();
    test::BoundMachine m(test::single_socket());
    m.machine.poke(0, 2, 0x90, c.initial);
    const ConfigAddress address = node_register(0, 2, 0x90);
    cfg_write_bits(address, c.hi, c.lo, &c.value);
    EXPECT_EQ(m.machine.peek(0, 2, 0x90), c.expected);
    uint32_t field = 0;
    cfg_read_bits(address, c.hi, c.lo, &field);
    EXPECT_EQ(field, c.read_back);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BitFields,
    ::testing::Values(
        BitFieldCase{"whole_dword", 0x12345678, 31, 0, 0xCAFEF00D, 0xCAFEF00D, 0xCAFEF00D},
        BitFieldCase{"value_wider_than_field", 0xFFFF0000, 7, 4, 0x1F3, 0xFFFF0030, 0x3},
        BitFieldCase{"single_bit", 0x00000000, 31, 31, 1, 0x80000000, 1},
        BitFieldCase{"low_bit_cleared", 0xFFFFFFFF, 0, 0, 0, 0xFFFFFFFE, 0},
        BitFieldCase{"high_half", 0x0000ABCD, 31, 16, 0x12345, 0x2345ABCD, 0x2345},
        // 31 bits wide: its mask is not the whole dword.
        BitFieldCase{"bits_30_to_0_read", 0x80000000, 30, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF},
        BitFieldCase{"bits_30_to_0_keep_bit_31", 0x80000000, 30, 0, 0, 0x80000000, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The masked writes write the error flags as 0: a plain register then reads 0
// there, and a write-one-to-clear register keeps its pending flags.
TEST(MaskedWrites, KeepLinkFlagsWritesCrcAndFailureFlagsAsZero) {
    test::BoundMachine m(test::single_socket());
    m.machine.poke(0, 2, 0x90, 0x00000310);
    const uint32_t width = 0x11;
    cfg_write_bits_keep_link_flags(node_register(0, 2, 0x90), 31, 24, &width);
    EXPECT_EQ(m.machine.peek(0, 2, 0x90), 0x11000000u);

    // A flag inside the field is written as given: the write that clears it.
    m.machine.poke(0, 2, 0x90, 0x00000310);
    const uint32_t one = 1;
    cfg_write_bits_keep_link_flags(node_register(0, 2, 0x90), 4, 4, &one);
    EXPECT_EQ(m.machine.peek(0, 2, 0x90), 0x00000010u);
}

TEST(MaskedWrites, KeepErrorsWritesErrorFlagsAsZero) {
    test::BoundMachine m(test::single_socket());
    m.machine.poke(0, 2, 0x90, 0x00007000);
    const uint32_t freq = 6;
    cfg_write_bits_keep_errors(node_register(0, 2, 0x90), 11, 8, &freq);
    EXPECT_EQ(m.machine.peek(0, 2, 0x90), 0x00000600u);
}

TEST(MaskedWrites, PendingCrcErrorsOfALinkSurviveAWidthWrite) {
    auto desc = test::single_socket();
    sim::ChainDesc chain;
    chain.socket = 0;
    chain.link = 1;
    chain.host_faults.crc_errors = 3;
    desc.chains.push_back(chain);
    test::BoundMachine m(desc);
    const ConfigAddress control = link_block_address(0, 1) + 4;

    const uint32_t width = 0x11;
    cfg_write_bits_keep_link_flags(control, 31, 24, &width);
    uint32_t crc = 0;
    cfg_read_bits(control, 9, 8, &crc);
    EXPECT_EQ(crc, 3u);

    // The plain write writes the read 1s back and so clears them.
    cfg_write_bits(control, 31, 24, &width);
    cfg_read_bits(control, 9, 8, &crc);
    EXPECT_EQ(crc, 0u);
}

// A capability list on plain storage: function 2 of node 0 set up as a device.
struct CapabilityList {
    test::BoundMachine m{test::single_socket()};
    ConfigAddress base = node_register(0, 2, 0);
    CapabilityList(uint32_t status, uint8_t pointer) {
        m.machine.poke(0, 2, 0x00, 0x12001022);
        m.machine.poke(0, 2, 0x04, status);
        m.machine.poke(0, 2, 0x34, pointer);
    }
    void capability(uint16_t offset, uint8_t next, uint8_t id = 0x08) {
        m.machine.poke(0, 2, offset, (static_cast<uint32_t>(next) << 8) | id);
    }
};

TEST(FindNextCapability, PointerBackToItselfEndsTheList) {
    CapabilityList dev(1u << 20, 0x40);
    dev.capability(0x40, 0x40);
    ConfigAddress cursor = dev.base;
    find_next_capability(&cursor);
    EXPECT_EQ(cursor, dev.base + 0x40);
    find_next_capability(&cursor);
    EXPECT_EQ(cursor, NO_CAPABILITY);
    find_next_capability(&cursor);
    EXPECT_EQ(cursor, NO_CAPABILITY);
}

TEST(FindNextCapability, BadPointersEndTheList) {
    for (const uint8_t pointer : {uint8_t{0x3C}, uint8_t{0x42}, uint8_t{0x00}}) {
        CapabilityList dev(1u << 20, pointer);
        ConfigAddress cursor = dev.base;
        find_next_capability(&cursor);
        EXPECT_EQ(cursor, NO_CAPABILITY) << "pointer " << int(pointer);
    }
}

TEST(FindNextCapability, NoCapabilityListOrNoDevice) {
    CapabilityList no_list(0, 0x40);
    ConfigAddress cursor = no_list.base;
    find_next_capability(&cursor);
    EXPECT_EQ(cursor, NO_CAPABILITY);

    test::BoundMachine m(test::single_socket());
    cursor = config_address(0, 5, 0, 0);  // nothing answers there
    find_next_capability(&cursor);
    EXPECT_EQ(cursor, NO_CAPABILITY);
}

TEST(FindCapability, WalksToTheMatchingHeader) {
    CapabilityList dev(1u << 20, 0x40);
    dev.capability(0x40, 0x50, 0x05);
    dev.capability(0x50, 0x60);
    dev.m.machine.poke(0, 2, 0x60, 0xC0000008);
    EXPECT_EQ(find_capability(dev.base, 0xF80000FF, 0xC0000008, 0), dev.base + 0x60);
    EXPECT_EQ(find_capability(dev.base, 0xE00000FF, 0x08, 0), dev.base + 0x50);
    EXPECT_EQ(find_capability(dev.base, 0xF80000FF, 0xD0000008, 0), NO_CAPABILITY);
}

// A header whose registers up to `last` would pass 0xFF is passed over, and
// the walk goes on to the next one of its type; so is one that holds another
// header of the list in those registers (R < header <= R + last).
TEST(FindCapability, PassesOverAHeaderWhoseRegistersPass0xFF) {
    CapabilityList dev(1u << 20, 0x40);
    dev.capability(0x40, 0xF0);
    dev.m.machine.poke(0, 2, 0xF0, 0xC000F808);  // Retry Mode type, next 0xF8
    dev.m.machine.poke(0, 2, 0xF8, 0xC0000008);
    EXPECT_EQ(find_capability(dev.base, 0xF80000FF, 0xC0000008, 0x0C), NO_CAPABILITY);
    EXPECT_EQ(find_capability(dev.base, 0xF80000FF, 0xC0000008, 0x08), NO_CAPABILITY);
    EXPECT_EQ(find_capability(dev.base, 0xF80000FF, 0xC0000008, 0x04), dev.base + 0xF0);
    EXPECT_EQ(find_capability(dev.base, 0xF80000FF, 0xC0000008, 0x10), NO_CAPABILITY);
    dev.m.machine.poke(0, 2, 0xF0, 0x0000F808);  // not of the type: the one at 0xF8 is next
    EXPECT_EQ(find_capability(dev.base, 0xF80000FF, 0xC0000008, 0x04), dev.base + 0xF8);
    EXPECT_EQ(find_capability(dev.base, 0xF80000FF, 0xC0000008, 0x08), NO_CAPABILITY);
}

// A slave capability at 0x40 whose link registers (up to 0x50) hold a header
// that is not its next one: 0x40 -> 0x60 -> 0x48, and the same with the list
// looping back from 0x48 to 0x60.
TEST(FindCapability, PassesOverAHeaderHoldingAnotherHeaderOfTheList) {
    for (const uint8_t after_0x48 : {uint8_t{0x00}, uint8_t{0x60}}) {
        SCOPED_TRACE(after_0x48);
        CapabilityList dev(1u << 20, 0x40);
        dev.capability(0x40, 0x60);
        dev.capability(0x60, 0x48, 0x05);
        dev.capability(0x48, after_0x48, 0x05);
        EXPECT_EQ(find_capability(dev.base, 0xE00000FF, 0x08, 0x10), NO_CAPABILITY);
        EXPECT_EQ(find_capability(dev.base, 0xE00000FF, 0x08, 0x08), NO_CAPABILITY);
        EXPECT_EQ(find_capability(dev.base, 0xE00000FF, 0x08, 0x04), dev.base + 0x40);
    }
}

// 0x40 -> 0x50 -> 0x40 never reaches the end of the list; the walk gives up
// after as many steps as a header can hold capabilities.
TEST(FindCapability, ALoopingListEndsTheWalk) {
    CapabilityList dev(1u << 20, 0x40);
    dev.capability(0x40, 0x50);
    dev.capability(0x50, 0x40);
    EXPECT_EQ(find_capability(dev.base, 0xF80000FF, 0xC0000008, 0), NO_CAPABILITY);
    EXPECT_LE(dev.m.machine.counts().data_reads, 4u * MAX_CAPABILITY_STEPS + 4u);
}

TEST(BitAndByteRoutines, HighestSetBit) {
    EXPECT_EQ(highest_set_bit(0), 0xFF);
    EXPECT_EQ(highest_set_bit(0x80000000u), 31);
    EXPECT_EQ(highest_set_bit(1), 0);
    EXPECT_EQ(highest_set_bit(0x00A0), 7);
}

TEST(BitAndByteRoutines, CopyDownwardOverAnOverlap) {
    uint8_t bytes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    copy_bytes(bytes, bytes + 2, 6);
    const uint8_t expected[8] = {2, 3, 4, 5, 6, 7, 6, 7};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 8));
    fill_bytes(bytes + 6, 0xCC, 2);
    EXPECT_EQ(bytes[5], 7);
    EXPECT_EQ(bytes[6], 0xCC);
    EXPECT_EQ(bytes[7], 0xCC);
}

}  // namespace
