// The machine-description loader: one good file per feature, and the bad
// descriptions it must refuse with one message naming file, line, key and problem.
#include "board/description.h"

#include <gtest/gtest.h>

#include <string>

#include "model/machine.h"

namespace sim {
namespace {

// The separator is added here, so HTFABRIC_TEST_MACHINES names the directory without a trailing
// slash. The first operand is turned into a std::string so that + joins text instead of trying to
// add two pointers.
std::string machine_file(const std::string &name) {
    return std::string(HTFABRIC_TEST_MACHINES) + "/" + name;
}

// Two sockets of different families share the work: the first gives the values that the second
// leaves out (cpuid_ecx, stale_token), and the second gives the clock fields and register
// overrides. One load thus checks both the set and the unset state of these optional fields.
TEST(Description, SocketFeatures) {
    const Scenario s = load_scenario_file(machine_file("sockets.yaml"));
    // The scenario keeps the path exactly as it was passed in, directory included, not just the
    // file's own name.
    EXPECT_EQ(s.source, machine_file("sockets.yaml"));
    EXPECT_FALSE(s.machine.boot_processor);
    // ASSERT rather than EXPECT: with fewer than two sockets the test must stop here, since the
    // references below index the vector without a bounds check.
    ASSERT_EQ(s.machine.sockets.size(), 2u);

    const SocketDesc &a = s.machine.sockets[0];
    EXPECT_EQ(a.name, "first");
    EXPECT_EQ(a.family, Family::F0Fh);
    EXPECT_EQ(a.cores, 2);
    EXPECT_EQ(a.mp_capability, 2);
    EXPECT_EQ(a.model_stepping, 0x12);
    EXPECT_EQ(a.sb_link, 1);
    EXPECT_EQ(a.cpuid_ecx, 0x3001u);
    EXPECT_EQ(a.stale_token, 3);
    EXPECT_TRUE(a.overrides.empty());

    const SocketDesc &b = s.machine.sockets[1];
    EXPECT_EQ(b.family, Family::F10h);
    EXPECT_EQ(b.disabled_cores, 0x5);
    EXPECT_EQ(b.nb_clock.f3xd4_fid, 0x0B);
    EXPECT_TRUE(b.nb_clock.f3x1fc_valid);
    EXPECT_EQ(b.nb_clock.f3x1fc_fid, 12);  // "012" is decimal
    EXPECT_EQ(b.nb_clock.f3x1fc_offset, 3);
    EXPECT_TRUE(b.nb_clock.f3xa0_bit8);
    EXPECT_TRUE(b.nb_clock.halved);
    // An optional left out of the description stays empty instead of becoming 0, so a machine with
    // a register value of zero can be told from one that gave none.
    EXPECT_FALSE(b.cpuid_ecx.has_value());
    EXPECT_FALSE(b.stale_token.has_value());
    // A key packs the PCI function above a 12-bit register offset. 0x30E8 is function 3, offset
    // 0x0E8, which a description writes as F3xE8; 0x41F0 is F4x1F0 and 0x0060 is F0x60. Being a
    // map, the comparison does not depend on the order in which the registers were written.
    const std::map<uint32_t, uint32_t> overrides = {
        {0x30E8, 0x00031000}, {0x41F0, 0x10000}, {0x0060, 7}};
    EXPECT_EQ(b.overrides, overrides);
}

// Three links cover the three ways an end can be described: capabilities in full, as raw codes, or
// left to the defaults. The two ends of a link carry different values, so that mixing up a and b
// would show.
TEST(Description, CoherentLinksWithCapabilitiesFaultsAndSublinks) {
    const Scenario s = load_scenario_file(machine_file("links.yaml"));
    ASSERT_EQ(s.machine.links.size(), 3u);

    const CoherentLinkDesc &first = s.machine.links[0];
    EXPECT_EQ(first.a.socket, 0);
    EXPECT_EQ(first.a.link, 0);
    // The width codes do not grow with the width: 0 stands for 8 bits, 1 for 16, 4 for 2 and 5 for
    // 4. Comparing two codes as numbers therefore does not compare the widths.
    EXPECT_EQ(first.a.caps.width_in_code, 0);   // 8 bits
    EXPECT_EQ(first.a.caps.width_out_code, 1);  // 16 bits
    // One bit per link clock, in rising order from 200 MHz at bit 0, which puts 1000 MHz at bit 6
    // and 2600 MHz at bit 14; bit 15 is the vendor clock. The four bits together make 0xC041.
    EXPECT_EQ(first.a.caps.freq_cap, (1u << 0) | (1u << 6) | (1u << 14) | (1u << 15));
    EXPECT_EQ(first.b.socket, 1);
    EXPECT_EQ(first.b.caps.width_in_code, 7);   // raw code
    EXPECT_EQ(first.b.caps.width_out_code, 4);  // 2 bits
    // 0x7F sets bits 0 to 6, a run of clocks from 200 up to 1000 MHz without a gap.
    EXPECT_EQ(first.b.caps.freq_cap, 0x7F);
    EXPECT_EQ(first.a.faults.failure, FailureMode::None);
    EXPECT_FALSE(first.a.link_type.has_value());

    // Sublink 1 of link 0 is link 4, written either way.
    const CoherentLinkDesc &second = s.machine.links[1];
    // The number is link + 4 * sublink, here 0 + 4 * 1 = 4. Both spellings must end in this one
    // number, because a link end used twice is recognised by its socket and link number.
    EXPECT_EQ(second.a.link, 4);
    EXPECT_EQ(second.b.link, 4);
    // The two ends fail differently, once and persistently, which shows that faults belong to a
    // link end and not to the link as a whole.
    EXPECT_EQ(second.a.faults.failure, FailureMode::Once);
    EXPECT_EQ(second.a.faults.crc_errors, 2);
    EXPECT_EQ(second.b.faults.failure, FailureMode::Persistent);
    // Comparing an optional with a plain value is false when the optional is empty, so this line
    // checks both that the type was given and that it is 0x13.
    EXPECT_EQ(second.b.link_type, 0x13u);
    // Unspecified capabilities keep the model's defaults.
    EXPECT_EQ(second.a.caps.width_in_code, LinkEndCaps{}.width_in_code);
    // The expected value comes from a default-constructed LinkEndCaps and not from a literal, so
    // that a change of the model's defaults does not break this test.
    EXPECT_EQ(second.a.caps.freq_cap, LinkEndCaps{}.freq_cap);

    const CoherentLinkDesc &third = s.machine.links[2];
    EXPECT_EQ(third.a.caps.width_in_code, 5);  // 4 bits
    EXPECT_EQ(third.b.socket, 2);
    EXPECT_EQ(third.b.link, 2);
}

// The first chain carries two devices that set opposite or complementary fields, the second has no
// device. Together they check a fully described device, a deliberately odd one and an empty chain.
TEST(Description, ChainsAndDevices) {
    const Scenario s = load_scenario_file(machine_file("chains.yaml"));
    ASSERT_EQ(s.machine.chains.size(), 2u);
    const ChainDesc &c = s.machine.chains[0];
    EXPECT_EQ(c.socket, 0);
    EXPECT_EQ(c.link, 3);
    EXPECT_EQ(c.host_caps.width_in_code, 0);
    EXPECT_EQ(c.host_caps.freq_cap, 0x5);
    EXPECT_EQ(c.host_faults.failure, FailureMode::Once);
    EXPECT_EQ(c.host_faults.crc_errors, 1);
    // This number can be lower than the count of devices described, here 1 of 2, but a higher one
    // is refused: the table of bad descriptions asks for 2 with one device and gets the range 0 to
    // 1.
    EXPECT_EQ(c.reachable_devices, 1u);
    ASSERT_EQ(c.devices.size(), 2u);

    const DeviceDesc &tunnel = c.devices[0];
    EXPECT_EQ(tunnel.name, "tunnel");
    // The dword is laid out as in PCI configuration space, with the vendor in the low half and the
    // device in the high half: 0x74581022 is vendor 0x1022, device 0x7458.
    EXPECT_EQ(tunnel.vendor_device_id, 0x74581022u);
    EXPECT_EQ(tunnel.unit_count, 3);
    EXPECT_EQ(tunnel.upstream_link, 1);
    // A device has two links, numbered 0 and 1, and this field names one of them. It is set to 1
    // so that a loader that dropped the key and left a zero would be noticed.
    EXPECT_EQ(tunnel.links[0].caps.width_in_code, 1);
    EXPECT_EQ(tunnel.links[0].caps.freq_cap, 0x0FFF);
    EXPECT_EQ(tunnel.links[1].caps.width_out_code, 5);
    EXPECT_EQ(tunnel.links[1].faults.failure, FailureMode::Persistent);
    EXPECT_TRUE(tunnel.retry_capability);
    EXPECT_TRUE(tunnel.gen3_capability);
    EXPECT_TRUE(tunnel.unit_id_sticks);

    const DeviceDesc &broken = c.devices[1];
    EXPECT_FALSE(broken.unit_id_sticks);
    EXPECT_FALSE(broken.slave_capability);
    EXPECT_TRUE(broken.capability_loop);
    // The identity was not given for this device, so it must equal that of a default-constructed
    // DeviceDesc, whatever that default is.
    EXPECT_EQ(broken.vendor_device_id, DeviceDesc{}.vendor_device_id);

    EXPECT_TRUE(s.machine.chains[1].devices.empty());
    // A count that was not given stays empty even though the chain has no devices. An empty
    // optional and a stated 0 are different descriptions.
    EXPECT_FALSE(s.machine.chains[1].reachable_devices.has_value());
}

// Follows a capability list from the description's text to the register values a Machine built
// from it shows. The offsets are listed out of numeric order on purpose: 0x54, 0x58, 0x80, 0x60,
// 0x40. A loader or model that sorted them would chain the headers differently and fail below.
TEST(Description, CapabilityListsAndPendingLinkErrors) {
    const Scenario s = sim::load_scenario_text(R"(
sockets:
  - {}
chains:
  - socket: 0
    link: 0
    devices:
      - capabilities:
          - {id: 0x05, offset: 0x54}
          - {header: 0x28000008, offset: 0x58}
          - {kind: gen3, offset: 0x80}
          - {kind: retry, offset: 0x60}
          - {kind: slave, offset: 0x40}
        capability_loop_to: 2
        link1: {errors: 0b101}
)",
                                               "caps");
    const DeviceDesc &d = s.machine.chains[0].devices[0];
    using K = sim::CapabilityDesc::Kind;
    ASSERT_EQ(d.capabilities.size(), 5u);
    // The list in file order. An entry given by id and one given by header both become Foreign,
    // while the three named kinds keep their own value.
    const std::pair<K, uint16_t> expected[] = {{K::Foreign, 0x54},
                                               {K::Foreign, 0x58},
                                               {K::Gen3, 0x80},
                                               {K::Retry, 0x60},
                                               {K::Slave, 0x40}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(d.capabilities[i].kind, expected[i].first) << i;
        EXPECT_EQ(d.capabilities[i].offset, expected[i].second) << i;
    }
    // An entry given by id holds just that id in the low byte of its header, while one given by
    // header is kept as written. The pointer to the next entry is no part of the description; the
    // machine fills it in, as the register checks below show.
    EXPECT_EQ(d.capabilities[0].header, 0x05u);
    EXPECT_EQ(d.capabilities[1].header, 0x28000008u);
    // The index counts from 0, so 2 means the third entry, the gen3 capability at 0x80.
    EXPECT_EQ(d.capability_loop_to, 2u);
    // Only link1 was given errors. Link 0 must stay at 0, which shows that the value went to one
    // link and not to the device as a whole.
    EXPECT_EQ(d.links[0].pending_errors, 0);
    EXPECT_EQ(d.links[1].pending_errors, 5);

