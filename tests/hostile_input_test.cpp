// Descriptions and dumps written to hurt: the loader's work stays bounded
// whatever the aliases, a chain holds at most 32 devices, and a message shows
// control characters of the input escaped.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "board/description.h"
#include "board/dump_import.h"
#include "board/printable.h"
#include "board/yaml_guard.h"
#include "model/validate.h"

namespace sim {
namespace {

std::string repeat(const std::string &text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += text;
    }
    return out;
}

// `n` items of a flow list: "{}, {}, {}".
std::string flow_items(const std::string &item, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += (i ? ", " : "") + item;
    }
    return out;
}

const std::string EIGHT_SOCKETS = "sockets:\n" + repeat("  - {family: 10h}\n", 8);

// The chains on links 0 to 7 of sockets 0 to 7, from chain `first`, each
// holding `devices`.
std::string chains(size_t first, size_t count, const std::string &devices) {
    std::string out;
    for (size_t i = first; i < first + count; ++i) {
        out += "  - {socket: " + std::to_string(i / 8) + ", link: " + std::to_string(i % 8) +
               ", devices: " + devices + "}\n";
    }
    return out;
}

long peak_rss_kib() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string refusal(const std::string &text, const std::string &name = "bad.yaml") {
    try {
        load_scenario_text(text, name);
    } catch (const DescriptionError &e) {
        return e.what();
    }
    return "accepted";
}

const std::string TOO_MANY =
    ": (document): more than 20000 values (keys, items and values, an "
    "alias counting as all it repeats): more than any machine needs";

// Each case is refused at once, with its message, in well under a second and
// 100 MB: before the bound, a text like the first took 3 s and 308 MB to
// check and ran out of memory when run; the second stands for 4 million
// values.
TEST(HostileInput, AliasesThatMultiplyTheDescriptionAreRefusedAtOnce) {
    const struct {
        const char *what;
        std::string text;
        std::string message;
    } cases[] = {
        {"one anchored list of 20,000 devices aliased into 64 chains (80 KB)",
         EIGHT_SOCKETS + "chains:\n" + chains(0, 1, "&d [" + flow_items("{}", 20000) + "]") +
             chains(1, 63, "*d"),
         "bad.yaml:11" + TOO_MANY},
        // 32 devices on each of 64 chains, each of whose links holds 1,000
        // frequencies: the first chain alone stands for 64,000 values.
        {"nested aliases",
         EIGHT_SOCKETS + "chains:\n" +
             chains(0, 1,
                    "&d [&x {link0: &l {freq_cap: [" + flow_items("200", 1000) +
                        "]}, link1: *l}, " + flow_items("*x", 31) + "]") +
             chains(1, 63, "*d"),
         "bad.yaml:11" + TOO_MANY},
    };
    for (const auto &c : cases) {
        const long rss_before = peak_rss_kib();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(refusal(c.text), c.message) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.what;
        EXPECT_LT(peak_rss_kib() - rss_before, 100 * 1024) << c.what;
    }
}

// The bound counts exactly: every alias as all the values it repeats, nested
// aliases multiplied, so that a text of exactly MAX_YAML_VALUES values passes
// and one more is refused.
TEST(HostileInput, EveryAliasIsChargedForAllItRepeats) {
    static_assert(MAX_YAML_VALUES == 20000);
    // The outer list (1), the anchored list of nine (10), its 1,998 aliases
    // (10 each) and the padding: 19,991 + padding values.
    const std::string nine = "- &a [1, 1, 1, 1, 1, 1, 1, 1, 1]\n" + repeat("- *a\n", 1998);
    EXPECT_NO_THROW(refuse_unbounded_yaml(nine + repeat("- 1\n", 9)));
    EXPECT_THROW(refuse_unbounded_yaml(nine + repeat("- 1\n", 10)), YamlTooLarge);
    // Aliases of aliases, each level 20 times the one before: three levels
    // stand for 8,900 values, a fourth passes the bound, although the text
    // holds some 90.
    const std::string nested = "- &a [" + flow_items("1", 20) + "]\n- &b [" + flow_items("*a", 20) +
                               "]\n- &c [" + flow_items("*b", 20) + "]\n";
    EXPECT_NO_THROW(refuse_unbounded_yaml(nested));
    EXPECT_THROW(refuse_unbounded_yaml(nested + "- [" + flow_items("*c", 20) + "]\n"),
                 YamlTooLarge);
    // The largest machine the loader accepts: 64 chains of 32 devices (31 of
    // them aliases of the first), each with a unit count and a link width.
    const Scenario biggest = load_scenario_text(
        EIGHT_SOCKETS + "chains:\n" +
            chains(0, 1,
                   "&d [&x {unit_count: 2, link0: {width_in: 8}}, " + flow_items("*x", 31) + "]") +
            chains(1, 63, "*d"),
        "biggest.yaml");
    ASSERT_EQ(biggest.machine.chains.size(), 64u);
    EXPECT_EQ(biggest.machine.chains[63].devices.size(), 32u);
    EXPECT_EQ(biggest.machine.chains[63].devices[31].unit_count, 2);
    EXPECT_EQ(biggest.machine.chains[63].devices[31].links[0].caps.width_in_code, 0);
}

