// The command-line tool, run as a built binary: its reports against the
// machine the same run leaves in-process, its trace, and its refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/host.h"
#include "model/machine.h"
#include "run/build_setting.h"
#include "run/run.h"
#include "tool_runner.h"

namespace {

// ---- A small JSON reader for checking the reports ----

struct Json {
    // Null is the default, and the parser depends on it: its null branch moves past the word
    // without setting a type. The shared value returned for a missing key is Null for the same
    // reason.
    enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
    bool boolean = false;
    // Numbers are held as unsigned 64-bit integers, enough for register values, codes and counts.
    // The parser takes plain decimal digits, so a sign, fraction or exponent in a report ends in a
    // parse error, not in a rounded value.
    uint64_t number = 0;
    std::string text;
    std::vector<Json> items;
    // A vector of pairs, not a map, so that the members keep the order of the text. The diff test
    // reads members by index to check that the format and version come first. A repeated key would
    // be stored twice, and lookup would find the earlier one.
    std::vector<std::pair<std::string, Json>> members;

    // Looks a key up from front to back. A missing key records a test failure and yields a shared
    // null value, so a chain such as report["a"]["b"] goes on and reports the missing names in
    // place of crashing. The returned reference lives as long as this object, or for the whole
    // process when the key is missing.
    const Json &operator[](const std::string &key) const {
        for (const auto &[k, v] : members) {
            if (k == key) {
                return v;
            }
        }
        static const Json missing;
        ADD_FAILURE() << "no key " << key;
        return missing;
    }
    // Uses at(), so an index past the end throws std::out_of_range and ends the test instead of
    // reading stray memory. Tests that loop over a list therefore compare sizes first. A literal 0
    // selects this overload, because an integer conversion ranks above building a string from a
    // null pointer.
    const Json &operator[](size_t i) const { return items.at(i); }
    bool has(const std::string &key) const {
        for (const auto &m : members) {
            if (m.first == key) return true;
        }
        return false;
    }
};

// A recursive-descent reader over one text. The methods share pos_, the next unread byte, and move
// it forward as they accept input. Bad input throws std::runtime_error through fail(), which
// GoogleTest reports as a failure of the running test, with the byte position in the message.
class JsonParser {
  public:
    explicit JsonParser(const std::string &text) : s_(text) {}

    // Accepts one value with optional white space around it. Anything left over is an error, so a
    // report followed by a stray line or by a second document does not pass as valid JSON.
    Json parse_document() {
        Json v = value();
        skip();
        if (pos_ != s_.size()) fail("trailing text");
        return v;
    }

  private:
    [[noreturn]] void fail(const std::string &what) {
        throw std::runtime_error("JSON: " + what + " at " + std::to_string(pos_));
    }
    // The cast matters: std::isspace has undefined behaviour for negative arguments, and bytes of
    // UTF-8 text above 0x7F are negative where char is signed.
    void skip() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // Skips white space first, then consumes the character on a match. On a mismatch the character
    // stays unread, so a caller can test for one separator and then demand another, as the object
    // and array loops do with a comma and a closing bracket.
    bool eat(char c) {
        skip();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!eat(c)) fail(std::string("expected ") + c);
    }
    // Reads a quoted string, used for keys and values alike. Bytes outside escapes are copied as
    // they are, so UTF-8 passes through unchanged. If the text ends before the closing quote, the
    // loop stops at the end and the final expect() fails.
    std::string string_body() {
        expect('"');
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            if (s_[pos_] == '\\') {
                ++pos_;
                const char e = s_.at(pos_);
                if (e == 'u') {
                    out += static_cast<char>(std::stoi(s_.substr(pos_ + 1, 4), nullptr, 16));
                    pos_ += 4;
                } else {
                    // The three named escapes become control characters. Otherwise the escaped
                    // character stands for itself, which covers the quote, the backslash and the
                    // slash.
                    out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                }
            } else {
                out += s_[pos_];
            }
            ++pos_;
        }
        expect('"');
        return out;
    }
    // Chooses the kind of value from its first character and calls itself for nested values. On
    // return pos_ is just past the value, with trailing white space left for the next eat() or
    // skip().
    Json value() {
        skip();
        Json v;
        if (pos_ >= s_.size()) fail("unexpected end");
        const char c = s_[pos_];
        if (c == '{') {
            v.type = Json::Type::Object;
            ++pos_;
            // The empty object is tested first, because the loop below demands a key at once. A
            // comma before the closing brace fails too: after it string_body() expects a quote.
            // The array branch works the same way, with value() rejecting the bracket after a
            // stray comma.
            if (!eat('}')) {
                do {
                    skip();
                    std::string key = string_body();
                    expect(':');
                    v.members.emplace_back(key, value());
                } while (eat(','));
                expect('}');
            }
        } else if (c == '[') {
            v.type = Json::Type::Array;
            ++pos_;
            if (!eat(']')) {
                do {
                    v.items.push_back(value());
                } while (eat(','));
                expect(']');
            }
        } else if (c == '"') {
            v.type = Json::Type::String;
            v.text = string_body();
        } else if (s_.compare(pos_, 4, "true") == 0 || s_.compare(pos_, 5, "false") == 0) {
            v.type = Json::Type::Bool;
            // The branch was entered because one of the two words matched in full, so the first
            // letter tells them apart and gives the length to skip. std::string::compare clips at
            // the end of the text, so a cut-off word compares unequal and is not read past its
            // end.
            v.boolean = s_[pos_] == 't';
            pos_ += v.boolean ? 4 : 5;
        } else if (s_.compare(pos_, 4, "null") == 0) {
            pos_ += 4;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // Builds the value digit by digit: 44 is 0 * 10 + 4, then 4 * 10 + 4. Reading stops at
            // the first character that is not a digit; with 1.5 the value is 1 and the point then
            // fails the caller's check for a comma or bracket.
            v.type = Json::Type::Number;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
                v.number = v.number * 10 + static_cast<uint64_t>(s_[pos_++] - '0');
            }
        } else {
            fail(std::string("unexpected '") + c + "'");
        }
        return v;
    }

    // A reference, not a copy: the text must outlive the parser. parse_json() meets this by
    // creating and using the parser within one expression.
    const std::string &s_;
    size_t pos_ = 0;
};

// The returned tree owns copies of its strings, so it stays valid after the text is gone. That
// allows calls such as parse_json(r.out) and parse_json(run_tool(...).out) alike.
Json parse_json(const std::string &text) { return JsonParser(text).parse_document(); }

// ---- Running the tool ----

using test::read_file;
using test::run_tool;
using test::temp_path;
using test::ToolResult;

// The part after the last slash. Without a slash find_last_of gives npos, npos + 1 wraps to 0, and
// the whole name is returned; an empty path, which stands for the built-in example in the picture
// test, stays empty.
std::string fs_name(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

// The folder comes from a macro set by the build, so the tests do not depend on the working
// directory. An empty name yields the folder itself with a trailing slash, which the test of
// unreadable input uses as a path that is a directory.
std::string machines(const std::string &name) {
    return std::string(HTFABRIC_TEST_MACHINES) + "/" + name;
}
std::string examples(const std::string &name) {
    return std::string(HTFABRIC_EXAMPLES) + "/" + name;
}
std::string board(const std::string &name) { return std::string(HTFABRIC_BOARDS) + "/" + name; }

// Truncates and rewrites the file in binary mode, so line ends and control bytes arrive as given.
// The stream is a temporary that closes at the end of the statement, so the text is flushed before
// a following tool run opens the file.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// ---- Reports ----

TEST(ToolRun, BuiltinExampleTextReport) {
    // With no file argument the tool runs its built-in two-socket example, so the expected texts
    // below change whenever that description does.
    const ToolResult r = run_tool("run");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Each entry must occur somewhere in the report; their order among themselves is not checked.
    // An entry of several lines is matched as one run, so it also pins the order and adjacency of
    // those lines. In F0x60 = 0x00060010 the fields hold 1 and 6 where the report says 2 nodes and
    // 7 cores: the register stores the counts less one.
    for (const char *expected : {
             "htfabric-sim: (built-in example)",
             "INFO      EVT_NODE_FOUND (0x1004)  node=0 link=0 new_node=1",
             "node 0 = socket 0 \"cpu0\"",
             "node 1 = socket 1 \"cpu1\"",
             "system totals 2 nodes and 7 cores",  // 4 cores and 3 enabled
             "Topology (derived from the final fabric)",
             "matches TOPO_FULL_2, entry 1 of the built-in list",
             "permutation (hardware node -> template node): 0->0 1->1",
             "target 1: request link 0",
             "target 2: request self (0x00040201): one above the last node; discovery wrote it to "
             "probe for a further node",
             // The maps of every node, the chains with their buses and devices.
             "Configuration maps (F1xE0 to F1xEC)\n-----------------------------------\n"
             "  node 0 (socket 0 \"cpu0\"):\n"
             "    map 0: buses 0x00 to 0x3F -> node 0 link 2   (0x3F000203)\n"
             "  node 1 (socket 1 \"cpu1\"):\n"
             "    map 0: buses 0x00 to 0x3F -> node 0 link 2   (0x3F000203)\n",
             "chain 0: node 0 link 2, buses 0x00 (secondary) to 0x3F (subordinate), "
             "configuration map 0\n"
             "    depth 0: tunnel, ID 0x74581022, unit ID 1 (2 units), upstream link 0, Master "
             "Host link 0\n"
             "    depth 1: southbridge, ID 0x43751002, unit ID 3 (1 unit), upstream link 0, "
             "Master Host link 0\n",
             // Every link: widths each way, frequency, both ends, the enables, the check.
             "coherent node 0 link 0 <-> node 1 link 1: 16 bits out, 16 bits back, 2000 MHz\n"
             "    node 0 link 0: in 16 bits, out 16 bits, 2000 MHz (until the next warm reset: "
             "in 8 bits, out 8 bits, 200 MHz); retry on, Gen3 on\n",
             "    southbridge link 0: in 8 bits, out 8 bits, 800 MHz (until the next warm reset: "
             "in 8 bits, out 8 bits, 200 MHz); retry (no capability), Gen3 (no capability)\n"
             "    check: both ends agree; it comes up at the next warm reset\n",
             // One line per phase: what it programmed, its writes, its events.
             "Phases\n------\n  coherent phase: numbered 2 nodes, routed them as TOPO_FULL_2, 6 "
             "routing entries written, totals 2 nodes and 7 cores; 37 writes, raised "
             "EVT_NODE_FOUND\n",
             "  tuning phase: distributed no traffic, left every link buffer as it was; 0 writes, "
             "raised nothing\n",
             "Tuning and link-enable registers written",
             "F0x130 = 0x00000001 (link enable control 0): retry enable set",
             // Every register shown is decoded by its declared fields.
             "F0x60 = 0x00060010 (node ID): node ID 0, node count 2, core count 7",
             "F0x44 = 0x00040402 (routing entry 1): request link 0, response link 0, broadcast "
             "self",
             "F0x6C = 0x00000004 (routing control): default link 1, default sublink 0",
             "Access counts",
             "Post-run check of the fabric\n----------------------------\n  ok: ",
             "  ok: every node holds node 0's configuration maps, 1 of 1 chains sound (1 "
             "enumerated), 3 of 3 links able to come up\n",
         }) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << "missing: " << expected << "\n"
                                                           << r.out;
    }
}