    // The machine links them in list order, the last back to entry 2, and
    // the link's flags wait in [14:12].
    const sim::Machine m(s.machine);
    // The low byte at 0x34 is the PCI capabilities pointer. It must lead to the first entry
    // listed, 0x54, and not to the lowest offset, 0x40.
    EXPECT_EQ(m.peek_device(0, 0, 0x34) & 0xFF, 0x54u);
    // A header has its id in bits [7:0] and the offset of the next entry in [15:8]. Id 0x05
    // followed by the entry at 0x58 gives 0x5805.
    EXPECT_EQ(m.peek_device(0, 0, 0x54), 0x5805u);
    // The header was given as 0x28000008. The machine puts the next offset, 0x80, into bits [15:8]
    // and leaves the other bits alone, which gives 0x28008008.
    EXPECT_EQ(m.peek_device(0, 0, 0x58), 0x28008008u);
    // The id byte is 0x08, the HyperTransport capability, and the next entry is at 0x60. The top
    // bits tell the HyperTransport capabilities apart: 0xD0 here for gen3, 0xC0 in the line below
    // for retry.
    EXPECT_EQ(m.peek_device(0, 0, 0x80), 0xD0006008u);
    EXPECT_EQ(m.peek_device(0, 0, 0x60), 0xC0004008u);
    // The slave entry is last in the list, so its next pointer would normally end the chain. With
    // capability_loop_to 2 it holds 0x80 instead, and the walk goes round 0x80, 0x60, 0x40, 0x80
    // without end. The mask leaves the header's other bits out of the check.
    EXPECT_EQ(m.peek_device(0, 0, 0x40) & 0xFF00, 0x8000u);
    // The shift binds tighter than the AND, so this reads bits [14:12] of the register 0x10 above
    // the slave capability. The 0b101 given for link1 appears there as 5, that is bits 14 and 12
    // set and bit 13 clear.
    EXPECT_EQ(m.peek_device(0, 0, 0x40 + 0x10) >> 12 & 7, 5u);
    // Asking by kind must give the offset from the description even though this list closes on
    // itself.
    EXPECT_EQ(m.capability_offset(0, 0, K::Gen3), 0x80);
}

// A revision as lspci prints it or as its byte; Init Complete on any link end.
TEST(Description, RevisionsAndInitComplete) {
    // Each init_complete here is given as true or false or left out, and each revision is in
    // another form, so that all three states of the flag and both spellings of a revision pass
    // through one load.
    const Scenario s = sim::load_scenario_text(R"(
sockets:
  - {}
  - {}
links:
  - a: {socket: 0, link: 0, init_complete: false}
    b: {socket: 1, link: 0}
chains:
  - socket: 0
    link: 2
    host: {init_complete: false}
    devices:
      - {ht_revision: 1.05, link1: {init_complete: true}}
      - {ht_revision: 0x60}
      - {ht_revision: 7.31}
)",
                                               "revisions");
    // In an optional bool, false and empty are different: this end was told to report false, while
    // the other end of the same link, checked next, says nothing and stays empty.
    EXPECT_EQ(s.machine.links[0].a.faults.init_complete, false);
    EXPECT_EQ(s.machine.links[0].b.faults.init_complete, std::nullopt);
    EXPECT_EQ(s.machine.chains[0].host_faults.init_complete, false);
    const auto &devices = s.machine.chains[0].devices;
    // A revision packs major into bits [7:5] and minor into [4:0]. 1.05 becomes (1 << 5) | 5 =
    // 0x25. The part after the point is a whole number, not a fraction.
    EXPECT_EQ(devices[0].ht_revision, 0x25);
    EXPECT_EQ(devices[0].links[1].faults.init_complete, true);
    // A value written in hex is taken as the finished byte. 0x60 is what 3.00 would give, since 3
    // << 5 = 0x60.
    EXPECT_EQ(devices[1].ht_revision, 0x60);
    // The largest revision that fits: (7 << 5) | 31 = 0xE0 | 0x1F = 0xFF. A major of 8 or a minor
    // of 32 is refused in the table of bad descriptions.
    EXPECT_EQ(devices[2].ht_revision, 0xFF);
}

