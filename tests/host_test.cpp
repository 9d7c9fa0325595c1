// The declarative host: which hooks a config installs, what each answers from
// its rules, and what a run records.
#include "board/host.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "board/description.h"
#include "coherent/topology.h"
#include "run/run.h"

namespace sim {
namespace {

// The names of the hooks that a HostParams block holds.
std::vector<std::string> installed_hooks(const HostParams &p) {
    std::vector<std::string> names;
    // The result follows the order of this table, and expected lists must be written in the same
    // order. The cast gives pointers of different signatures one common type.
    const std::pair<const void *, const char *> hooks[] = {
        {reinterpret_cast<const void *>(p.hook_link_excluded), "link_excluded"},
        {reinterpret_cast<const void *>(p.hook_bus_range), "bus_range"},
        {reinterpret_cast<const void *>(p.hook_unit_id_list), "unit_id_list"},
        {reinterpret_cast<const void *>(p.hook_device_caps), "device_caps"},
        {reinterpret_cast<const void *>(p.hook_cpu_link_limits), "cpu_link_limits"},
        {reinterpret_cast<const void *>(p.hook_io_link_limits), "io_link_limits"},
        {reinterpret_cast<const void *>(p.hook_regang_veto), "regang_veto"},
        {reinterpret_cast<const void *>(p.hook_traffic_custom), "traffic_custom"},
        {reinterpret_cast<const void *>(p.hook_buffers_custom), "buffers_custom"},
        {reinterpret_cast<const void *>(p.hook_device_port_set), "device_port_set"},
        {reinterpret_cast<const void *>(p.hook_cpu_port_set), "cpu_port_set"},
        {reinterpret_cast<const void *>(p.hook_notify), "notify"},
    };
    for (const auto &[pointer, name] : hooks) {
        if (pointer != nullptr) {
            names.emplace_back(name);
        }
    }
    return names;
}

// Wraps the block in the smallest description, a single socket with defaults. The text is pasted
// below "host:", so its lines need an indent of two spaces and a newline at the end.
HostConfig host_of(const std::string &host_block) {
    return load_scenario_text("sockets:\n  - {}\nhost:\n" + host_block, "host.yaml").host;
}

// Exactly the hooks a description names are installed; naming one with no
// rule installs it all the same.
TEST(HostBinding, InstallsExactlyTheNamedHooks) {
    struct Case {
        const char *block;
        std::vector<std::string> hooks;
    };
    // The case with only bus_start shows that notify is installed unless switched off. The others
    // therefore set it to false, which leaves the named hook alone in the result.
    const Case cases[] = {
        {"  notify: false\n", {}},
        {"  bus_start: 1\n", {"notify"}},
        {"  notify: false\n  link_excluded: []\n", {"link_excluded"}},
        {"  notify: false\n  bus_range: []\n", {"bus_range"}},
        {"  notify: false\n  unit_id_list: []\n", {"unit_id_list"}},
        {"  notify: false\n  device_caps: []\n", {"device_caps"}},
        {"  notify: false\n  cpu_link_limits: []\n", {"cpu_link_limits"}},
        {"  notify: false\n  io_link_limits: []\n", {"io_link_limits"}},
        {"  notify: false\n  regang_veto: []\n", {"regang_veto"}},
        {"  notify: false\n  traffic_custom: false\n", {"traffic_custom"}},
        {"  notify: false\n  buffers_custom: []\n", {"buffers_custom"}},
        {"  notify: false\n  device_port_set: []\n", {"device_port_set"}},
        {"  notify: false\n  cpu_port_set: []\n", {"cpu_port_set"}},
    };
    for (const Case &c : cases) {
        HostBinding binding(host_of(c.block));
        EXPECT_EQ(installed_hooks(*binding.params()), c.hooks) << c.block;
    }
}

TEST(HostBinding, CopiesTheBusOptionsAndBuildsTheTopologyList) {
    {
        // Nothing about the topology is said here, so the list pointer stays null, unlike with an
        // empty list further down.
        HostBinding binding(host_of("  bus_start: 0x10\n  bus_max: 0x40\n  bus_increment: 8\n"));
        EXPECT_EQ(binding.params()->bus_start, 0x10);
        EXPECT_EQ(binding.params()->bus_max, 0x40);
        EXPECT_EQ(binding.params()->bus_increment, 8);
        EXPECT_EQ(binding.params()->topology_list, nullptr);  // the built-in list
    }
    // Mixes the two ways to give a graph: by the name of a built-in one and as raw bytes.
    HostBinding binding(host_of("  topology: [TOPO_LADDER_8, {bytes: [1, 0, 0xFF]}]\n"));
    const TopologyGraph *const *list = binding.params()->topology_list;
    ASSERT_NE(list, nullptr);
    const TopologyGraph *const *builtin = nullptr;
    htfabric::builtin_topology_list(&builtin);
    // Compares pointers, not contents: a named graph is the built-in object itself, found at index
    // 15, and no copy of it.
    EXPECT_EQ(list[0], builtin[15]);
    ASSERT_NE(list[1], nullptr);
    EXPECT_EQ(list[1][0], 1);
    EXPECT_EQ(list[1][2], 0xFF);
    // The list ends with a null pointer after its two entries; a reader has no other count to go
    // by.
    EXPECT_EQ(list[2], nullptr);

    // An empty list is not the same as none. The pointer is set and leads straight to the
    // terminator, so no graph is offered, whereas a null pointer selects the built-in list.
    HostBinding empty(host_of("  topology: []\n"));
    ASSERT_NE(empty.params()->topology_list, nullptr);
    EXPECT_EQ(empty.params()->topology_list[0], nullptr);
}

TEST(HostBinding, BooleanHooksAnswerFromTheirFirstMatchingRule) {
    // A key that a rule leaves out matches any value, and a rule without a result answers 1. The
    // bare 2 under buffers_custom stands for node 2; the entry after it matches every other node
    // and answers 0.
    HostBinding binding(host_of(R"(  link_excluded:
    - {node: 0, link: 2}
    - {node: 1, result: 0x100}
    - {link: 5}
  regang_veto:
    - {node_a: 0, link_a: 1, result: false}
    - {node_a: 0}
    - {node_a: 2, result: True}
  traffic_custom: 7
  buffers_custom: [2, {result: 0}]
)"));
    const HostParams &p = *binding.params();
    EXPECT_EQ(p.hook_link_excluded(0, 2), 1u);
    EXPECT_EQ(p.hook_link_excluded(0, 3), 0u);      // no rule
    EXPECT_EQ(p.hook_link_excluded(1, 5), 0x100u);  // first match wins, raw value passed
    EXPECT_EQ(p.hook_link_excluded(3, 5), 1u);      // wildcard node
    // Both of the first two rules fit node 0, link 1, and the earlier one answers false. The next
    // call, with link 2, misses that rule and gets 1 from the second.
    EXPECT_EQ(p.hook_regang_veto(0, 1, 1, 2), 0u);
    EXPECT_EQ(p.hook_regang_veto(0, 2, 1, 2), 1u);
    // No rule names node 1 as node_a. That node_b is 0 does not matter, since the ends are not
    // swapped for matching.
    EXPECT_EQ(p.hook_regang_veto(1, 1, 0, 2), 0u);
    EXPECT_EQ(p.hook_regang_veto(2, 1, 0, 2), 1u);  // "True" reads as for any boolean
    EXPECT_EQ(p.hook_traffic_custom(), 7u);
    EXPECT_EQ(p.hook_buffers_custom(2), 1u);
    EXPECT_EQ(p.hook_buffers_custom(3), 0u);

    // Four link_excluded, four regang_veto, one traffic_custom and two buffers_custom calls make
    // 11. Calls that matched no rule are recorded as well, which is why index 2 is the third
    // link_excluded call and index 8 is traffic_custom.
    ASSERT_EQ(binding.hook_calls().size(), 11u);
    EXPECT_EQ(binding.hook_calls()[0].hook, "link_excluded");
    EXPECT_EQ(binding.hook_calls()[0].args, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(binding.hook_calls()[2].result, 0x100u);
    EXPECT_EQ(binding.hook_calls()[8].hook, "traffic_custom");
}

TEST(HostBinding, BusRangeAndUnitIdListHandBackTheirValuesOnlyWhenTheyMatch) {
    HostBinding binding(host_of(R"(  bus_range:
    - {node: 0, link: 2, secondary: 0x20, subordinate: 0x2F}
  unit_id_list:
    - {node: 1, list: [0, 4, 0xFF, 0xC4, 0xFF]}
)"));
    const HostParams &p = *binding.params();
    // Values that no rule gives, so that a write on a miss would show.
    uint8_t secondary = 0xAA, subordinate = 0xBB;
    EXPECT_EQ(p.hook_bus_range(0, 1, &secondary, &subordinate), 0u);
    EXPECT_EQ(secondary, 0xAA);
    EXPECT_EQ(subordinate, 0xBB);
    EXPECT_EQ(p.hook_bus_range(0, 2, &secondary, &subordinate), 1u);
    EXPECT_EQ(secondary, 0x20);
    EXPECT_EQ(subordinate, 0x2F);

    const uint8_t *list = nullptr;
    EXPECT_EQ(p.hook_unit_id_list(0, 3, &list), 0u);
    EXPECT_EQ(list, nullptr);
    // The rule names only the node, so link 3 matches through the missing key.
    EXPECT_EQ(p.hook_unit_id_list(1, 3, &list), 1u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(list, list + 5), (std::vector<uint8_t>{0, 4, 0xFF, 0xC4, 0xFF}));
    // The recorded output includes both 0xFF terminators, not only the IDs between them.
    EXPECT_EQ(binding.hook_calls().back().out, (std::vector<uint32_t>{0, 4, 0xFF, 0xC4, 0xFF}));
}

TEST(HostBinding, InOutHooksReplaceOnlyTheValuesTheRuleGives) {
    HostBinding binding(host_of(R"(  device_caps:
    - {node: 0, host_link: 2, depth: 1, link: 1, width_in: 8}
    - {vendor_device_id: 0x12341022, freq_cap: 0x3F}
  cpu_link_limits:
    - {node_a: 0, link_a: 0, width_b_to_a: 4, freq_mask: [200, 400]}
  io_link_limits:
    - {depth: 0, width_down: 8}
  cpu_port_set:
    - {node: 1, link: 1, freq: 5}
  device_port_set:
    - {host_link: 2, link: 0, width_in: 2, width_out: 4}
)"));
    const HostParams &p = *binding.params();
    uint8_t in = 16, out = 16, freq = 9;
    uint16_t caps = 0x7FFF;
    // Depth 1 and link 1 select the first rule, which gives width_in alone. The ID 0x00001022 does
    // not fit the second rule, so the frequency mask keeps 0x7FFF.
    p.hook_device_caps(0, 2, 1, 0, 1, 2, 0x00001022, 1, &in, &out, &caps);
    EXPECT_EQ(in, 8);
    EXPECT_EQ(out, 16);
    EXPECT_EQ(caps, 0x7FFF);
    in = 16;
    // Depth 0 misses the first rule and the full ID matches the second, which gives only the
    // frequency cap.
    p.hook_device_caps(0, 2, 0, 0, 1, 2, 0x12341022, 0, &in, &out, &caps);
    EXPECT_EQ(in, 16);
    EXPECT_EQ(caps, 0x3F);
    // Refers to the newest entry of the log, so it is used up before the next hook call appends
    // another. Its args must show the values from before the call and its out those from after.
    const HookCall &caps_call = binding.hook_calls().back();
    EXPECT_EQ(caps_call.args,
              (std::vector<uint32_t>{0, 2, 0, 0, 1, 2, 0x12341022, 0, 16, 16, 0x7FFF}));
    EXPECT_EQ(caps_call.out, (std::vector<uint32_t>{16, 16, 0x3F}));

    uint8_t ab = 16, ba = 16;
    uint16_t mask = 0xFFFF;
    p.hook_cpu_link_limits(0, 0, 1, 1, &ab, &ba, &mask);
    EXPECT_EQ(ab, 16);
    EXPECT_EQ(ba, 4);
    // The list of speeds becomes a bit mask: 200 and 400 set bits 0 and 2, which is 1 + 4 = 5.
    EXPECT_EQ(mask, 0x5);
    // Put back so that the next call, which must change nothing, is not judged by leftovers of the
    // last one.
    ab = ba = 16;
    mask = 0xFFFF;
    p.hook_cpu_link_limits(1, 0, 0, 0, &ab, &ba, &mask);  // node_a differs: unchanged
    EXPECT_EQ(ba, 16);
    EXPECT_EQ(mask, 0xFFFF);

    // The same variables now serve as down and up; the rule gives width_down only, so ba keeps its
    // 16.
    p.hook_io_link_limits(0, 2, 0, &ab, &ba, &mask);
    EXPECT_EQ(ab, 8);
    EXPECT_EQ(ba, 16);

    in = out = 16;
    p.hook_cpu_port_set(1, 1, &in, &out, &freq);
    EXPECT_EQ(freq, 5);
    EXPECT_EQ(in, 16);
    // The previous hook left 5 here. Back at 9, the variable can show that a rule without freq
    // leaves it alone. Depth 3 matches because that rule names no depth.
    freq = 9;
    p.hook_device_port_set(0, 2, 3, 0, &in, &out, &freq);
    EXPECT_EQ(in, 2);
    EXPECT_EQ(out, 4);
    EXPECT_EQ(freq, 9);
}

TEST(HostBinding, NotifyRecordsTheRecordAfterItsLengthByte) {
    // A default config is enough, as notify is installed without being asked for.
    HostBinding binding(HostConfig{});
    // The leading 4 counts itself and the three bytes after it; the record of length 1 below
    // therefore carries no data.
    const uint8_t record[] = {4, 0, 2, 0xFF};
    binding.params()->hook_notify(EVENT_CLASS_INFO, EVT_CHAIN_DEPTH, record);
    const uint8_t empty_record[] = {1};
    binding.params()->hook_notify(EVENT_CLASS_ERROR, EVT_NO_TOPOLOGY_MATCH, empty_record);
    ASSERT_EQ(binding.events().size(), 2u);
    EXPECT_EQ(binding.events()[0].event_class, EVENT_CLASS_INFO);
    EXPECT_EQ(binding.events()[0].code, EVT_CHAIN_DEPTH);
    EXPECT_EQ(binding.events()[0].data, (std::vector<uint8_t>{0, 2, 0xFF}));
    EXPECT_TRUE(binding.events()[1].data.empty());
    ASSERT_EQ(binding.hook_calls().size(), 2u);
    EXPECT_EQ(binding.hook_calls()[0].hook, "notify");
    EXPECT_EQ(binding.hook_calls()[0].args,
              (std::vector<uint32_t>{EVENT_CLASS_INFO, EVT_CHAIN_DEPTH, 0, 2, 0xFF}));
}

TEST(HostBinding, TheInnermostBindingAnswersAndTheOuterOneReturns) {
    HostBinding outer(host_of("  traffic_custom: true\n"));
    {
        HostBinding inner(host_of("  traffic_custom: false\n"));
        EXPECT_EQ(HostBinding::active(), &inner);
        // Called through the outer block, yet answered and recorded by the inner binding: the
        // hooks are plain functions that look up the active binding when called. Which block a
        // pointer came from makes no difference.
        EXPECT_EQ(outer.params()->hook_traffic_custom(), 0u);  // the hooks reach the active one
        EXPECT_EQ(inner.hook_calls().size(), 1u);
    }
    // Destroying the inner binding makes the outer one active again, so bindings must end in the
    // reverse order of their creation.
    EXPECT_EQ(HostBinding::active(), &outer);
    EXPECT_EQ(outer.params()->hook_traffic_custom(), 1u);
    // One call, not two: the earlier one went into the inner binding's log.
    EXPECT_EQ(outer.hook_calls().size(), 1u);
}

// A whole run: a hook that is absent is never called, one that is installed
// with no rule is called and answers false, and without hook_notify no event
// is recorded.
TEST(RunScenario, AbsentHooksAreNeverCalledInstalledOnesAre) {
    const std::string machine = builtin_example_text();
    const RunResult plain = run_scenario(load_scenario_text(machine, "plain"));
    EXPECT_FALSE(plain.events_with_code(EVT_NODE_FOUND).empty());
    EXPECT_TRUE(plain.calls_of("link_excluded").empty());

    std::string with_hooks = machine;
    // The lines are simply appended, which works only while the example text ends inside its host
    // block with the same indent.
    with_hooks += "  notify: false\n  link_excluded: []\n";
    const RunResult hooked = run_scenario(load_scenario_text(with_hooks, "hooked"));
    EXPECT_TRUE(hooked.events.empty());
    const auto calls = hooked.calls_of("link_excluded");
    // Checked before front() is used, which is undefined on an empty vector.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().args, (std::vector<uint32_t>{0, 0}));  // node 0, link 0 first
    for (const HookCall &c : calls) {
        EXPECT_EQ(c.result, 0u);
    }
    // Answering false changes nothing the module programs.
    for (size_t s = 0; s < 2; ++s) {
        // A sample of four offsets on both sockets, compared with the run that had no hook at all.
        for (uint16_t offset : {0x40, 0x44, 0x60, 0x6C}) {
            EXPECT_EQ(hooked.machine.peek(s, 0, offset), plain.machine.peek(s, 0, offset));
        }
    }
}

// The deepest rule the loader takes can match: a host unit-ID list that
// names one device 41 times records it at depths 0 to 40, past the 31 unit
// IDs, and the link phase asks about the device end at depth 40.
TEST(RunScenario, ARuleBeyondTheUnitIdsMatches) {
    // The leading 0xFF closes an empty renumbering part. Then follow 41 zeros and, added below,
    // the closing 0xFF, so the chain part names the same device at depths 0 to 40.
    std::string list = "[0xFF";
    for (int i = 0; i < 41; ++i) {
        list += ", 0";
    }
    const RunResult r = run_scenario(load_scenario_text(
        "sockets:\n  - {}\nchains:\n  - {socket: 0, link: 0, devices: [{}]}\nhost:\n"
        "  unit_id_list: [{link: 0, list: " +
            list + ", 0xFF]}]\n  device_caps: [{depth: 40, link: 0, width_in: 8}]\n",
        "deep"));
    std::vector<std::vector<uint32_t>> answered;
    for (const HookCall &c : r.calls_of("device_caps")) {
        // Entry 8 of args is the incoming width_in and the first of out is the width after the
        // hook, so a difference marks a call that the rule answered. Entries 2 and 7 are the depth
        // and the device link.
        if (c.out.at(0) != c.args.at(8)) {
            answered.push_back({c.args.at(2), c.args.at(7), c.out.at(0)});
        }
    }
    // depth 40, device link 0, width_in 8: only that end, once.
    EXPECT_EQ(answered, (std::vector<std::vector<uint32_t>>{{40, 0, 8}}));
}

TEST(RunScenario, NotTheBootProcessorRunsNothing) {
    std::string text = builtin_example_text();
    // The 20 is the length of the text being replaced: 14 for the key, 2 for the colon and space,
    // 4 for the value. If the example lost that line, find would return npos and replace would
    // throw.
    text.replace(text.find("boot_processor: true"), 20, "boot_processor: false");
    const RunResult r = run_scenario(load_scenario_text(text, "ap"));
    // Not a single configuration access is made, so the module gives up before it reads anything
    // from the machine. The empty call log below covers notify too.
    EXPECT_EQ(r.machine.counts().config_accesses(), 0u);
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(r.hook_calls.empty());
}

}  // namespace
}  // namespace sim