// The JSON report says what the machine holds after the same run in-process.
TEST(ToolRun, JsonReportMatchesTheMachine) {
    const ToolResult r = run_tool("run --format json");
    ASSERT_EQ(r.status, 0) << r.err;
    const Json report = parse_json(r.out);
    // The reference comes from a second run in this process, on the same description the tool uses
    // by default. Comparing the two needs the run to be deterministic: same events in the same
    // order, same register values, same access counts.
    const sim::RunResult run = sim::run_scenario(sim::builtin_example());

    const Json &events = report["events"];
    // Fatal, so that the loop below indexes neither list past its end. The same reason holds for
    // the size checks on event data, sockets, registers and devices.
    ASSERT_EQ(events.items.size(), run.events.size());
    for (size_t i = 0; i < run.events.size(); ++i) {
        EXPECT_EQ(events[i]["code"].number, run.events[i].code);
        EXPECT_EQ(events[i]["class"].number, run.events[i].event_class);
        EXPECT_EQ(events[i]["name"].text, sim::event_name(run.events[i].code));
        ASSERT_EQ(events[i]["data"].items.size(), run.events[i].data.size());
        for (size_t k = 0; k < run.events[i].data.size(); ++k) {
            EXPECT_EQ(events[i]["data"][k].number, run.events[i].data[k]);
        }
    }

    const Json &sockets = report["sockets"];
    ASSERT_EQ(sockets.items.size(), 2u);
    for (size_t s = 0; s < 2; ++s) {
        // In this example socket s is numbered node s, so one index serves for both. A description
        // that numbers its sockets in another order would need a mapping here.
        EXPECT_EQ(sockets[s]["node_id"].number, s);
        const auto written = run.machine.written_registers(s);
        const Json &registers = sockets[s]["registers"];
        // Equal sizes plus a successful lookup of each written register below mean the report
        // lists the same set of registers: none left out and none added.
        ASSERT_EQ(registers.members.size(), written.size());
        for (const sim::RegisterValue &reg : written) {
            // Rebuilds the report's key, such as F0x60: the function in decimal, then the offset
            // in upper-case hex without leading zeros. The function goes through unsigned so that
            // it prints as digits even if its type is a character-sized integer, and std::hex
            // comes after it so that it affects the offset alone.
            std::ostringstream name;
            name << 'F' << unsigned(reg.function) << 'x' << std::uppercase << std::hex
                 << reg.offset;
            EXPECT_EQ(registers[name.str()].number, reg.value) << name.str();
        }
    }

    // For the devices the unit IDs are compared by value, but the registers by number only. A
    // wrong value in a device register would not be noticed here.
    const Json &devices = report["chains"][0]["devices"];
    ASSERT_EQ(devices.items.size(), 2u);
    for (size_t d = 0; d < 2; ++d) {
        EXPECT_EQ(devices[d]["unit_id"].number, run.machine.device_unit_id(0, d));
        EXPECT_EQ(devices[d]["registers"].members.size(),
                  run.machine.written_device_registers(0, d).size());
    }
    EXPECT_EQ(report["counts"]["config_reads"].number, run.machine.counts().data_reads);
    EXPECT_EQ(report["counts"]["config_writes"].number, run.machine.counts().data_writes);
    EXPECT_EQ(report["check"]["ok"].boolean, run.check().ok());
    EXPECT_EQ(report["topology"]["template"].text, "TOPO_FULL_2");
}

// Replays the built-in example on a machine of its own with a recording callback, then compares
// the tool's trace file with the recording line by line: position, direction, address and value.
// At the end the number of lines must also equal the reads and writes counted in the report of the
// same tool run.
TEST(ToolRun, TraceHoldsEveryConfigurationAccessInOrder) {
    const std::string trace = temp_path("trace.jsonl");
    const ToolResult r = run_tool("run --format json --trace '" + trace + "'");
    ASSERT_EQ(r.status, 0) << r.err;

    sim::Scenario scenario = sim::builtin_example();
    sim::Machine machine(scenario.machine);
    std::vector<sim::TraceEntry> expected;
    // The callback must be installed before run_module(), or the first accesses would be missing
    // from the reference. It captures the vector by reference, so the vector has to live for the
    // whole run.
    machine.set_trace([&](const sim::TraceEntry &e) { expected.push_back(e); });
    sim::run_module(machine, scenario.host);

    // The whole file is copied into the string stream here, so it can be deleted at once and is
    // gone even if an assertion below leaves the test early.
    std::istringstream lines(read_file(trace));
    std::remove(trace.c_str());
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
        // Keeps expected[n] in range when the trace has more lines than the recording. The
        // opposite case, a trace cut short, is caught by comparing n with the size after the loop.
        ASSERT_LT(n, expected.size());
        const Json access = parse_json(line);
        EXPECT_EQ(access["seq"].number, n);
        EXPECT_EQ(access["op"].text, expected[n].write ? "write" : "read");
        EXPECT_EQ(access["address"].number, expected[n].address);
        EXPECT_EQ(access["value"].number, expected[n].value);
        ++n;
    }
    EXPECT_EQ(n, expected.size());
    const Json report = parse_json(r.out);
    EXPECT_EQ(n,
              report["counts"]["config_reads"].number + report["counts"]["config_writes"].number);
}

// The trace example in docs/report-format.md is the tool's real output: the
// first lines of the built-in example's trace.
TEST(ToolRun, TheDocumentedTraceIsTheRealOne) {
    // The documentation is found relative to the examples folder, so both have to keep their
    // places next to each other in the source tree.
    const std::string doc = read_file(std::string(HTFABRIC_EXAMPLES) + "/../docs/report-format.md");
    const std::string intro = "The first lines of `htfabric-sim run --trace accesses.jsonl`";
    const size_t at = doc.find(intro);
    ASSERT_NE(at, std::string::npos);
    // Takes the text between the code fences after the introduction. The opening fence has to be
    // bare, without a language name, since the search wants the newline right after the backticks.
    // The 4 steps over three backticks and that newline; end stops at the closing fence, so the
    // extract still ends with the newline of its last line.
    const size_t begin = doc.find("```\n", at) + 4, end = doc.find("```", begin);
    const std::string documented = doc.substr(begin, end - begin);
    // An empty extract would equal the first zero characters of whatever trace the tool wrote, and
    // the comparison at the end would prove nothing.
    ASSERT_FALSE(documented.empty());

    const std::string trace = temp_path("documented.jsonl");
    ASSERT_EQ(run_tool("run --trace '" + trace + "'").status, 0);
    const std::string real = read_file(trace);
    std::remove(trace.c_str());
    // A prefix comparison: the documentation shows the beginning of the trace, which may be
    // longer. The newline at the end of the extract makes sure that its last line is a complete
    // line of the real trace.
    EXPECT_EQ(real.substr(0, documented.size()), documented);
}

TEST(ToolRun, DotPictureShowsSocketsLinksAndDevices) {
    const ToolResult r = run_tool("run --format dot");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("graph fabric {"), std::string::npos);
    // The expected pieces name the picture's nodes: s0 is socket 0, c0d1 the device at depth 1 of
    // chain 0, and the names starting with l are text boxes for links. Some entries stop after the
    // label, or at "width=", so that computed sizes can change without breaking the test.
    for (const char *expected : {
             "s0 -- s1 [penwidth=2];",
             "s0 -- c0d0 [penwidth=1];",
             "c0d0 -- c0d1 [penwidth=1];",
             // The coherent link's settings and its link numbers, each a text of its own.
             "l0 [shape=plaintext, fontsize=10, margin=\"0.04,0.02\", label=\"16/16 bits, "
             "2000 MHz\", width=",
             "l0a [shape=plaintext, fontsize=10, margin=\"0.04,0.02\", label=\"L0\"",
             "l0b [shape=plaintext, fontsize=10, margin=\"0.04,0.02\", label=\"L1\"",
             // The chain's first link carries the chain's buses.
             "l1 [shape=plaintext, fontsize=10, margin=\"0.04,0.02\", label=\"16/16 bits, "
             "1600 MHz\\nbuses 0x00-0x3F\"",
             "c0d1 [shape=ellipse, label=\"southbridge\\nunit ID 3\"",
         }) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    }
    // The graph must be closed and end with one newline, so a picture cut off halfway does not
    // pass on the strength of its first lines.
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
}

struct TemplateCase {
    std::string file;
    const char *template_name;  // nullptr: nothing matched
    // One entry for each hardware node, in node order, giving its node in the template: {1, 0, 2}
    // says that hardware node 0 plays template node 1, node 1 plays node 0, and node 2 keeps its
    // number. Empty where no template is expected.
    std::vector<uint64_t> perm;
};

// The template and permutation the report derives from the final fabric:
// the first template of the list in use, the lexicographically first mapping.
TEST(ToolRun, DerivedTemplateAndPermutation) {
    const TemplateCase cases[] = {
        {machines("line3.yaml"), "TOPO_LINE_3", {1, 0, 2}},
        {machines("star4.yaml"), "TOPO_STAR_4", {2, 0, 1, 3}},
        {examples("quad-square-0fh.yaml"), "TOPO_SQUARE_4", {0, 1, 2, 3}},
        {examples("ladder-8p-10h.yaml"), "TOPO_LADDER_8", {0, 1, 2, 3, 4, 5, 6, 7}},
        {machines("host_list_nomatch.yaml"), nullptr, {}},
        // hook_notify was off for the run: the report says it cannot tell.
        {machines("mismatch_quiet.yaml"), nullptr, {}},
    };
    for (const TemplateCase &c : cases) {
        const ToolResult r = run_tool("run --format json '" + c.file + "'");
        ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
        // Copies the topology out of the parsed report. operator[] returns a reference into a
        // temporary that dies at the end of this statement, so binding a reference here would
        // leave it dangling.
        const Json topology = parse_json(r.out)["topology"];
        if (c.template_name == nullptr) {
            EXPECT_FALSE(topology["derived"].boolean) << c.file;
            // The path decides which explanation is expected: a file with "quiet" in its path must
            // say that the result cannot be told, the others must name the event. A new case
            // without a template has to follow this naming.
            EXPECT_NE(topology["note"].text.find(c.file.find("quiet") != std::string::npos
                                                     ? "cannot be told"
                                                     : "EVT_NO_TOPOLOGY_MATCH"),
                      std::string::npos)
                << c.file;
            continue;
        }
        EXPECT_EQ(topology["template"].text, c.template_name) << c.file;
        std::vector<uint64_t> perm;
        for (const Json &p : topology["permutation"].items) {
            perm.push_back(p.number);
        }
        // Comparing whole vectors also checks the length, so a permutation with a node too few or
        // too many fails as well.
        EXPECT_EQ(perm, c.perm) << c.file;
    }
}