// Loads one host block that gives rules for the hooks and checks each rule list. The topology list
// is the exception: it stays absent here and has its own test. Values that could be confused, such
// as the two directions of a link, differ so that a swap is caught.
TEST(Description, HostBlockAndEveryHook) {
    const Scenario s = load_scenario_file(machine_file("host.yaml"));
    const HostConfig &h = s.host;
    EXPECT_EQ(h.bus_start, 0x10);
    EXPECT_EQ(h.bus_max, 0x40);
    EXPECT_EQ(h.bus_increment, 0x10);
    EXPECT_FALSE(h.notify);
    EXPECT_FALSE(h.topology.has_value());

    // The hook is an optional list, so its presence has to be asserted before it is dereferenced:
    // reading through an empty optional is undefined behaviour. The size check then guards the
    // indexing.
    ASSERT_TRUE(h.link_excluded);
    ASSERT_EQ(h.link_excluded->size(), 2u);
    EXPECT_EQ((*h.link_excluded)[0].node, 0);
    EXPECT_EQ((*h.link_excluded)[0].link, 2);
    EXPECT_EQ((*h.link_excluded)[0].result, 1u);
    EXPECT_FALSE((*h.link_excluded)[1].link.has_value());  // any link
    // The rule keeps the result as given, all of 0x100, and the cut to a byte happens when the
    // question is asked. That is why the stored value is not zero while excludes_link below still
    // answers false.
    EXPECT_EQ((*h.link_excluded)[1].result, 0x100u);
    EXPECT_TRUE(h.excludes_link(0, 2));
    // The rule for node 0 names link 2, so it does not match link 1. A question that no excluding
    // rule matches is answered with false.
    EXPECT_FALSE(h.excludes_link(0, 1));
    EXPECT_FALSE(h.excludes_link(1, 0));  // 0x100: only the low byte counts

    ASSERT_TRUE(h.bus_range);
    EXPECT_EQ((*h.bus_range)[0].secondary, 0x20);
    EXPECT_EQ((*h.bus_range)[0].subordinate, 0x2F);

    ASSERT_TRUE(h.unit_id_list);
    ASSERT_EQ(h.unit_id_list->size(), 2u);
    // The list has two parts, each closed by 0xFF: renumbering pairs, then the chain. Here the
    // pair is (0, 4) and the chain part is 0xC4. In the second list the pair is (0, 5) and the
    // chain part is 0x05, 0xC6. The bytes are kept whole, with both end marks.
    EXPECT_EQ((*h.unit_id_list)[0].list, (std::vector<uint8_t>{0, 4, 0xFF, 0xC4, 0xFF}));
    EXPECT_EQ((*h.unit_id_list)[1].list, (std::vector<uint8_t>{0, 5, 0xFF, 0x05, 0xC6, 0xFF}));
    EXPECT_FALSE((*h.unit_id_list)[1].link.has_value());

    ASSERT_TRUE(h.device_caps);
    EXPECT_EQ((*h.device_caps)[0].depth, 1);
    // The rule holds the width itself, 8, where a link end's capabilities would hold the code for
    // 8 bits, which is 0. The two must not be mixed when a rule is applied to a link.
    EXPECT_EQ((*h.device_caps)[0].width_in, 8);
    // A limit that the rule does not give stays empty and is not read as a width of 0.
    EXPECT_FALSE((*h.device_caps)[0].width_out.has_value());
    EXPECT_EQ((*h.device_caps)[0].freq_cap, 0x5);
    EXPECT_EQ((*h.device_caps)[1].vendor_device_id, 0x12341022u);
    EXPECT_EQ((*h.device_caps)[1].width_out, 3);

    ASSERT_TRUE(h.cpu_link_limits);
    const CpuLinkLimitsRule &limits = (*h.cpu_link_limits)[0];
    EXPECT_EQ(limits.node_b, 1);
    // The two directions have separate limits, 8 from a to b and 4 from b to a. Which end is a
    // therefore matters when a rule is written.
    EXPECT_EQ(limits.width_a_to_b, 8);
    EXPECT_EQ(limits.width_b_to_a, 4);
    EXPECT_EQ(limits.freq_mask, 0x3F);

    ASSERT_TRUE(h.io_link_limits);
    EXPECT_EQ((*h.io_link_limits)[0].host_link, 2);
    EXPECT_EQ((*h.io_link_limits)[0].width_down, 8);
    EXPECT_EQ((*h.io_link_limits)[0].width_up, 16);
    EXPECT_EQ((*h.io_link_limits)[0].freq_mask, 0x1F);

    ASSERT_TRUE(h.regang_veto);
    EXPECT_EQ((*h.regang_veto)[0].result, 1u);
    // A rule whose result is 0 is stored like any other. Dropping it as if it did nothing would
    // lose an explicit answer for the links it matches.
    EXPECT_EQ((*h.regang_veto)[1].result, 0u);

    EXPECT_EQ(h.traffic_custom, 1u);
    ASSERT_TRUE(h.buffers_custom);
    // Both nodes are in the list although the second has the result 0, so being listed does not by
    // itself mean that a node has custom buffers; the result has to be read as well.
    ASSERT_EQ(h.buffers_custom->size(), 2u);
    EXPECT_EQ((*h.buffers_custom)[0].node, 1);
    EXPECT_EQ((*h.buffers_custom)[0].result, 1u);
    EXPECT_EQ((*h.buffers_custom)[1].node, 2);
    EXPECT_EQ((*h.buffers_custom)[1].result, 0u);

    ASSERT_TRUE(h.device_port_set);
    EXPECT_EQ((*h.device_port_set)[0].freq, 5);
    EXPECT_FALSE((*h.device_port_set)[0].width_in.has_value());
    ASSERT_TRUE(h.cpu_port_set);
    EXPECT_EQ((*h.cpu_port_set)[0].link, 4);
    // A node that is left out stays empty, so that it cannot be taken for node 0.
    EXPECT_FALSE((*h.cpu_port_set)[0].node.has_value());
    // Frequency 0 is a real value, the lowest link clock, and must survive loading as such.
    EXPECT_EQ((*h.cpu_port_set)[0].freq, 0);
}