TEST(HostileInput, TextsTheParserWouldHoldWholeAreRefused) {
    const struct {
        const char *what;
        std::string text;
        std::string message;
    } cases[] = {
        // The library builds a value that contains itself.
        {"an alias inside its own value", "sockets: &s [*s]\n",
         "bad.yaml:1: (document): an alias inside the value its anchor names: the value would "
         "contain itself"},
        {"an alias inside its own map", "sockets:\n  - &s {name: x, registers: *s}\n",
         "bad.yaml:2: (document): an alias inside the value its anchor names: the value would "
         "contain itself"},
        // The library keeps every token of a flow collection inside another
        // until the outer one ends: 1 MiB of "{}, " would take it 130 MB.
        {"a flow list longer than 128 KiB",
         "sockets:\n  - {}\nchains: [{socket: 0, link: 0, devices: [" + flow_items("{}", 40000) +
             "]}]\n",
         "bad.yaml:3: (document): the parser must read more than 128 KiB ahead from here (a "
         "flow collection, [...] or {...}, or a text that long): write long lists in block "
         "style"},
    };
    for (const auto &c : cases) {
        const long rss_before = peak_rss_kib();
        EXPECT_EQ(refusal(c.text), c.message) << c.what;
        EXPECT_LT(peak_rss_kib() - rss_before, 100 * 1024) << c.what;
    }
    // A description written as one flow map (as JSON) of ordinary size loads.
    const Scenario json = load_scenario_text(
        "{\"sockets\": [{\"family\": \"10h\"}, {}], \"links\": [{\"a\": {\"socket\": 0, "
        "\"link\": 0}, \"b\": {\"socket\": 1, \"link\": 1}}], \"chains\": [{\"socket\": 0, "
        "\"link\": 2, \"devices\": [" +
            flow_items("{\"unit_count\": 1}", 32) + "]}]}",
        "json.yaml");
    EXPECT_EQ(json.machine.chains[0].devices.size(), 32u);
}

// Unit IDs 1 to 31 number at most 31 devices; a description may give a 32nd
// to show what the module does with a device it cannot number, no more.
TEST(HostileInput, AChainHoldsAtMost32Devices) {
    const std::string head =
        "sockets:\n  - {}\nchains:\n  - socket: 0\n    link: 0\n    devices:\n";
    const Scenario full = load_scenario_text(head + repeat("      - {}\n", 32), "full.yaml");
    EXPECT_EQ(full.machine.chains[0].devices.size(), 32u);
    EXPECT_EQ(refusal(head + repeat("      - {}\n", 33)),
              "bad.yaml:7: chains[0].devices: 33 devices: a chain holds at most 32 (unit IDs 1 to "
              "31 number at most 31 of them)");
    // The machine refuses such a chain too, whoever built its description.
    MachineDesc desc = full.machine;
    desc.chains[0].devices.emplace_back();
    const auto problem = find_problem(desc);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->path, "chains[0].devices");
}

TEST(HostileInput, PrintableEscapesControlsAndStrayBytesOnly) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text: [x], {y}, \\ and ~", "plain text: [x], {y}, \\ and ~"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0tab\tcr\rlf\ndel\x7f", 18), "nul\\x00tab\\x09cr\\x0dlf\\x0adel\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5"},
        // C1 controls in UTF-8 (U+009B is CSI), U+00A0 is not one.
        {"\xc2\x9b"
         "31m \xc2\x85 \xc2\xa0",
         "\\xc2\\x9b31m \\xc2\\x85 \xc2\xa0"},
        // A lone continuation byte, a cut character, overlong forms of '/',
        // a surrogate, past U+10FFFF, a byte no character starts with.
        {"\x80 \xc3", "\\x80 \\xc3"},
        {"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff",
         "\\xc0\\xaf \\xe0\\x80\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xff"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(printable(c.text), c.shown) << c.shown;
    }
}

// Every message about an input goes through printable(): a key, a value, a
// file name or a dump line holding an escape sequence reaches the terminal
// as text.
TEST(HostileInput, MessagesShowControlCharactersEscaped) {
    EXPECT_EQ(refusal("sockets:\n  - {\"\\e[2Jcores\": 2}\n"),
              "bad.yaml:2: sockets[0].\\x1b[2Jcores: unknown key");
    EXPECT_EQ(refusal("sockets:\n  - {family: \"1\\u009b0h\\n\"}\n"),
              "bad.yaml:2: sockets[0].family: expected 10h or 0Fh (also written 0x10 or 16, 0x0F "
              "or 15), found '1\\xc2\\x9b0h\\x0a'");
    EXPECT_EQ(refusal("sockets: 1\n", "\x1b[2J.yaml"), "\\x1b[2J.yaml:1: sockets: expected a list");
    try {
        load_scenario_text("sockets:\n  - {cores: 0}\n", "parts.yaml\x07");
        FAIL() << "accepted";
    } catch (const DescriptionError &e) {
        EXPECT_EQ(e.file(), "parts.yaml\\x07");
    }
    try {
        parse_lspci("00:18.0 Host bridge: x\n00: 22 10 \x1b[2J\n", "dump\x1b.txt");
        FAIL() << "accepted";
    } catch (const DumpError &e) {
        EXPECT_EQ(std::string(e.what()), "dump\\x1b.txt:2: '\\x1b[2J' is not a hex byte");
        EXPECT_EQ(e.problem(), "'\\x1b[2J' is not a hex byte");
    }
}

}  // namespace
}  // namespace sim