// Every board in examples/ says what it stands for, runs end to end with a
// clean post-run check, and raises no error event.
TEST(ToolRun, EveryExampleRunsAndPassesTheCheck) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(HTFABRIC_EXAMPLES)) {
        if (entry.path().extension() == ".yaml") {
            names.push_back(entry.path().filename().string());
        }
    }
    // A directory iterator returns entries in no particular order; sorting makes the order of runs
    // and of failure messages the same on each machine.
    std::sort(names.begin(), names.end());
    // Without a lower limit the test would pass on an empty or wrongly configured folder, as the
    // loop below would have nothing to check.
    EXPECT_GE(names.size(), 8u);
    for (const std::string &name : names) {
        const std::string text = read_file(examples(name));
        // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
        // with" test that does not search the rest of the text. The same form is used in several
        // tests below.
        EXPECT_EQ(text.rfind("# ", 0), 0u) << name << ": no comment saying what board it is";
        const ToolResult r = run_tool("run --format json '" + examples(name) + "'");
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        const Json report = parse_json(r.out);
        EXPECT_TRUE(report["check"]["ok"].boolean) << name;
        for (const Json &event : report["events"].items) {
            EXPECT_NE(event["class"].number, 2u) << name << ": " << event["name"].text;
        }
        EXPECT_TRUE(report["topology"]["derived"].boolean) << name;
    }
    // The built-in example is one of them, as `example` prints it.
    EXPECT_EQ(read_file(examples("builtin-2p-10h.yaml")), sim::builtin_example_text());
}

// The whole run of the family 0Fh two-link board: the traffic distribution's
// routes marked, the tuning registers by field, one summary line per phase.
TEST(ToolRun, TuningOfATwoLinkBoardIsShownByField) {
    const ToolResult r = run_tool("run '" + examples("dual-2p-0fh.yaml") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    // The decoded text can be checked against the raw values. In 0x00010402 the fields start at
    // bits 0, 8 and 16: 2 is link 0, 4 is link 1 and 1 is the node itself. F0x90 = 0x01346136 read
    // digit by digit from the low end gives 6, 3, 1, 6, 4, 3, 1, and F3xDC = 0x00252626 holds one
    // byte per link, link 0 lowest.
    for (const char *expected : {
             "target 1: request link 0      response link 1      broadcast self   (0x00010402)  "
             "[rewritten by the traffic distribution]",
             "target 0: request link 0      response link 1      broadcast self   (0x00010402)  "
             "[rewritten by the traffic distribution]",
             "  tuning phase: moved the responses between nodes 0 and 1 to a second link (2 "
             "routing entries rewritten), set link buffers on 2 nodes (8 registers); 44 writes, "
             "raised nothing\n",
             // Request link, response link, then the non-coherent third link.
             "F0x90 = 0x01346136 (link buffer counts, link 0): request buffers 6, posted request "
             "buffers 3, response buffers 1, probe buffers 6, request data buffers 4, posted data "
             "buffers 3, response data buffers 1",
             "F0xB0 = 0x06110F01 (link buffer counts, link 1): request buffers 1, posted request "
             "buffers 0, response buffers 15, probe buffers 0, request data buffers 1, posted "
             "data buffers 1, response data buffers 6",
             "F0xD0 = 0x00000256 (link buffer counts, link 2): request buffers 6, posted request "
             "buffers 5, response buffers 2, probe buffers 0,",
             "F3xDC = 0x00252626 (link buffer settings): link 0 buffer setting 0x26, link 1 "
             "buffer setting 0x26, link 2 buffer setting 0x25",
         }) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << "missing: " << expected << "\n"
                                                           << r.out;
    }
    const ToolResult json = run_tool("run --format json '" + examples("dual-2p-0fh.yaml") + "'");
    const Json report = parse_json(json.out);
    // On socket 0 the route to node 1 was rewritten by the traffic distribution, while the route
    // to itself was not. Checking both shows that the flag is set per entry and not for the whole
    // socket.
    EXPECT_TRUE(report["sockets"][0]["routing"][1]["retuned"].boolean);
    EXPECT_FALSE(report["sockets"][0]["routing"][0]["retuned"].boolean);
    // Index 3 is the tuning phase, and its 44 writes match the count in the text report above. A
    // phase added before it would move the index.
    EXPECT_EQ(report["phases"][3]["writes"].number, 44u);
    EXPECT_EQ(report["sockets"][0]["tuning"]["F3xDC"].number, 0x00252626u);

    // Family 10h: two sublinks merged into one link, so no distribution; the
    // merged link's buffer tokens by field.
    const ToolResult server = run_tool("run '" + examples("server-2p-10h.yaml") + "'");
    // The token fields do not line up with whole hex digits: 0xC0AA has 0xAA in its low byte and 3
    // in bits 15 and 14, which is how C0 reads as 0x3 in the second field.
    EXPECT_NE(server.out.find("F3x148 = 0x0000C0AA (link buffer tokens 0): link tokens 0xAA, "
                              "ganged link tokens 0x3, upper link tokens 0x0"),
              std::string::npos)
        << server.out;
    EXPECT_NE(server.out.find("  tuning phase: distributed no traffic, set link buffers on 2 "
                              "nodes (2 registers)"),
              std::string::npos)
        << server.out;
}

// Where the picture pins each node: name -> (x, y) in inches.
std::map<std::string, std::pair<double, double>> pinned_nodes(const std::string &picture) {
    std::map<std::string, std::pair<double, double>> at;
    std::istringstream lines(picture);
    std::string line;
    // Works line by line, so it relies on the picture giving each pinned node a line of its own.
    // Lines without a pos attribute, such as edges and settings, are skipped.
    while (std::getline(lines, line)) {
        const size_t name = line.find_first_not_of(' ');
        const size_t pos = line.find(" pos=\"");
        if (name == std::string::npos || pos == std::string::npos) {
            continue;
        }
        double x = 0, y = 0;
        char comma = 0;
        // The 6 is the length of the searched text: a space, pos, the equals sign and the quote.
        // From pos="1.5,2 the stream reads 1.5, the comma and 2, and stops at whatever follows the
        // second number.
        std::istringstream(line.substr(pos + 6)) >> x >> comma >> y;
        // The name runs from the first character that is not a space to the next space, so
        // indentation does not matter.
        at[line.substr(name, line.find(' ', name) - name)] = {x, y};
    }
    return at;
}

// The picture places the nodes in the matched template's shape, and has a legend.
TEST(ToolRun, DotPicturePlacesNodesInTheTemplateShape) {
    const ToolResult square =
        run_tool("run --format dot '" + examples("quad-square-0fh.yaml") + "'");
    ASSERT_EQ(square.status, 0) << square.err;
    // The neato layout is what makes the pinned positions count; dot, Graphviz's layered layout,
    // ignores them. The picture test further down uses the same text to tell placed pictures from
    // those that Graphviz arranges.
    EXPECT_NE(square.out.find("layout=neato"), std::string::npos);
    EXPECT_NE(square.out.find("legend [shape=note"), std::string::npos);
    EXPECT_NE(square.out.find("placed in the shape of TOPO_SQUARE_4"), std::string::npos);
    // The ring 0-1-3-2: sockets 0 and 1 above 2 and 3, 0 and 2 on the left.
    auto at = pinned_nodes(square.out);
    // The map's operator[] inserts (0, 0) for a name it does not hold, which could make
    // comparisons below pass or fail for the wrong reason. This check stops the test if the
    // picture yielded no pinned socket 3.
    ASSERT_EQ(at.count("s3"), 1u) << square.out;
    // Exact comparison of doubles works here because both numbers are read back from printed text:
    // the same digits give the same double. In Graphviz y grows upwards, so the upper row has the
    // larger value.
    EXPECT_EQ(at["s0"].second, at["s1"].second);
    EXPECT_EQ(at["s2"].second, at["s3"].second);
    EXPECT_GT(at["s0"].second, at["s2"].second);
    EXPECT_EQ(at["s0"].first, at["s2"].first);
    EXPECT_EQ(at["s1"].first, at["s3"].first);
    EXPECT_GT(at["s1"].first, at["s0"].first);
    // The ladder: two rails of four, node 7 at the bottom of the right one.
    const ToolResult ladder = run_tool("run --format dot '" + examples("ladder-8p-10h.yaml") + "'");
    at = pinned_nodes(ladder.out);
    // Sockets i and i + 2 are neighbours on the same rail, so the six pairs cover both rails: 0,
    // 2, 4, 6 on one and 1, 3, 5, 7 on the other. Each step must go straight down.
    for (int i = 0; i < 6; ++i) {
        // Two references from one map in one statement are fine even if the second lookup inserts
        // a new entry: std::map keeps references to its elements valid when others are added.
        const auto &here = at["s" + std::to_string(i)], &below = at["s" + std::to_string(i + 2)];
        EXPECT_EQ(here.first, below.first) << i;
        EXPECT_GT(here.second, below.second) << i;
    }
    EXPECT_GT(at["s7"].first, at["s6"].first);
    EXPECT_EQ(at["s7"].second, at["s6"].second);
}

// ---- The pictures as Graphviz lays them out ----

struct Laid {
    std::map<std::string, std::pair<double, double>> nodes;  // centres, in inches
    struct Edge {
        std::string tail, head;
        // For a straight edge these points lie on the line between the two ends, up to rounding; a
        // point off that line shows that the edge was bent. The picture test measures just that.
        std::vector<std::pair<double, double>> points;  // the spline's control points
    };
    std::vector<Edge> edges;
};