// A template can be given by its built-in name, as rows or as a finished byte record. The last two
// end in the same form, so later code has just two cases to tell apart: a name, or bytes with an
// empty name.
TEST(Description, TopologyListByNameRowsAndBytes) {
    const Scenario s = load_scenario_file(machine_file("topology.yaml"));
    ASSERT_TRUE(s.host.topology);
    const auto &list = *s.host.topology;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].builtin, "TOPO_FULL_2");
    EXPECT_TRUE(list[1].builtin.empty());
    // A record is the node count N followed by N rows of N byte pairs, 2 * N * N bytes in all. For
    // N = 2 that is 1 + 8 = 9 bytes: the count 2, then the row 0x02, 0xFF, 0x00, 0x11 and the row
    // 0x00, 0x00, 0x01, 0xFF.
    EXPECT_EQ(list[1].bytes,
              (std::vector<uint8_t>{2, 0x02, 0xFF, 0x00, 0x11, 0x00, 0x00, 0x01, 0xFF}));
    // The smallest template with a node: N = 1 needs 1 + 2 * 1 * 1 = 3 bytes.
    EXPECT_EQ(list[2].bytes, (std::vector<uint8_t>{1, 0x00, 0xFF}));
}

// A hook named with no rule is installed (it answers false); a hook not named
// stays absent. Both must be expressible.
TEST(Description, HooksWithoutRulesAreInstalledOthersAbsent) {
    const Scenario s = load_scenario_file(machine_file("empty_hooks.yaml"));
    const HostConfig &h = s.host;
    // Present and empty are checked separately: the optional holds a list, and that list has no
    // entries. Code that tested only for emptiness would mix up an installed hook with an absent
    // one.
    ASSERT_TRUE(h.topology);
    EXPECT_TRUE(h.topology->empty());
    ASSERT_TRUE(h.link_excluded);
    EXPECT_TRUE(h.link_excluded->empty());
    ASSERT_TRUE(h.bus_range);
    EXPECT_EQ(h.traffic_custom, 0u);
    ASSERT_TRUE(h.buffers_custom);
    // The hooks that the description does not name must be absent. They are joined in one
    // expression, so a failure says that at least one of them was installed but not which.
    EXPECT_FALSE(h.unit_id_list || h.device_caps || h.cpu_link_limits || h.io_link_limits ||
                 h.regang_veto || h.device_port_set || h.cpu_port_set);
    EXPECT_TRUE(h.notify);  // on unless switched off
    EXPECT_EQ(h.bus_start, HostConfig{}.bus_start);
}

// Pins down the machine that builtin_example returns, so that a change to it is noticed. The
// device chain hangs on link 2 of socket 0, the same link that sb_link names, and the coherent
// link joins link 0 of socket 0 to link 1 of socket 1.
TEST(Description, BuiltinExampleIsTheDocumentedMachine) {
    const Scenario s = builtin_example();
    ASSERT_EQ(s.machine.sockets.size(), 2u);
    EXPECT_EQ(s.machine.sockets[0].family, Family::F10h);
    EXPECT_EQ(s.machine.sockets[1].family, Family::F10h);
    EXPECT_EQ(s.machine.sockets[0].sb_link, 2);
    ASSERT_EQ(s.machine.links.size(), 1u);
    EXPECT_EQ(s.machine.links[0].a.socket, 0);
    EXPECT_EQ(s.machine.links[0].a.link, 0);
    EXPECT_EQ(s.machine.links[0].b.socket, 1);
    EXPECT_EQ(s.machine.links[0].b.link, 1);
    ASSERT_EQ(s.machine.chains.size(), 1u);
    EXPECT_EQ(s.machine.chains[0].socket, 0);
    EXPECT_EQ(s.machine.chains[0].link, 2);
    EXPECT_EQ(s.machine.chains[0].devices.size(), 2u);
}

// One spelling of a number and what the loader must make of it. -1 is free to mark a refusal
// because the field under test takes no negative values.
struct NumberCase {
    const char *text;
    int value;  // -1: refused
};