// Lays a picture out with Graphviz, rendering it as PNG too: its layout
// (`dot -Tplain`), and whatever Graphviz printed on standard error.
Laid render(const std::string &picture, std::string &warnings, int &status) {
    const std::string file = temp_path("picture.dot"), plain = temp_path("picture.plain"),
                      err = temp_path("picture.err");
    std::ofstream(file) << picture;
    // One run of Graphviz produces both outputs: the plain layout goes to a file for parsing, the
    // PNG is discarded. Rendering the PNG is still worth its time, since it makes Graphviz do the
    // drawing work in which further warnings can arise. Standard error is captured for the caller.
    const int raw = std::system(
        ("dot -Tplain -o '" + plain + "' -Tpng -o /dev/null '" + file + "' 2>'" + err + "'")
            .c_str());
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    warnings = read_file(err);
    // If Graphviz failed and wrote no layout, this gives an empty text and the function returns a
    // layout without nodes or edges. The caller has to look at status and warnings, as the loops
    // over an empty layout find nothing wrong.
    std::string text = read_file(plain);
    // Must come before the text is split into lines: an edge with many points may be continued on
    // the next line, and its second half would otherwise be read as a line of an unknown kind and
    // its points lost.
    for (size_t at; (at = text.find("\\\n")) != std::string::npos;) {
        text.erase(at, 2);  // Graphviz continues long lines with a backslash
    }
    for (const std::string &f : {file, plain, err}) {
        std::remove(f.c_str());
    }
    Laid laid;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // A node line reads "node name x y ...", an edge line "edge tail head n x1 y1 ... xn yn
        // ...". Fields after the ones needed, such as sizes, styles and labels, are left unread,
        // and other kinds of line are ignored.
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "node") {
            std::string name;
            double x = 0, y = 0;
            fields >> name >> x >> y;
            laid.nodes[name] = {x, y};
        } else if (kind == "edge") {
            Laid::Edge e;
            size_t n = 0;
            fields >> e.tail >> e.head >> n;
            for (size_t i = 0; i < n; ++i) {
                double x = 0, y = 0;
                fields >> x >> y;
                e.points.push_back({x, y});
            }
            laid.edges.push_back(std::move(e));
        }
    }
    return laid;
}

// The angle in degrees between the lines from node `from` to nodes a and b.
double angle_between(const Laid &laid, const std::string &from, const std::string &a,
                     const std::string &b) {
    const auto &o = laid.nodes.at(from), &p = laid.nodes.at(a), &q = laid.nodes.at(b);
    // The difference of two directions from atan2 can reach almost a full turn either way, so it
    // has to be folded. With directions of 170 and -170 degrees the difference is 340, and the
    // smaller of 340 and 360 - 340 gives the true angle, 20.
    const double d = std::atan2(p.second - o.second, p.first - o.first) -
                     std::atan2(q.second - o.second, q.first - o.first);
    const double degrees = std::fmod(std::abs(d) * 180 / 3.14159265358979, 360.0);
    return std::min(degrees, 360 - degrees);
}

// Every picture the tool draws of the examples and of the test machines that
// load: Graphviz lays it out and renders it without a warning (no two nodes
// touch: every text of a placed picture is a node of its own), every line is
// drawn straight (no node or text stands in its way; two links between the
// same sockets are drawn bowed apart), and a chain leaves its socket well
// away from the socket's coherent links.
TEST(ToolPicture, EveryPictureRendersWithoutAWarningAndKeepsItsTextsApart) {
    // Graphviz is a separate program, so its absence skips the test instead of failing it.
    // "command -v" is a shell built-in that succeeds when dot is on the path.
    if (std::system("command -v dot >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "Graphviz (dot) is not installed; make installs it";
    }
    // An empty name stands for a run without a file argument. It sorts to the front of the list
    // and is handled when the command is put together below.
    std::vector<std::string> files = {""};  // the built-in example
    for (const char *dir : {HTFABRIC_EXAMPLES, HTFABRIC_TEST_MACHINES}) {
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().extension() == ".yaml") {
                files.push_back(entry.path().string());
            }
        }
    }
    std::sort(files.begin(), files.end());
    for (const std::string &file : files) {
        const ToolResult r = run_tool("run --format dot" + (file.empty() ? "" : " '" + file + "'"));
        if (r.status != 0) {
            // A refusal is accepted for test machines whose name starts with bad_ and for no
            // others. So a description that is meant to be refused needs that prefix, and a good
            // one that stops loading is noticed here.
            EXPECT_EQ(fs_name(file).rfind("bad_", 0), 0u) << file << ": " << r.err;
            continue;
        }
        std::string warnings;
        int status = 0;
        const Laid laid = render(r.out, warnings, status);
        EXPECT_EQ(status, 0) << file;
        EXPECT_EQ(warnings, "") << file << "\n" << r.out;
        std::map<std::pair<std::string, std::string>, int> between;
        for (const Laid::Edge &e : laid.edges) {
            // std::minmax puts the two names in a fixed order, so links written as a -- b and b --
            // a are counted under one key. The loop has to finish before the next one starts,
            // which asks whether a pair has more than one link.
            ++between[std::minmax(e.tail, e.head)];
        }
        for (const Laid::Edge &e : laid.edges) {
            if (between[std::minmax(e.tail, e.head)] > 1) {
                continue;
            }
            // at() throws if an edge names a node missing from the layout, so a parsing problem
            // shows as such and does not turn into a wrong distance.
            const auto &p = laid.nodes.at(e.tail), &q = laid.nodes.at(e.head);
            const double dx = q.first - p.first, dy = q.second - p.second;
            for (const auto &[x, y] : e.points) {
                // Distance of a control point from the straight line, in inches: the cross product
                // divided by the length. For a line from (0, 0) to (2, 0) and the point (1, 0.1)
                // it is 2 * 0.1 / 2 = 0.1, above the limit of 0.05, so that edge counts as bent.
                // The small allowance covers rounding in the printed coordinates.
                const double off =
                    std::abs(dx * (y - p.second) - dy * (x - p.first)) / std::hypot(dx, dy);
                EXPECT_LT(off, 0.05)
                    << file << ": " << e.tail << " -- " << e.head << " bends round something";
            }
        }
        if (r.out.find("layout=neato") == std::string::npos) {
            continue;  // Graphviz placed it
        }
        // Picks the edges that lead from a socket to the first device of a chain. Edges between
        // two devices start with c and are passed over, and the test relies on the tool writing
        // the socket as the tail.
        for (const Laid::Edge &chain : laid.edges) {
            if (chain.tail[0] != 's' || chain.head[0] != 'c') {
                continue;
            }
            for (const Laid::Edge &coherent : laid.edges) {
                if (coherent.tail[0] != 's' || coherent.head[0] != 's' ||
                    (coherent.tail != chain.tail && coherent.head != chain.tail)) {
                    continue;
                }
                // The end of the coherent link that is not the chain's socket. The link may be
                // written in either direction, so both ends are looked at.
                const std::string &peer =
                    coherent.tail == chain.tail ? coherent.head : coherent.tail;
                // The limit is 60 degrees less a tenth, because the angle is computed from
                // coordinates that were rounded when printed, and an exact 60 could come out
                // slightly below.
                EXPECT_GE(angle_between(laid, chain.tail, chain.head, peer), 59.9)
                    << file << ": " << chain.tail << " -- " << chain.head << " runs along "
                    << coherent.tail << " -- " << coherent.head;
            }
        }
    }
}

// What the picture marks: a device without a slave capability, a link that
// would not come up (red, and said beside it), and the legend for both.
TEST(ToolPicture, MarksDevicesWithoutASlaveCapabilityAndLinksThatWouldNotComeUp) {
    const ToolResult chains = run_tool("run --format dot '" + machines("chains.yaml") + "'");
    ASSERT_EQ(chains.status, 0) << chains.err;
    EXPECT_NE(chains.out.find("c0d1 [shape=ellipse, label=\"broken\\nunit ID 0\\nno slave "
                              "capability\", style=dashed"),
              std::string::npos)
        << chains.out;
    // The counterpart of the check above: a tunnel that has the capability must not carry the
    // mark, so marking the whole chain would fail.
    EXPECT_EQ(chains.out.find("tunnel\\nunit ID 1\\nno slave"), std::string::npos);
    const ToolResult red = run_tool("run --format dot '" + machines("board_hooks.yaml") + "'");
    ASSERT_EQ(red.status, 0) << red.err;
    // The picture must show the broken link and a sound one side by side: c0d0 -- c0d1 is red,
    // while s0 -- c0d0 ends after its pen width and so has no colour. In the last two entries the
    // backslash and l are Graphviz's code for ending a left-aligned line.
    for (const char *expected : {
             "c0d0 -- c0d1 [penwidth=1, color=red, fontcolor=red];",
             "label=\"8/8 bits, 600 MHz\\nwould not come up\", color=red, fontcolor=red",
             "s0 -- c0d0 [penwidth=1];",
             "red: the post-run check finds that the link would not come up\\l",
             "\"no slave capability\\\": its link registers cannot be found)\\l",
         }) {
        EXPECT_NE(red.out.find(expected), std::string::npos) << expected << "\n" << red.out;
    }
}

// The printed example is compared byte for byte with the built-in text and is also loaded again,
// so a user can save it, edit it and run it. Loading throws on a bad description and would fail
// the test.
TEST(ToolRun, ExampleCommandPrintsTheBuiltinDescription) {
    const ToolResult r = run_tool("example");
    ASSERT_EQ(r.status, 0);
    const sim::Scenario printed = sim::load_scenario_text(r.out, "printed");
    EXPECT_EQ(r.out, sim::builtin_example_text());
    EXPECT_EQ(printed.machine.sockets.size(), 2u);
}

// A valid file gives exit status 0 and a confirmation. A refused one gives 2 with nothing on
// standard output, so a script can go by the status and need not look at the text.
TEST(ToolRun, CheckLoadsWithoutRunning) {
    const ToolResult good = run_tool("check '" + examples("server-2p-10h.yaml") + "'");
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_NE(good.out.find("a valid description"), std::string::npos);
    const ToolResult bad = run_tool("check '" + machines("bad_range.yaml") + "'");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
}

TEST(ToolHelp, DocumentsEveryCommandAndOption) {
    const ToolResult r = run_tool("--help");
    ASSERT_EQ(r.status, 0);
    // Looks for fixed pieces of the help text, so rewording an entry or changing the spacing of
    // its columns needs a change here too.
    for (const char *word :
         {"run [FILE|-]", "check FILE", "standard input", "chain phase", "link phase",
          "tuning phase", "example", "--format text", "--format json", "--format dot",
          "--lspci-bytes 256|4096", "--trace TRACE", "--output OUT", "Exit status",
          "docs/machine-format.md", "docs/report-format.md"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    // What only one command takes says so; what two take does not.
    for (const char *marked :
         {"--format dot    (run only)", "--format lspci  (run only)", "--trace TRACE   (run only)",
          "--output OUT    (run only)", "--board BOARD   (diff only)", "--format text   (default)",
          "3  diff: nothing compared"}) {
        EXPECT_NE(r.out.find(marked), std::string::npos) << marked;
    }
    // Both spellings must print the same bytes, so the help cannot drift apart between the two.
    EXPECT_EQ(run_tool("help").out, r.out);
}

// COMMAND --help (or help COMMAND) shows that command's usage, its options and
// its exit statuses, and nothing of the others.
TEST(ToolHelp, ACommandsHelpIsItsOwn) {
    const struct {
        const char *command;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    } cases[] = {
        {"run",
         {"Usage: htfabric-sim run [FILE|-]", "--trace TRACE", "--output OUT", "--format lspci",
          "tuning phase", "2  a bad description"},
         {"--board", "(run only)", "gen-hooks", "3  "}},
        {"diff",
         {"Usage: htfabric-sim diff DUMP|-", "--board BOARD", "--format json",
          "1  module and board differ", "3  nothing compared"},
         {"--trace", "--format dot", "tuning phase"}},
        {"check",
         {"Usage: htfabric-sim check FILE|-", "0  the description is valid"},
         {"--format"}},
        {"gen-hooks", {"Usage: htfabric-sim gen-hooks FILE|-", "--version"}, {"--output"}},
    };
    // Each command's help must differ from the general one. Without this a command that printed
    // the whole help could still satisfy several of the checks for expected words.
    const std::string whole = run_tool("--help").out;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const ToolResult r = run_tool(std::string(c.command) + " --help");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out, whole);
        // The space after the command is part of the match, so the usage line must name exactly
        // this command and not one whose name merely begins the same way.
        EXPECT_EQ(r.out.rfind("Usage: htfabric-sim " + std::string(c.command) + " ", 0), 0u)
            << r.out;
        for (const std::string &word : c.has) {
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        }
        for (const std::string &word : c.lacks) {
            EXPECT_EQ(r.out.find(word), std::string::npos) << word;
        }
        EXPECT_EQ(run_tool(std::string("help ") + c.command).out, r.out);
        // The help option wins even after other arguments. some.yaml does not have to exist: the
        // output must equal the plain help, so the file plays no part.
        EXPECT_EQ(run_tool(std::string(c.command) + " some.yaml -h").out, r.out);
    }
    const ToolResult unknown = run_tool("help frobnicate");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err,
              "htfabric-sim: unknown command 'frobnicate'\nTry 'htfabric-sim --help'.\n");
}

// The expected number comes from a macro of the build, so a new version needs no change in this
// test. Standard error must stay empty, which keeps the output usable in scripts.
TEST(ToolHelp, VersionIsTheProjectVersion) {
    const ToolResult r = run_tool("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("htfabric-sim ") + HTFABRIC_VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

// ---- Refusals ----

struct BadFileCase {
    const char *file;
    // Starts with the colon that follows the path. For mistakes inside a file comes the line
    // number, then the key as a path such as sockets[0].cores; for a file that cannot be opened
    // there is no line, and the reason follows at once.
    const char *rest;  // the message after "PATH"
};

TEST(ToolErrors, BadFileExitsTwoWithOneMessageAndNoReport) {
    const BadFileCase cases[] = {
        {"bad_syntax.yaml", ":4: sockets[0].cores: YAML syntax error: end of sequence not found"},
        {"bad_unknown_key.yaml", ":3: sockets[0].famly: unknown key"},
        {"bad_range.yaml", ":3: sockets[0].cores: 9 is out of range (1 to 4)"},
        {"bad_link_twice.yaml", ":8: links[1].a: socket 0 link 0 is already used by links[0].a"},
        {"bad_socket.yaml",
         ":4: chains[0].socket: socket 1 does not exist (the description has socket 0 only)"},
        {"no_such_file.yaml", ": cannot be read: No such file or directory"},
        // Refused by the loader, not left for the machine model to throw on.
        {"bad_register.yaml",
         ":3: sockets[0].registers.F5x10: function 5 does not exist (a northbridge has functions "
         "0 to 4)"},
    };
    for (const BadFileCase &c : cases) {
        const std::string path = machines(c.file);
        const std::string trace = temp_path("bad_trace.jsonl");
        // Clears a trace left by an earlier case or run, so that the check at the end of the loop
        // judges this run alone. A refused description must not even create the trace file.
        std::remove(trace.c_str());
        const ToolResult r = run_tool("run --format json --trace '" + trace + "' '" + path + "'");
        EXPECT_EQ(r.status, 2) << c.file;
        EXPECT_EQ(r.out, "") << c.file;
        // Compares the whole of standard error, so a second message or an extra hint would fail
        // along with a changed wording.
        EXPECT_EQ(r.err, path + c.rest + "\n") << c.file;
        EXPECT_FALSE(std::ifstream(trace).good()) << c.file << ": trace written";
    }
}

// A hook rule that could never match stops check and run alike.
TEST(ToolErrors, AHookRuleThatCanNeverMatchIsRefusedByCheckAndRun) {
    const std::string path = temp_path("never.yaml");
    std::ofstream(path) << "sockets:\n  - {family: 0Fh}\nhost:\n  link_excluded: [{link: 3}]\n";
    for (const char *command : {"check", "run"}) {
        const ToolResult r = run_tool(std::string(command) + " '" + path + "'");
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, path +
                             ":4: host.link_excluded[0].link: 3 is out of range (0 to 2) on a "
                             "board whose socket 0 is family 0Fh\n")
            << command;
    }
    std::remove(path.c_str());
}

TEST(ToolErrors, BadArgumentsExitTwo) {
    // The cases cover no command, an unknown command, a bad or missing option value, too many
    // files, an unknown option, a missing file and an option that belongs to another command. The
    // yaml names need not exist, since the arguments alone are wrong.
    const char *cases[] = {
        "",
        "frobnicate",
        "run --format xml",
        "run --format",
        "run a.yaml b.yaml",
        "run --bogus",
        "check",
        "example extra.yaml",
        "check x.yaml --format json",
    };
    for (const char *args : cases) {
        const ToolResult r = run_tool(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        // The hint names the help of the command given, where one is.
        const std::string command = std::string(args).substr(0, std::string(args).find(' '));
        // The hint names the command where one of these three was given, and falls back to the
        // general help otherwise. For empty arguments the command is empty too. A case with
        // another command needs its name added to this condition.
        const std::string help =
            command == "run" || command == "check" || command == "example" ? command + " " : "";
        EXPECT_NE(r.err.find("Try 'htfabric-sim " + help + "--help'."), std::string::npos)
            << args << r.err;
    }
}

// The messages a new user meets first, each one clear line: what is wrong,
// where, and what to do instead.
TEST(ToolErrors, EachMessageSaysWhatIsWrongInOneLine) {
    // Holds the input files for this test and is removed with its contents at the end, also when
    // an assertion leaves the test early.
    test::TempFolder folder;
    const std::string dump = folder.file("board.lspci");
    write_file(dump, run_tool("run --format lspci --lspci-bytes 256").out);
    const std::string binary = folder.file("board.bin");
    // The length is given because the data contains a zero byte, at which a plain C string would
    // end. The literal is split after \x7f since E is a hex digit and would be taken into the
    // escape. The first control byte after the letters is at offset 4, which is the 0x4 in the
    // expected message.
    write_file(binary, std::string("\x7f"
                                   "ELF\x01\x01\x01\x00\t\tsockets:\n",
                                   17));
    // Writes a small input into the folder and returns its path, which the expected messages
    // repeat. Names must differ between fixtures, as the files are all in place before the cases
    // run.
    auto fixture = [&](const std::string &name, const std::string &text) {
        write_file(folder.file(name), text);
        return folder.file(name);
    };
    const std::string unclosed =
        fixture("unclosed.yaml", "sockets:\n  - {family: 10h, cores: 2\n  - {family: 10h}\n");
    const std::string too_far = fixture("too_far.yaml", "host:\n  bus_start: 1\n    bus_max: 2\n");
    const std::string tab =
        fixture("tab.yaml", "sockets:\n  - family: 10h\n  - family: 10h\n\tcores: 2\n");
    const std::string decimal = fixture("decimal.yaml", "sockets:\n  - family: 10\n");
    std::string hex_17 = run_tool("run --format lspci --lspci-bytes 256").out;
    hex_17.insert(hex_17.find('\n', hex_17.find("\n00: ") + 1), " 00");
    const std::string long_line = fixture("long.lspci", hex_17);
    const std::string missing = folder.file("missing.yaml");
    const std::string try_run = "\nTry 'htfabric-sim run --help'.\n";
    // The file names used in the option cases, such as a.yaml and x.yaml, do not have to exist:
    // the expected messages are about the arguments, so these must be refused before a file is
    // opened.
    const struct {
        std::string args;
        std::string err;
    } cases[] = {
        {"run '" + dump + "'",
         dump +
             ":1: (document): this looks like a register dump (lspci -xxx), not a machine "
             "description: 'htfabric-sim import " +
             dump + "' makes a description of it\n"},
        {"check '" + binary + "'",
         binary + ": binary data (a control byte at offset 0x4), not a machine description\n"},
        {"check '" + unclosed + "'",
         unclosed + ":2: sockets[0]: YAML syntax error: the '{' opened here is never closed (end "
                    "of map flow not found)\n"},
        {"check '" + too_far + "'",
         too_far + ":3: host.bus_max: YAML syntax error: 'bus_max' is indented further than "
                   "'bus_start' on line 2, which has a value already; keys of one map line up\n"},
        {"check '" + tab + "'",
         tab + ":4: sockets[1].cores: YAML syntax error: illegal tab when looking for "
               "indentation (YAML does not allow tabs for indentation)\n"},
        {"check '" + decimal + "'",
         decimal + ":2: sockets[0].family: expected 10h or 0Fh (also written 0x10 or 16, 0x0F "
                   "or 15), found '10': write the family in hex with its h, as 10h or 0Fh\n"},
        {"check '" + missing + "'", missing + ": cannot be read: No such file or directory\n"},
        {"import '" + long_line + "'",
         long_line + ":2: hex line at offset 00 holds 17 bytes, not 16: too many; lspci shows "
                     "16 bytes a line\n"},
        {"import -",
         "(standard input): not an lspci hex dump: no device header with hex lines "
         "(lspci -xxx or -xxxx shows them)\n"},
        {"diff - --board -",
         "htfabric-sim: the dump and --board cannot both be standard input: give one of them a "
         "file\nTry 'htfabric-sim diff --help'.\n"},
        {"run --format lspci --lspci-bytes abc",
         "htfabric-sim: --lspci-bytes: 'abc' is not one of 256, 4096" + try_run},
        {"run --formt json",
         "htfabric-sim: unknown option '--formt' (did you mean --format?)" + try_run},
        {"run a.yaml b.yaml",
         "htfabric-sim: unexpected argument 'b.yaml': run takes one file" + try_run},
        {"check x.yaml --board y.yaml",
         "htfabric-sim: check takes no option --board (diff takes it)\nTry 'htfabric-sim check "
         "--help'.\n"},
        {"run --image x.o", "htfabric-sim: --image needs --engine image" + try_run},
        {"--version extra",
         "htfabric-sim: --version takes no other argument, found 'extra'\nTry 'htfabric-sim "
         "--help'.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const ToolResult r = run_tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// ---- Input and output ----

// "-" reads the description from standard input, named as such in messages.
TEST(ToolInput, ADashReadsStandardInput) {
    const ToolResult r = run_tool("run - --format json", machines("line3.yaml"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_json(r.out)["source"].text, "(standard input)");
    EXPECT_EQ(parse_json(r.out)["topology"]["template"].text, "TOPO_LINE_3");
    const ToolResult check = run_tool("check -", machines("line3.yaml"));
    EXPECT_EQ(check.status, 0) << check.err;
    const std::string bad = temp_path("bad_stdin.yaml");
    std::ofstream(bad) << "sockets:\n  - {cores: 9}\n";
    const ToolResult refused = run_tool("run -", bad);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "(standard input):2: sockets[0].cores: 9 is out of range (1 to 4)\n");
    std::remove(bad.c_str());
}

// A file above 1 MiB is refused by its size, a device that never ends as soon
// as 1 MiB has been read, both well within a second.
TEST(ToolInput, OversizedAndEndlessInputIsRefusedAtOnce) {
    const std::string big = temp_path("big.yaml");
    {
        // The inner block closes the stream before the tool reads the file. The description starts
        // out valid and continues with 1024 * 1024 comment characters, so its size alone, just
        // above 1 MiB, is the ground for refusal.
        std::ofstream out(big);
        out << "sockets:\n  - {}\n";
        out << std::string(1024 * 1024, '#') << "\n";
    }
    // Three routes to the same refusal: a regular file whose size is known, a device given by name
    // that never ends, and the same device on standard input. The third field is the name the
    // message must use for each.
    const struct {
        std::string args;
        std::string input;
        std::string name;
    } cases[] = {
        {"run '" + big + "'", "/dev/null", big},
        {"run /dev/zero", "/dev/null", "/dev/zero"},
        {"run -", "/dev/zero", "(standard input)"},
    };
    for (const auto &c : cases) {
        // A steady clock is not affected by changes to the system time. The measured second
        // includes starting the shell and the tool.
        const auto start = std::chrono::steady_clock::now();
        const ToolResult r = run_tool(c.args, c.input);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::seconds(1)) << c.args;
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, c.name + ": is larger than 1 MiB: not a machine description\n") << c.args;
    }
    std::remove(big.c_str());

    // Not read into memory: the tool stops reading standard input soon after
    // 1 MiB, so a writer of 64 MiB never gets to finish.
    const std::string err = temp_path("endless_err");
    // head writes 64 * 1024 * 1024 = 67108864 bytes, far more than a pipe holds. If the tool exits
    // early, head's next write fails and the echo after && does not run. The shell returns the
    // status of the last command in the pipe, the tool, so the exit status can be checked as well.
    const std::string command = "(head -c 67108864 /dev/zero && echo finished >&2) 2>'" + err +
                                "' | '" + HTFABRIC_TOOL + "' run - >/dev/null 2>&1";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2);
    EXPECT_EQ(read_file(err).find("finished"), std::string::npos) << "the whole stream was read";
    std::remove(err.c_str());
}

TEST(ToolInput, AFileThatCannotBeReadSaysWhy) {
    const ToolResult missing = run_tool("run '" + machines("no_such_file.yaml") + "'");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("no_such_file.yaml: cannot be read: No such file or directory"),
              std::string::npos)
        << missing.err;
    // The empty name gives the path of the folder itself. Opening a directory for reading can
    // succeed on Linux and fail later, so this case needs a message different from that of a
    // missing file.
    const ToolResult directory = run_tool("run '" + machines("") + "'");
    EXPECT_EQ(directory.status, 2);
    EXPECT_NE(directory.err.find("is a directory, not a machine description"), std::string::npos)
        << directory.err;
}

// A report or trace that cannot be written exits 1, naming the file and the
// system's reason.
TEST(ToolOutput, AFailedWriteExitsOneNamingTheFileAndWhy) {
    // /dev/full is a Linux device that can be opened but fails writes with "No space left on
    // device". It stands for a full disk, and shows that an error which appears only when buffered
    // output is flushed is still reported.
    const struct {
        std::string args;
        std::string stdout_to;
        std::string message;
    } cases[] = {
        {"run --output /dev/full", "",
         "htfabric-sim: cannot write the report to '/dev/full': No space left on device\n"},
        {"run --trace /dev/full", "",
         "htfabric-sim: cannot write the trace to '/dev/full': No space left on device\n"},
        {"run", "/dev/full",
         "htfabric-sim: cannot write the report to standard output: No space left on device\n"},
        {"run --output /nonexistent-dir/report.txt", "",
         "htfabric-sim: cannot write the report to '/nonexistent-dir/report.txt': No such file "
         "or directory\n"},
        {"run --output /", "", "htfabric-sim: cannot write the report to '/': Is a directory\n"},
        // Every command checks that what it printed was written and flushed.
        {"example", "/dev/full",
         "htfabric-sim: cannot write the example to standard output: No space left on device\n"},
        {"check '" + examples("server-2p-10h.yaml") + "'", "/dev/full",
         "htfabric-sim: cannot write the result to standard output: No space left on device\n"},
        {"import '" + board("two-socket-0fh.lspci.txt") + "'", "/dev/full",
         "htfabric-sim: cannot write the description to standard output: No space left on "
         "device\n"},
        {"diff '" + board("two-socket-0fh.lspci.txt") + "'", "/dev/full",
         "htfabric-sim: cannot write the comparison to standard output: No space left on "
         "device\n"},
        {"gen-hooks '" + examples("server-2p-10h.yaml") + "'", "/dev/full",
         "htfabric-sim: cannot write the hooks to standard output: No space left on device\n"},
        {"--help", "/dev/full",
         "htfabric-sim: cannot write the help to standard output: No space left on device\n"},
        {"--version", "/dev/full",
         "htfabric-sim: cannot write the version to standard output: No space left on device\n"},
    };
    for (const auto &c : cases) {
        // An empty third field leaves standard output captured in a temporary file; otherwise it
        // is redirected to the named device, which tests failures that the tool meets on standard
        // output itself.
        const ToolResult r = run_tool(c.args, "/dev/null", c.stdout_to);
        // Status 1 is for output that could not be written, apart from 2 for bad arguments or a
        // bad description, so a script can tell the two kinds of failure from each other.
        EXPECT_EQ(r.status, 1) << c.args;
        // The last line: import and diff warn of the dump's F3xFC before.
        EXPECT_TRUE(r.err.ends_with(c.message) && r.err.find(c.message) == r.err.rfind(c.message))
            << c.args << "\n"
            << r.err;
    }
}

// A run that fails leaves every file it names as it was and leaves nothing
// behind; one that succeeds replaces a file whole, keeping its permissions,
// and writes into a device without removing it.
TEST(ToolOutput, AFailedRunLeavesEveryFileAsItWas) {
    test::TempFolder folder;
    const std::string old_report = "the report of an earlier run\n";
    const std::string kept = folder.file("kept.txt");
    const std::string device = folder.file("null");
    const std::string absent = folder.file("absent.txt");
    // Creating a device needs root, so the reason for a failure is kept and the device cases are
    // skipped at the end. Without root the path does not exist, and the last case below then also
    // shows that a refused run does not create it.
    const std::string device_problem = test::make_null_device(device);
    const struct {
        std::string args;
        int status;
        std::vector<std::string> unchanged;  // regular files that must keep old_report
    } cases[] = {
        // The trace fails after the report's file was opened.
        {"run --output '" + kept + "' --trace /dev/full", 1, {kept}},
        {"run --format json --output '" + absent + "' --trace /dev/full", 1, {}},
        {"run --trace '" + kept + "' --output /dev/full", 1, {kept}},
        {"run --format lspci --output '" + kept + "' --trace '" + device +
             "' --lspci-bytes 256 "
             "'" +
             machines("bad_range.yaml") + "'",
         2,
         {kept}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // Each case starts from the same old report, since a case before it might have changed the
        // file. The list of names is taken after this write, so a temporary file the run leaves
        // behind shows as a difference.
        write_file(kept, old_report);
        const auto before = folder.names();
        const ToolResult r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string &file : c.unchanged) {
            EXPECT_EQ(read_file(file), old_report) << file;
        }
        EXPECT_EQ(folder.names(), before) << "a file made or removed";
        EXPECT_FALSE(std::filesystem::exists(absent));
    }

    // A good run replaces the file whole and keeps its permissions, and its
    // owner where the run may give it (as root).
    write_file(kept, std::string(100000, 'x'));
    // The mode is set to a value other than the common default, so that a replacement file which
    // did not take over the old permissions would be noticed.
    std::filesystem::permissions(kept, std::filesystem::perms(0640));
    // Giving a file to another user succeeds for a privileged process. The result decides whether
    // the owner is checked below; for an ordinary user that part is left out and the rest still
    // runs.
    const bool owned = ::chown(kept.c_str(), 4321, 4321) == 0;
    const auto before = folder.names();
    const ToolResult good = run_tool("run --format json --output '" + kept + "'");
    EXPECT_EQ(good.status, 0) << good.err;
    // The file held 100000 characters before. If a shorter report were written over its beginning,
    // a tail of x would remain and this comparison with a fresh report would fail.
    EXPECT_EQ(read_file(kept), run_tool("run --format json").out);
    EXPECT_EQ(std::filesystem::status(kept).permissions(), std::filesystem::perms(0640));
    struct stat info {};
    if (owned && ::stat(kept.c_str(), &info) == 0) {
        EXPECT_EQ(info.st_uid, 4321u);
        EXPECT_EQ(info.st_gid, 4321u);
    }
    EXPECT_EQ(folder.names(), before);

    // Placed after the checks on regular files, so those have run and count even where the device
    // could not be made.
    if (!device_problem.empty()) {
        GTEST_SKIP() << "no character device of the test's own (mknod: " << device_problem
                     << "): the device cases need root";
    }
    for (const std::string &args :
         {"run --output '" + device + "'", "run --trace '" + device + "' --output /dev/null"}) {
        const ToolResult r = run_tool(args);
        EXPECT_EQ(r.status, 0) << args << r.err;
        // Replacing a file by renaming a new one over it would turn the device into a regular
        // file. The helper uses lstat, so a link put in its place would not pass either.
        EXPECT_TRUE(test::is_char_device(device)) << args << ": the device was replaced";
        EXPECT_EQ(folder.names(), before) << args;
    }
}

// "-" for --output or --trace is standard output; no file of that name is made.
TEST(ToolOutput, ADashWritesToStandardOutput) {
    // Removes a file of that name left in the working directory, which would otherwise fail the
    // check at the end of the test.
    std::remove("-");
    const ToolResult plain = run_tool("run --format json");
    const ToolResult dash = run_tool("run --format json --output -");
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out, plain.out);

    const std::string report = temp_path("report.json");
    const std::string trace = temp_path("trace.jsonl");
    const ToolResult to_file = run_tool("run --trace '" + trace + "'");
    // Trace and report change places here: the trace goes to standard output and the report to a
    // file. The first trace came from a run with a text report, so equality also shows that the
    // report's format has no effect on the trace.
    const ToolResult traced = run_tool("run --format json --trace - --output '" + report + "'");
    EXPECT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.out, read_file(trace));  // the trace, line for line
    EXPECT_NE(traced.out.find("\"seq\":0,"), std::string::npos);
    EXPECT_EQ(read_file(report), plain.out);
    EXPECT_FALSE(std::ifstream("-").good()) << "a file named - was made";
    std::remove(report.c_str());
    std::remove(trace.c_str());
}