TEST(Description, NumbersAreReadFromTheirText) {
    // The base comes from the prefix alone: 017 is 17 and not octal 15. The refused ones are a
    // prefix without digits, a digit outside the base, a sign, a fraction, quoted text that is no
    // number, and 0x100, which is 256 and one more than the field's top value of 255.
    const NumberCase cases[] = {
        {"0x1F", 0x1F}, {"0X1f", 0x1F}, {"0b101", 5}, {"017", 17}, {"0", 0},      {"255", 255},
        {"0x", -1},     {"0b2", -1},    {"-1", -1},   {"1.5", -1}, {"0x100", -1}, {"'a'", -1},
    };
    for (const NumberCase &c : cases) {
        // The number is pasted unquoted into the YAML, just as a person would write it, so the
        // YAML parser sees the same text as in a real file. Only the quoted case brings its own
        // quotes.
        const std::string text =
            std::string("sockets:\n  - {family: 10h, model_stepping: ") + c.text + "}\n";
        if (c.value >= 0) {
            const Scenario s = load_scenario_text(text, "n.yaml");
            EXPECT_EQ(s.machine.sockets[0].model_stepping, c.value) << c.text;
        } else {
            // Only the type of the exception is checked here. The exact wording for numbers is
            // covered by the table of bad descriptions further down.
            EXPECT_THROW(load_scenario_text(text, "n.yaml"), DescriptionError) << c.text;
        }
    }
}

// A row of the table of bad descriptions: a label for the failure output, the YAML text, and the
// full message expected, from the file name to the problem.
struct BadCase {
    const char *what;
    const char *text;
    const char *message;
};

// `text`, loaded as bad.yaml, is refused with exactly `message`.
void expect_refused(const char *what, const std::string &text, const std::string &message) {
    // Caught by hand because EXPECT_THROW would check the type alone and not the text. An
    // exception of another type is not caught here and makes the calling test fail through the
    // test framework.
    try {
        load_scenario_text(text, "bad.yaml");
        // Reached only if the loader returned without throwing. ADD_FAILURE records the failure
        // and lets the function return, so the remaining rows of the table still run.
        ADD_FAILURE() << what << ": accepted";
    } catch (const DescriptionError &e) {
        EXPECT_EQ(std::string(e.what()), message) << what;
    }
}