// --output and --trace never overwrite the description they read, nor each other.
TEST(ToolOutput, WritingOverTheDescriptionIsRefused) {
    const std::string description = temp_path("self.yaml");
    const std::string text = read_file(machines("line3.yaml"));
    std::ofstream(description) << text;
    const std::string other = temp_path("other.txt");
    // Used to spell the same path in a second way, with an extra "/./" in it. The file must still
    // be recognised, so comparing the two path strings would not be enough.
    const std::string dir = testing::TempDir();
    const struct {
        std::string args;
        std::string message;
        // The default lets most cases leave this field out. The last two name the description
        // here, so that it is read on standard input while the output option points at the same
        // file.
        std::string input = "/dev/null";
    } cases[] = {
        {"run '" + description + "' --output '" + description + "'",
         "--output '" + description + "' is the description file itself"},
        {"run '" + description + "' --trace '" + dir + "/./" + fs_name(description) + "'",
         "is the description file itself"},
        {"run '" + description + "' --output '" + other + "' --trace '" + other + "'",
         "--output and --trace name the same file"},
        {"run '" + description + "' --trace -",
         "--trace - and the report would both go to standard output: give the report a file "
         "with --output OUT"},
        {"run '" + description + "' --trace - --output -", "would both go to standard output"},
        // The description read on standard input is protected as well.
        {"run - --output '" + description + "'",
         "--output '" + description + "' is the description file itself", description},
        {"run - --trace '" + description + "'",
         "--trace '" + description + "' is the description file itself", description},
    };
    for (const auto &c : cases) {
        const ToolResult r = run_tool(c.args, c.input);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        // Checked in each case, not just the exit status: a tool that noticed the clash after
        // opening the output would already have emptied the description.
        EXPECT_EQ(read_file(description), text) << c.args << ": the description was overwritten";
    }
    EXPECT_FALSE(std::ifstream(other).good()) << "nothing half-written";

    // Standard output appended to the description: the report would land in it.
    for (const std::string &args :
         {"run '" + description + "'", "run - --output - <'" + description + "'"}) {
        // These runs build their own command line because run_tool redirects with >, which makes
        // the shell empty the file before the tool starts. Appending with >> leaves the
        // description intact, so the tool has the chance to refuse.
        const std::string err = temp_path("append_err");
        const int raw = std::system(("'" + std::string(HTFABRIC_TOOL) + "' " + args + " >>'" +
                                     description + "' 2>'" + err + "'")
                                        .c_str());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2) << args;
        EXPECT_NE(read_file(err).find("is the description file itself"), std::string::npos)
            << args << read_file(err);
        EXPECT_EQ(read_file(description), text) << args << ": the description was written to";
        std::remove(err.c_str());
    }
    std::remove(description.c_str());
}

// ---- Board tools: import, diff, run --format lspci, gen-hooks ----

// A simulated board's dump: the module's run on an example, as lspci shows it.
std::string simulated_dump(const std::string &example) {
    // Uses the default size of the dump. A failed run is recorded as a test failure, but the text
    // is returned all the same, since a fatal assertion cannot be used in a function that returns
    // a value.
    const ToolResult r = run_tool("run '" + examples(example) + "' --format lspci");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(ToolBoard, ImportPrintsTheDescriptionAndWarnsOnStandardError) {
    const std::string dump = board("two-socket-0fh.lspci.txt");
    const ToolResult r = run_tool("import '" + dump + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("# Imported from \"" + dump + "\"", 0), 0u) << r.out;
    EXPECT_NE(r.err.find(dump + ":42: warning: nodes 0 and 1: F3xFC reads 0x00000000"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << "warnings belong on standard error";
    // What import prints must itself be a valid description, which loading it again shows. Because
    // warnings stay on standard error, the output can be sent straight to a file and used.
    const sim::Scenario imported = sim::load_scenario_text(r.out, "imported");
    EXPECT_EQ(imported.machine.sockets.size(), 2u);

    const ToolResult piped = run_tool("import -", dump);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("# Imported from \"(standard input)\""), std::string::npos);
}

TEST(ToolBoard, ABadDumpExitsTwoWithOneMessageNamingTheLine) {
    const std::string dump = temp_path("bad.lspci");
    const std::string device_only =
        "00:01.0 Bridge: a device\n"
        "00: 22 10 00 12 00 00 00 00 00 00 00 00 00 00 00 00\n"
        "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
        "20: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
        "30: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n";
    // The second text has one device at 00:01.0 and nothing at 00:18, where the northbridges of
    // these dumps begin. The third cuts off the last 52 characters, which is one full line (4 for
    // the offset, 47 for sixteen bytes, 1 newline), and puts a line of four bytes in its place,
    // the fifth line of the text.
    const struct {
        std::string text, message;
    } cases[] = {
        {"hello\n", dump + ":1: not a line of an lspci hex dump"},
        {device_only, dump + ": no northbridge in the dump"},
        {device_only.substr(0, device_only.size() - 52) + "30: 00 00 00 00\n",
         dump + ":5: hex line at offset 30 holds 4 bytes, not 16: truncated"},
    };
    for (const auto &c : cases) {
        write_file(dump, c.text);
        // import and diff must refuse the same dump with the same message, as both begin by
        // reading it.
        for (const std::string command : {"import", "diff"}) {
            const ToolResult r = run_tool(command + " '" + dump + "'");
            EXPECT_EQ(r.status, 2) << command << " " << c.text;
            EXPECT_EQ(r.out, "") << command;
            EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << command << ": " << r.err;
            // Counts newlines in the message, so one mistake may produce one line and no further
            // errors that follow from it.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
    std::remove(dump.c_str());
}

// The simulator's own dump has lspci's shape, imports, and the module on the
// imported board programs every register as the dump shows it.
TEST(ToolBoard, ASimulatedBoardsDumpImportsAndDiffsWithoutDifference) {
    for (const char *example :
         {"server-2p-10h.yaml", "quad-square-0fh.yaml", "ladder-8p-10h.yaml"}) {
        SCOPED_TRACE(example);
        const std::string text = simulated_dump(example);
        ASSERT_EQ(text.rfind("00:01.0 ", 0), 0u) << "chain devices first, at their unit IDs";
        const size_t header = text.find("\n00:18.0 Host bridge: Family ");
        ASSERT_NE(header, std::string::npos);
        const size_t block_end = text.find("\n\n", header + 1);
        // The count starts after the newline before the header and stops in front of the newline
        // that ends the last hex line. That gives the header's newline plus 255 from the hex
        // lines, 256 in all, for 256 * 16 = 4096 bytes.
        EXPECT_EQ(std::count(text.begin() + header + 1, text.begin() + block_end, '\n'), 256)
            << "a header and 256 lines of 16 bytes";
        EXPECT_NE(text.find("\nff0: "), std::string::npos);

        const std::string dump = temp_path("sim.lspci");
        write_file(dump, text);
        const ToolResult diff = run_tool("diff '" + dump + "'");
        EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
        EXPECT_NE(diff.out.find("Differences (0):"), std::string::npos) << diff.out;
        EXPECT_NE(diff.out.find("The module and the board's firmware agree."), std::string::npos);
        const ToolResult json = run_tool("diff '" + dump + "' --format json");
        const Json report = parse_json(json.out);
        EXPECT_TRUE(report["agree"].boolean);
        // Agreement alone could mean that nothing was compared. The lower limit makes sure that a
        // fair number of registers took part.
        EXPECT_GT(report["compared"].number, 20u);
        EXPECT_FALSE(report["numbering"]["renumbered"].boolean);
        std::remove(dump.c_str());
    }
}

// What the dump leaves open is said in the diff: two links join the two
// nodes of the dual family 0Fh board, and the routing reaches the far node
// over either. A board already running the module is paired by its node
// numbers; one whose link types fit neither pairing is refused (exit 2).
TEST(ToolBoard, DiffSaysThePairingAndRefusesABoardItCannotPair) {
    const std::string dump = temp_path("dual.lspci");
    write_file(dump, simulated_dump("dual-2p-0fh.yaml"));
    const ToolResult diff = run_tool("diff '" + dump + "'");
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_NE(diff.out.find("\nNote: the routing entries allow 2 pairings of the coherent links; "
                            "the first is taken: node 0 link 0 meets node 1 link 0 or node 1 "
                            "link 1 (the routing reaches node 1 over either: only the cabling "
                            "decides)"),
              std::string::npos)
        << diff.out;
    // The JSON report must carry the same remark once, so a program reading it learns that the
    // pairing was a choice.
    const Json report = parse_json(run_tool("diff '" + dump + "' --format json").out);
    EXPECT_EQ(report["notes"].items.size(), 1u);
    std::remove(dump.c_str());

    // The line end - middle - far, described with the far socket first.
    const std::string board = temp_path("renumbered.yaml");
    // Sockets 0, 1 and 2 are end, far and middle, and the links join 0 to 2 and 2 to 1. Walking
    // from socket 0 the module meets the middle one first, so socket 2 becomes node 1 and socket 1
    // becomes node 2: socket and node numbers differ, which the pairing must handle.
    write_file(board,
               "sockets:\n  - {name: end, sb_link: 2}\n  - {name: far}\n  - {name: middle}\n"
               "links:\n  - {a: {socket: 0, link: 0}, b: {socket: 2, link: 0}}\n"
               "  - {a: {socket: 2, link: 1}, b: {socket: 1, link: 0}}\n");
    std::string text = run_tool("run '" + board + "' --format lspci --lspci-bytes 256").out;
    const std::string renumbered = temp_path("renumbered.lspci");
    write_file(renumbered, text);
    const ToolResult paired = run_tool("diff '" + renumbered + "' --board '" + board + "'");
    EXPECT_EQ(paired.status, 0) << paired.out << paired.err;
    EXPECT_NE(paired.out.find("\nPairing: socket s is the dump's northbridge at device 24 + its "
                              "node number from the module's run"),
              std::string::npos)
        << paired.out;

    // The middle northbridge (00:19.0) with link 1 (B+0x18 at 0xB8) unconnected.
    const size_t block = text.find("\n00:19.0 ");
    const size_t line = text.find("\nb0: ", block) + 1;
    // On a hex line the offset and its colon take 3 characters and each byte 3 more, a space and
    // two digits. Byte 8 of the line b0 is therefore at 3 + 3 * 8 and belongs to offset 0xB8. The
    // replacement has the same length, so the rest of the dump keeps its place.
    text.replace(line + 3 + 3 * 8, 3, " 00");
    write_file(renumbered, text);
    const ToolResult refused = run_tool("diff '" + renumbered + "' --board '" + board + "'");
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind(board + ": sockets: cannot be paired with the northbridges of " +
                                    renumbered + ": neither pairing fits.",
                                0),
              0u)
        << refused.err;
    std::remove(board.c_str());
    std::remove(renumbered.c_str());
}

// With --lspci-bytes 256 the simulated board is shown as `lspci -xxx` shows a
// real one: the same functions, each with its first 256 bytes only, which the
// importer reads like a 256-byte dump of a real board.
TEST(ToolBoard, TheSimulatedDumpTakesTheSizeOfA256ByteDump) {
    const std::string full = simulated_dump("server-2p-10h.yaml");
    const ToolResult r =
        run_tool("run '" + examples("server-2p-10h.yaml") + "' --format lspci --lspci-bytes 256");
    ASSERT_EQ(r.status, 0) << r.err;
    // The full dump without its lines from offset 0x100 on.
    std::istringstream lines(full);
    std::string line, expected;
    while (std::getline(lines, line)) {
        // Keeps what a 256-byte dump would hold. Lines from offset 0x100 on have a three-digit
        // offset and so a colon at index 3, as in "100:"; lines such as "f0:" and device headers
        // such as "00:18.0" have it at index 2. Blank lines are shorter than four characters and
        // are kept.
        if (line.size() < 4 || line[3] != ':') {
            expected += line + "\n";
        }
    }
    // Exact equality with the filtered full dump: the option may drop lines, but must not change
    // headers, spacing or values in those that remain.
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.out.find("\n100: "), std::string::npos);
    EXPECT_NE(r.out.find("\nf0: "), std::string::npos);

    const std::string dump = temp_path("short.lspci");
    write_file(dump, r.out);
    const ToolResult diff = run_tool("diff '" + dump + "'");
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_NE(diff.out.find("The module and the board's firmware agree."), std::string::npos)
        << diff.out;
    std::remove(dump.c_str());

    // The option is refused without the lspci format, even with a value it knows, and with a size
    // other than 256 or 4096. Each message must name the option.
    for (const char *args : {"run --lspci-bytes 256", "run --format json --lspci-bytes 4096",
                             "run --format lspci --lspci-bytes 512"}) {
        const ToolResult bad = run_tool(args);
        EXPECT_EQ(bad.status, 2) << args;
        EXPECT_EQ(bad.out, "") << args;
        EXPECT_NE(bad.err.find("--lspci-bytes"), std::string::npos) << args << bad.err;
    }
}

TEST(ToolBoard, DiffReportsExactlyTheFieldChangedByHand) {
    std::string text = simulated_dump("server-2p-10h.yaml");
    // Node 0's routing entry for node 1 (F0x44) sends requests over link 0
    // (bits [8:0] = 0x002); the board's firmware is made to send them over link 1.
    const size_t block = text.find("00:18.0 ");
    // The bytes are in little-endian order: 02 04 04 00 at offset 0x44 is the value 0x00040402.
    // Changing the first of them to 04 moves the request field from 2 (link 0) to 4 (link 1) and
    // leaves the response and broadcast fields alone, so exactly one difference is expected.
    const std::string line = "\n40: 01 02 0c 00 02 04 04 00";
    const size_t at = text.find(line, block);
    ASSERT_NE(at, std::string::npos) << text.substr(block, 400);
    text.replace(at, line.size(), "\n40: 01 02 0c 00 04 04 04 00");
    const std::string dump = temp_path("changed.lspci");
    write_file(dump, text);

    const ToolResult r = run_tool("diff '" + dump + "' --format json");
    // Status 1 means that the comparison ran and found differences, as opposed to 2 for bad input
    // and 3 for nothing compared.
    EXPECT_EQ(r.status, 1) << r.err;
    const Json report = parse_json(r.out);
    // Named and versioned first, as the run report is.
    ASSERT_GE(report.members.size(), 2u);
    EXPECT_EQ(report.members[0].first, "format");
    EXPECT_EQ(report["format"].text, "htfabric-sim diff");
    EXPECT_EQ(report.members[1].first, "version");
    EXPECT_EQ(report["version"].number, 1u);
    EXPECT_FALSE(report["agree"].boolean);
    ASSERT_EQ(report["differences"].items.size(), 1u) << r.out;
    const Json &d = report["differences"][0];
    EXPECT_EQ(d["text"].text, "node 0 F0x44 request: module link 0, board link 1");
    // The raw values of the request field, not of the whole register: bit 1 stands for link 0 and
    // bit 2 for link 1, as the text of the difference says in words.
    EXPECT_EQ(d["module_value"].number, 2u);
    EXPECT_EQ(d["board_value"].number, 4u);
    EXPECT_EQ(d["why"].text, "coherent phase: from template TOPO_FULL_2");
    EXPECT_EQ(d["phase"].text, "coherent phase");
    const ToolResult plain = run_tool("diff '" + dump + "'");
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.out.find("\n  node 0 F0x44 request: module link 0, board link 1 \u2014 "
                             "coherent phase: from template TOPO_FULL_2\n"),
              std::string::npos)
        << plain.out;
    std::remove(dump.c_str());
}

// A 256-byte dump (lspci -xxx) holds no extended register: each register the
// module writes above 0xFF is listed as not compared, and the rest agree.
TEST(ToolBoard, RegistersTheDumpLacksAreListedAsNotCompared) {
    std::istringstream full(simulated_dump("server-2p-10h.yaml"));
    std::string text, line;
    while (std::getline(full, line)) {
        if (line.size() < 4 || line[3] != ':') {  // "100:" and beyond
            text += line + "\n";
        }
    }
    const std::string dump = temp_path("short.lspci");
    write_file(dump, text);
    const ToolResult r = run_tool("diff '" + dump + "' --format json");
    // Registers that are absent from the dump do not count as differences, so the result is still
    // agreement with status 0. They are listed apart, with the reason.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Json report = parse_json(r.out);
    // Set when one particular extended register is found in the list. The loop alone would also
    // accept an empty list, so this shows that skipped registers really are named.
    bool f0x170 = false;
    for (const Json &n : report["not_compared"].items) {
        EXPECT_NE(n["reason"].text.find("not in the dump (256 bytes"), std::string::npos)
            << n["where"].text << ": " << n["reason"].text;
        f0x170 = f0x170 || n["where"].text == "node 0 F0x170";
    }
    EXPECT_TRUE(f0x170) << r.out;
    std::remove(dump.c_str());
}

// The real dump's diff: with the default family setting the module stops at
// node 0's family key and nothing is compared (exit 3, saying why and what
// lets the run go on), as it does on a caller that is not the boot processor;
// a description whose sockets are not the dump's nodes is refused (exit 2).
TEST(ToolBoard, DiffSaysWhyNothingWasComparedAndRefusesAnotherBoard) {
    const std::string dump = board("two-socket-0fh.lspci.txt");
    const ToolResult imported = run_tool("import '" + dump + "'");
    ASSERT_EQ(imported.status, 0) << imported.err;
    const std::string not_boot = temp_path("not_boot.yaml");
    // Starts from the imported description and puts one top-level key in front, so the
    // boot-processor setting is the single change and the sockets still match the dump.
    write_file(not_boot, "boot_processor: false\n" + imported.out);
    const std::string ten_h = temp_path("ten_h.yaml");
    std::string text = imported.out;
    // Changes the family of each socket. 11 is the length of the text being replaced, and the loop
    // ends because the new text does not contain the old one.
    for (size_t at; (at = text.find("family: 0Fh")) != std::string::npos;) {
        text.replace(at, 11, "family: 10h");
    }
    write_file(ten_h, text);
    // Whether the family is taken from the device ID is a setting of the build, so the first case
    // has two valid outcomes: with it the run goes on and finds differences (status 1), without it
    // the module stops at node 0 and nothing is compared (status 3).
    const bool on = sim::family_from_device_id();
    const struct {
        std::string args;
        int status;
        std::string out, err;  // expected in each; empty: that stream is empty
    } cases[] = {
        {"diff '" + dump + "'", on ? 1 : 3,
         on ? "differ in 4 field(s)"
            : "Nothing compared: the module stopped at node 0's family key: F3xFC of node 0 "
              "reads 0x00000000",
         "warning: nodes 0 and 1: F3xFC reads 0x00000000"},
        {"diff '" + dump + "' --board '" + not_boot + "'", 3,
         "Nothing compared: the module stopped at the boot-processor test: the caller is not "
         "the boot processor",
         ""},
        {"diff '" + dump + "' --board '" + machines("line3.yaml") + "'", 2, "",
         machines("line3.yaml") + ": sockets: not the nodes of " + dump +
             ": the description has 3 sockets, the dump 2 nodes (00:18, 00:19)"},
        {"diff '" + dump + "' --board '" + ten_h + "'", 2, "",
         ten_h + ": sockets: not the nodes of " + dump +
             ": socket 0 is of family 10h, the dump's node 0 (00:18) of family 0Fh; socket 1 "
             "is of family 10h, the dump's node 1 (00:19) of family 0Fh"},
    };
    for (const auto &c : cases) {
        const ToolResult r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
        // An empty expectation is a check of its own: the stream must then hold nothing at all,
        // while a text given there need only occur somewhere in it.
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "") << c.args;
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << c.args;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
        }
    }
    // The advice to rebuild with the setting makes sense when it is off, so it is checked in that
    // kind of build and left out in the other.
    if (!on) {
        const Json json = parse_json(run_tool("diff '" + dump + "' --format json").out);
        EXPECT_NE(json["nothing_compared"].text.find(
                      "To go on: build htfabric with HTFABRIC_FAMILY_FROM_DEVICE_ID=1"),
                  std::string::npos)
            << json["nothing_compared"].text;
    }
    std::remove(not_boot.c_str());
    std::remove(ten_h.c_str());
}

TEST(ToolBoard, GenHooksPrintsTheHostBlockAsC) {
    // The generated text is compared as source code and not compiled here, so spacing and the
    // order of parameters count in the pieces below.
    const ToolResult r = run_tool("gen-hooks '" + machines("board_hooks.yaml") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("const HostParams board_host_params = {"), std::string::npos);
    EXPECT_NE(r.out.find("extern void board_fabric_event(uint8_t event_class, uint16_t code, "
                         "const uint8_t *record);"),
              std::string::npos);
    // Masks in hex, widths in decimal; every hook of the header's convention.
    for (const char *line : {"        *freq_mask = 0x3Fu;\n", "        *freq_cap = 0x15u;\n",
                             "        *width_in_cap = 8u;\n",
                             "\nstatic HtBool HT_CDECL board_link_excluded(uint8_t node, uint8_t "
                             "link)\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    // A description that does not load gives no code at all: standard output stays empty, so a
    // build that redirects it into a file does not pick up half of the hooks.
    const ToolResult bad = run_tool("gen-hooks '" + machines("bad_range.yaml") + "'");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
}

}  // namespace