TEST(Description, BadDescriptionsAreRefusedWithOneMessage) {
    const BadCase cases[] = {
        {"syntax error", "sockets:\n  - family: 10h\n   cores: 2\n",
         "bad.yaml:3: sockets[0].cores: YAML syntax error: end of sequence not found"},
        {"unclosed flow map", "sockets:\n  - {family: 10h\n",
         "bad.yaml:2: sockets[0]: YAML syntax error: the '{' opened here is never closed (end of "
         "map flow not found)"},
        {"tab indentation", "sockets:\n\t- {family: 10h}\n",
         "bad.yaml:2: sockets[0].family: YAML syntax error: illegal block entry (YAML does not "
         "allow tabs "
         "for indentation)"},
        {"empty file", "", "bad.yaml:1: (document): the description is empty"},
        {"no sockets", "links: []\n", "bad.yaml:1: sockets: missing (required)"},
        {"unknown top-level key", "sockets:\n  - {}\nsokets: 1\n",
         "bad.yaml:3: sokets: unknown key"},
        {"unknown socket key", "sockets:\n  - family: 10h\n    corse: 2\n",
         "bad.yaml:3: sockets[0].corse: unknown key"},
        {"duplicate key", "sockets:\n  - family: 10h\n    family: 0Fh\n",
         "bad.yaml:3: sockets[0].family: duplicate key"},
        {"cores out of range", "sockets:\n  - {cores: 5}\n",
         "bad.yaml:2: sockets[0].cores: 5 is out of range (1 to 4)"},
        {"not a number", "sockets:\n  - {cores: four}\n",
         "bad.yaml:2: sockets[0].cores: expected a number (decimal, 0x hex or 0b binary), found "
         "'four'"},
        {"32-bit value out of range", "sockets:\n  - {cpuid_ecx: 0x100000000}\n",
         "bad.yaml:2: sockets[0].cpuid_ecx: 0x100000000 is out of range (0x0 to 0xFFFFFFFF)"},
        {"unknown family", "sockets:\n  - {family: 11h}\n",
         "bad.yaml:2: sockets[0].family: expected 10h or 0Fh (also written 0x10 or 16, 0x0F or "
         "15), found '11h'"},
        {"mp capability", "sockets:\n  - {mp_capability: 3}\n",
         "bad.yaml:2: sockets[0].mp_capability: 3 is not allowed (1, 2, 4 or 8)"},
        {"southbridge link beyond family 0Fh", "sockets:\n  - {family: 0Fh, sb_link: 3}\n",
         "bad.yaml:2: sockets[0].sb_link: 3 is out of range (0 to 2)"},
        {"register name", "sockets:\n  - registers: {E8: 1}\n",
         "bad.yaml:2: sockets[0].registers.E8: not a register name (write it as F3xE8: "
         "function, x, offset in hex)"},
        {"register offset", "sockets:\n  - registers: {F3xE9: 1}\n",
         "bad.yaml:2: sockets[0].registers.F3xE9: register offset 0xE9 is not a dword offset "
         "from 0x0 to 0xFFC"},
        {"socket that does not exist",
         "sockets:\n  - {}\n  - {}\nlinks:\n  - a: {socket: 0, link: 0}\n    b: {socket: 2, "
         "link: 0}\n",
         "bad.yaml:6: links[0].b.socket: socket 2 does not exist (the description has 2 "
         "sockets, 0 to 1)"},
        {"link end used twice",
         "sockets:\n  - {}\n  - {}\n  - {}\nlinks:\n  - a: {socket: 0, link: 0}\n    b: {socket: "
         "1, link: 0}\n  - a: {socket: 2, link: 1}\n    b: {socket: 1, link: 0}\n",
         "bad.yaml:9: links[1].b: socket 1 link 0 is already used by links[0].b"},
        {"chain on a coherent link end",
         "sockets:\n  - {}\n  - {}\nlinks:\n  - a: {socket: 0, link: 2}\n    b: {socket: 1, "
         "link: 0}\nchains:\n  - {socket: 0, link: 2}\n",
         "bad.yaml:8: chains[0]: socket 0 link 2 is already used by links[0].a"},
        {"sublink 1 written twice",
         "sockets:\n  - {}\n  - {}\nlinks:\n  - a: {socket: 0, link: 4}\n    b: {socket: 1, "
         "link: 4}\n  - a: {socket: 0, link: 0, sublink: 1}\n    b: {socket: 1, link: 0}\n",
         "bad.yaml:7: links[1].a: socket 0 link 4 is already used by links[0].a"},
        {"link beyond family 0Fh",
         "sockets:\n  - {family: 0Fh}\n  - {}\nlinks:\n  - a: {socket: 0, link: 3}\n    b: "
         "{socket: 1, link: 0}\n",
         "bad.yaml:5: links[0].a.link: link 3 does not exist on a family 0Fh socket (links 0 to "
         "2)"},
        {"sublink on family 0Fh",
         "sockets:\n  - {family: 0Fh}\n  - {family: 0Fh}\nlinks:\n  - a: {socket: 0, link: 0, "
         "sublink: 1}\n    b: {socket: 1, link: 0}\n",
         "bad.yaml:5: links[0].a.sublink: only family 10h links have sublinks"},
        {"link to itself",
         "sockets:\n  - {}\nlinks:\n  - a: {socket: 0, link: 0}\n    b: {socket: 0, link: 1}\n",
         "bad.yaml:5: links[0].b: a coherent link joins two different sockets (both ends are on "
         "socket 0)"},
        {"missing link end", "sockets:\n  - {}\n  - {}\nlinks:\n  - a: {socket: 0, link: 0}\n",
         "bad.yaml:5: links[0].b: missing (required)"},
        {"width not a HyperTransport width",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 1\n    host: {width_in: 12}\n",
         "bad.yaml:6: chains[0].host.width_in: 12 is not allowed (2, 4, 8 or 16)"},
        {"width given twice",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 1\n    host: {width_in: 8, "
         "width_in_code: 0}\n",
         "bad.yaml:6: chains[0].host.width_in_code: give width_in or width_in_code, not both"},
        {"frequency not a link clock",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 1\n    host: {freq_cap: [200, "
         "700]}\n",
         "bad.yaml:6: chains[0].host.freq_cap[1]: '700' is not a link clock (200, 300, 400, 500, "
         "600, 800, 1000 ... 2600 MHz, or vendor)"},
        {"failure mode",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 1\n    host: {failure: "
         "sometimes}\n",
         "bad.yaml:6: chains[0].host.failure: expected none, once or persistent, found "
         "'sometimes'"},
        {"reachable devices beyond the chain",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 1\n    devices: [{}]\n    "
         "reachable_devices: 2\n",
         "bad.yaml:7: chains[0].reachable_devices: 2 is out of range (0 to 1)"},
        {"unknown device key",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 1\n    devices:\n      - {unit_cnt: "
         "2}\n",
         "bad.yaml:7: chains[0].devices[0].unit_cnt: unknown key"},
        {"unknown template", "sockets:\n  - {}\nhost:\n  topology: [TOPO_RING_3]\n",
         "bad.yaml:4: host.topology[0]: 'TOPO_RING_3' is not a built-in template (TOPO_FULL_1 "
         "... TOPO_LADDER_8)"},
        {"template row of the wrong length",
         "sockets:\n  - {}\nhost:\n  topology:\n    - rows: [[0, 0xFF, 0, 0x11], [0, 0]]\n",
         "bad.yaml:5: host.topology[0].rows[1]: a row of a 2-node template holds 4 bytes "
         "(broadcast set, hops per node), found 2"},
        {"template record of the wrong length",
         "sockets:\n  - {}\nhost:\n  topology:\n    - bytes: [2, 0, 0xFF]\n",
         "bad.yaml:5: host.topology[0].bytes: a template record is its node count N (0 to 8) "
         "and then 2*N*N bytes"},
        {"unit-ID list without its end",
         "sockets:\n  - {}\nhost:\n  unit_id_list:\n    - {node: 0, link: 1, list: [0xFF, 1, "
         "2]}\n",
         "bad.yaml:5: host.unit_id_list[0].list: the list must end its renumbering pairs and "
         "its chain part each with 0xFF"},
        {"unit-ID list cut inside a pair, without the chain part's end",
         "sockets:\n  - {}\nhost:\n  unit_id_list:\n    - {node: 0, link: 1, list: [3, 0xFF, 1, "
         "2]}\n",
         "bad.yaml:5: host.unit_id_list[0].list: the list must end its renumbering pairs and "
         "its chain part each with 0xFF"},
        {"hook with a null value", "sockets:\n  - {}\nhost:\n  bus_range:\n",
         "bad.yaml:4: host.bus_range: expected a list of rules ([] installs the hook with no "
         "rule)"},
        {"unknown hook rule key",
         "sockets:\n  - {}\nhost:\n  cpu_port_set:\n    - {node: 0, width: 8}\n",
         "bad.yaml:5: host.cpu_port_set[0].width: unknown key"},
        {"unknown host key", "sockets:\n  - {}\nhost:\n  hook_notify: true\n",
         "bad.yaml:4: host.hook_notify: unknown key"},
        {"boolean", "boot_processor: maybe\nsockets:\n  - {}\n",
         "bad.yaml:1: boot_processor: expected true or false, found 'maybe'"},
        {"bus number out of range", "sockets:\n  - {}\nhost:\n  bus_max: 256\n",
         "bad.yaml:4: host.bus_max: 256 is out of range (0 to 255)"},
        {"negative number", "sockets:\n  - {cores: -1}\n",
         "bad.yaml:2: sockets[0].cores: -1 is out of range (1 to 4)"},
        {"negative number where a set of values is allowed", "sockets:\n  - {mp_capability: -2}\n",
         "bad.yaml:2: sockets[0].mp_capability: -2 is not allowed (1, 2, 4 or 8)"},
        {"number too big for 64 bits", "sockets:\n  - {cpuid_ecx: 99999999999999999999999}\n",
         "bad.yaml:2: sockets[0].cpuid_ecx: 99999999999999999999999 is out of range (0x0 to "
         "0xFFFFFFFF)"},
        {"0x with no digits", "sockets:\n  - {model_stepping: 0x}\n",
         "bad.yaml:2: sockets[0].model_stepping: expected a number (decimal, 0x hex or 0b "
         "binary), found '0x'"},
        {"file that is a list", "- sockets: []\n",
         "bad.yaml:1: (document): expected a map of keys"},
        {"second document", "sockets:\n  - {}\n---\nsockets:\n  - {}\n",
         "bad.yaml:4: (document): a description is one YAML document; this is document 2"},
        {"misspelt required key", "socket:\n  - {}\n",
         "bad.yaml:1: socket: unknown key (did you mean sockets?)"},
        {"missing link end next to the other one",
         "sockets:\n  - {}\n  - {}\nlinks:\n  - b: {socket: 1, link: 0}\n",
         "bad.yaml:5: links[0].a: missing (required)"},
        {"unknown key with a block value, named on its own line",
         "sockets:\n  - {}\nhots:\n  bus_start: 1\n", "bad.yaml:3: hots: unknown key"},
        {"socket number beyond a byte", "sockets:\n  - {}\nchains:\n  - {socket: 300, link: 0}\n",
         "bad.yaml:4: chains[0].socket: socket 300 does not exist (the description has socket 0 "
         "only)"},
        {"link number beyond a byte", "sockets:\n  - {}\nchains:\n  - {socket: 0, link: 99}\n",
         "bad.yaml:4: chains[0].link: link 99 does not exist on a family 10h socket (links 0 to "
         "7)"},
        {"register function the northbridge lacks", "sockets:\n  - registers: {F5x10: 1}\n",
         "bad.yaml:2: sockets[0].registers.F5x10: function 5 does not exist (a northbridge has "
         "functions 0 to 4)"},
        {"register named twice", "sockets:\n  - registers: {F3xE8: 1, f3xe8: 2}\n",
         "bad.yaml:2: sockets[0].registers.f3xe8: the same register as F3xE8"},
        // Device capability lists and pending link errors.
        {"capability without kind, id or header",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "capabilities: [{offset: 0x40}]\n",
         "bad.yaml:7: chains[0].devices[0].capabilities[0]: give one of kind (slave, retry or "
         "gen3), id or header"},
        {"capability with kind and id",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "capabilities: [{kind: slave, id: 5, offset: 0x40}]\n",
         "bad.yaml:7: chains[0].devices[0].capabilities[0].id: give one of kind (slave, retry or "
         "gen3), id or header"},
        {"unknown capability kind",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "capabilities: [{kind: msi, offset: 0x40}]\n",
         "bad.yaml:7: chains[0].devices[0].capabilities[0].kind: expected slave, retry or gen3, "
         "found 'msi' (a foreign capability is given by id or header)"},
        {"capability without offset",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "capabilities: [{kind: slave}]\n",
         "bad.yaml:7: chains[0].devices[0].capabilities[0].offset: missing (required)"},
        {"capability in the header",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "capabilities: [{kind: slave, offset: 0x3C}]\n",
         "bad.yaml:7: chains[0].devices[0].capabilities[0].offset: a slave capability at 0x3C is "
         "not a capability's place (dword aligned, 0x40 to 0xFC)"},
        {"capability off a dword",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "capabilities: [{kind: gen3, offset: 0x42}]\n",
         "bad.yaml:7: chains[0].devices[0].capabilities[0].offset: a gen3 capability at 0x42 is "
         "not a capability's place (dword aligned, 0x40 to 0xFC)"},
        {"two capabilities at one offset",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "capabilities: [{kind: slave, offset: 0x40}, {id: 5, offset: 0x40}]\n",
         "bad.yaml:7: chains[0].devices[0].capabilities[1].offset: shares its header with "
         "capabilities[0] (slave at 0x40)"},
        {"two slave capabilities",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "capabilities: [{kind: slave, offset: 0x40}, {kind: slave, offset: 0x80}]\n",
         "bad.yaml:7: chains[0].devices[0].capabilities[1]: a second slave capability (the first "
         "is capabilities[0])"},
        {"list and flags",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "{retry_capability: true, capabilities: [{kind: slave, offset: 0x40}]}\n",
         "bad.yaml:7: chains[0].devices[0].capabilities: give the capability list or the "
         "slave_capability, retry_capability and gen3_capability flags, not both"},
        {"loop to an entry not in the list",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "{capabilities: [{kind: slave, offset: 0x40}], capability_loop_to: 1}\n",
         "bad.yaml:7: chains[0].devices[0].capability_loop_to: entry 1 is not in the capability "
         "list (1 entries)"},
        {"empty capability list",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "{capabilities: []}\n",
         "bad.yaml:7: chains[0].devices[0].capabilities: an empty list: leave the key out for the "
         "default layout, or give slave_capability: false for a device without capabilities"},
        {"pending errors beyond three bits",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - {link1: "
         "{errors: 8}}\n",
         "bad.yaml:7: chains[0].devices[0].link1.errors: 8 is out of range (0 to 7)"},
        {"revision major beyond three bits",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "{ht_revision: 8.00}\n",
         "bad.yaml:7: chains[0].devices[0].ht_revision: expected a revision as major.minor (major "
         "0 "
         "to 7, minor 0 to 31: 1.02, 3.00) or its byte (0x22), found '8.00'"},
        {"revision minor beyond five bits",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "{ht_revision: 1.32}\n",
         "bad.yaml:7: chains[0].devices[0].ht_revision: expected a revision as major.minor (major "
         "0 "
         "to 7, minor 0 to 31: 1.02, 3.00) or its byte (0x22), found '1.32'"},
        {"revision byte beyond a byte",
         "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n      - "
         "{ht_revision: 0x100}\n",
         "bad.yaml:7: chains[0].devices[0].ht_revision: 0x100 is out of range (0 to 255)"},
        {"init complete not a boolean",
         "sockets:\n  - {}\n  - {}\nlinks:\n  - a: {socket: 0, link: 0, init_complete: 1}\n    "
         "b: {socket: 1, link: 0}\n",
         "bad.yaml:5: links[0].a.init_complete: expected true or false, found '1'"},
    };
    // The rows are independent, since each one loads its own text. A failing row is named by its
    // label and does not stop the others.
    for (const BadCase &c : cases) {
        expect_refused(c.what, c.text, c.message);
    }
}

// A hook rule whose match fields the module can never pass is refused: a
// node above 7, a processor link its family table lacks (node 0's family is
// the one the module runs with), a device link above 1, a depth beyond the
// port list's 64 pairs, a sublink given as more than its link AND 3, and both
// ends of a coherent link on one node.
TEST(Description, HookRulesThatCanNeverMatchAreRefused) {
    const std::string two_10h = "sockets:\n  - {}\n  - {}\nhost:\n";
    // On this board the processor links end at 2. The same rule can thus be valid after the
    // opening above and refused after this one.
    const std::string two_0fh = "sockets:\n  - {family: 0Fh}\n  - {family: 0Fh}\nhost:\n";
    // Link 5 exists on socket 1, which is family 10h, but the limit is taken from socket 0. A rule
    // for node 1 with link 5 is therefore refused on this board with the range 0 to 2.
    const std::string mixed = "sockets:\n  - {family: 0Fh}\n  - {family: 10h}\nhost:\n";
    // A separate type from BadCase because these texts are joined at run time from an opening and
    // a rule. The std::string member owns the result; a const char pointer into the temporary
    // would dangle once the table is built.
    const struct {
        const char *what;
        std::string text;
        const char *message;
    } cases[] = {
        {"node above 7", two_10h + "  link_excluded: [{node: 8}]\n",
         "bad.yaml:5: host.link_excluded[0].node: 8 is out of range (0 to 7)"},
        {"processor link above 7",
         two_10h + "  bus_range:\n    - {link: 8, secondary: 1, "
                   "subordinate: 2}\n",
         "bad.yaml:6: host.bus_range[0].link: 8 is out of range (0 to 7)"},
        {"host link above 7", two_10h + "  io_link_limits: [{host_link: 0x8, width_down: 8}]\n",
         "bad.yaml:5: host.io_link_limits[0].host_link: 0x8 is out of range (0 to 7)"},
        {"depth beyond the port list", two_10h + "  device_caps: [{depth: 64, width_in: 8}]\n",
         "bad.yaml:5: host.device_caps[0].depth: 64 is out of range (0 to 63)"},
        {"device link above 1", two_10h + "  device_port_set: [{link: 2, freq: 5}]\n",
         "bad.yaml:5: host.device_port_set[0].link: 2 is out of range (0 to 1)"},
        {"sublink given as its link number", two_10h + "  regang_veto: [{link_a: 4}]\n",
         "bad.yaml:5: host.regang_veto[0].link_a: 4 is out of range (0 to 3)"},
        {"a coherent link from a node to itself",
         two_10h + "  cpu_link_limits:\n    - {node_a: 1, link_a: 0, node_b: 1, width_a_to_b: 8}\n",
         "bad.yaml:6: host.cpu_link_limits[0].node_b: a link joins two different nodes (node_a "
         "is 1 too)"},
        {"buffers of node 8, as a plain number", two_10h + "  buffers_custom: [1, 8]\n",
         "bad.yaml:5: host.buffers_custom[1]: 8 is out of range (0 to 7)"},
        {"buffers of node 8, as a rule", two_10h + "  buffers_custom: [{node: 8}]\n",
         "bad.yaml:5: host.buffers_custom[0].node: 8 is out of range (0 to 7)"},
        {"link 3 on family 0Fh", two_0fh + "  cpu_port_set: [{node: 1, link: 3, width_in: 8}]\n",
         "bad.yaml:5: host.cpu_port_set[0].link: 3 is out of range (0 to 2) on a board whose "
         "socket 0 is family 0Fh"},
        {"link beyond family 10h as well, on family 0Fh",
         two_0fh + "  link_excluded: [{link: 9}]\n",
         "bad.yaml:5: host.link_excluded[0].link: 9 is out of range (0 to 2) on a board whose "
         "socket 0 is family 0Fh"},
        {"sublink 3 on family 0Fh", two_0fh + "  regang_veto: [{link_b: 3}]\n",
         "bad.yaml:5: host.regang_veto[0].link_b: 3 is out of range (0 to 2) on a board whose "
         "socket 0 is family 0Fh"},
        {"a family 10h socket behind a family 0Fh socket 0",
         mixed + "  unit_id_list: [{node: 1, link: 5, list: [0xFF, 0xFF]}]\n",
         "bad.yaml:5: host.unit_id_list[0].link: 5 is out of range (0 to 2) on a board whose "
         "socket 0 is family 0Fh"},
    };
    for (const auto &c : cases) {
        expect_refused(c.what, c.text, c.message);
    }
}

// The last values a hook can be asked about are loaded as given.
TEST(Description, HookRulesAtTheEdgeOfWhatTheModuleAsksAreLoaded) {
    // The counterpart of the refusals above: each field takes the top value of its range. Depth 63
    // is the last of 64 pairs, device link 1 the second of two, and link_a and link_b 3 the last
    // link before the numbers that stand for sublinks.
    const Scenario ten = load_scenario_text(
        "sockets:\n  - {}\n  - {}\nhost:\n"
        "  device_caps: [{node: 7, host_link: 7, depth: 63, link: 1}]\n"
        "  regang_veto: [{node_a: 0, link_a: 3, node_b: 7, link_b: 3}]\n",
        "edge.yaml");
    // Access with at(0) throws if the rule list came out empty, so a lost rule shows up as a
    // failed test and not as a read beyond the vector.
    const DeviceCapsRule &caps = ten.host.device_caps->at(0);
    EXPECT_EQ(caps.node, 7);
    EXPECT_EQ(caps.host_link, 7);
    EXPECT_EQ(caps.depth, 63);
    EXPECT_EQ(caps.link, 1);
    EXPECT_EQ(ten.host.regang_veto->at(0).link_b, 3);

    // With family 0Fh on socket 0 the links are 0 to 2, so 2 must load. The refusal test above
    // shows that 3 does not.
    const Scenario ofh = load_scenario_text(
        "sockets:\n  - {family: 0Fh}\nhost:\n  cpu_port_set: [{link: 2}]\n", "edge.yaml");
    EXPECT_EQ(ofh.host.cpu_port_set->at(0).link, 2);
    // Socket 0 family 10h: its table has eight links, whatever socket 1 is.
    const Scenario behind = load_scenario_text(
        "sockets:\n  - {}\n  - {family: 0Fh}\nhost:\n  cpu_port_set: [{link: 7}]\n", "edge.yaml");
    // The mirror image of the mixed board in the refusal test: the order of the two families is
    // swapped, and with family 10h on socket 0 the limit becomes 7, although the rule names no
    // node.
    EXPECT_EQ(behind.host.cpu_port_set->at(0).link, 7);
    // The module reads node 0's family from F3xFC: overridden, it may be either.
    const Scenario overridden = load_scenario_text(
        "sockets:\n  - {family: 0Fh, registers: {F3xFC: 0}}\nhost:\n  link_excluded: [{link: 7}]\n",
        "edge.yaml");
    // Without the override this board would limit the link to 2. Since the description replaces
    // the register that the family is read from, the loader falls back to the wider range, and
    // link 7 loads.
    EXPECT_EQ(overridden.host.link_excluded->at(0).link, 7);
}

// The refusal tests compare the finished message; this one reads the parts it is made of, so that
// callers can use them without taking the text apart. Joined, they read parts.yaml:2:
// sockets[0].cores: 0 is out of range (1 to 4).
TEST(Description, ErrorCarriesItsParts) {
    try {
        load_scenario_text("sockets:\n  - {cores: 0}\n", "parts.yaml");
        // FAIL ends the test at once if the loader accepted the text, as there would be no
        // exception whose parts could be checked.
        FAIL() << "accepted";
    } catch (const DescriptionError &e) {
        EXPECT_EQ(e.file(), "parts.yaml");
        EXPECT_EQ(e.line(), 2);
        EXPECT_EQ(e.key(), "sockets[0].cores");
        EXPECT_EQ(e.problem(), "0 is out of range (1 to 4)");
    }
}

TEST(Description, MissingFileIsRefused) {
    // A file that cannot be opened raises the same exception type as a bad description, so a
    // caller needs just one handler for both. The message is not checked here.
    EXPECT_THROW(load_scenario_file(machine_file("no-such-file.yaml")), DescriptionError);
}

}  // namespace
}  // namespace sim
