// The tool's --format lspci dumps read by the real lspci of pciutils: a second
// decoder, written by others, of every HyperTransport link a dump holds, held
// against the tool's own decode of the same registers in its JSON report; and
// the real board's dump read by lspci, held against what import makes of it.
//
// Where the two decoders show a field differently for a reason of lspci's own,
// the comparison says so where it is made (frequency codes 10 to 14).
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

using nlohmann::json;

bool have_lspci() { return std::system("command -v lspci >/dev/null 2>&1") == 0; }

#define SKIP_WITHOUT_LSPCI()                                                                 \
    do {                                                                                     \
        if (!have_lspci()) {                                                                 \
            GTEST_SKIP() << "lspci (pciutils) is not installed: make deps installs it, and " \
                            "these tests compare the tool's decode with lspci's";            \
        }                                                                                    \
    } while (0)

// ---- lspci's decode ----------------------------------------------------------

// One link of a HyperTransport capability as lspci -vvv prints it: every token
// of its Link Control and Link Config lines ("LkFail" -> "-", "CRCErr" -> "0",
// "LWI" -> "16bit"), its frequency and frequency capability.
struct LspciLink {
    std::map<std::string, std::string> token;
    std::string frequency;
    std::optional<uint32_t> frequency_cap;  // the codes lspci names: 0 to 9 and 15
};

struct LspciCapability {
    unsigned offset = 0;
    bool slave = false;  // Slave or Primary Interface; else Host or Secondary
    std::map<std::string, std::string> command;
    std::string revision;
    std::array<LspciLink, 2> links;
};

struct LspciFunction {
    std::string slot;  // "00:18.0"
    std::vector<LspciCapability> capabilities;
    std::vector<unsigned> capability_list;  // the offset of every capability, of any kind
};

// Link Control and Config tokens: "<LkFail-", "Init+", "CRCErr=0", "MLWI=16bit".
void read_tokens(const std::string &text, std::map<std::string, std::string> &into) {
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        while (!word.empty() && (word[0] == '<' || word[0] == '>')) {
            word.erase(0, 1);
        }
        const size_t eq = word.find('=');
        if (eq != std::string::npos) {
            into[word.substr(0, eq)] = word.substr(eq + 1);
        } else if (word.size() > 1 && (word.back() == '+' || word.back() == '-')) {
            into[word.substr(0, word.size() - 1)] = word.substr(word.size() - 1);
        }
    }
}

// The clocks lspci names in a frequency capability, bit c standing for code c.
const char *const CAPABILITY_CLOCKS[] = {"200MHz", "300MHz", "400MHz", "500MHz", "600MHz",
                                         "800MHz", "1.0GHz", "1.2GHz", "1.4GHz", "1.6GHz"};
// lspci (3.9) reads only the low byte of the frequency capability: it prints
// 1.4GHz, 1.6GHz and Vend (codes 8, 9 and 15) always clear, and names codes 10
// to 14 not at all (the real board's 0x8075 shows "Vend-"). Codes 0 to 7 are
// what both decoders show.
constexpr uint32_t LSPCI_CAPABILITY_CODES = 0x00FFu;

uint32_t read_frequency_cap(const std::string &text) {
    std::map<std::string, std::string> flags;
    read_tokens(text, flags);
    uint32_t mask = 0;
    for (unsigned c = 0; c < 10; ++c) {
        mask |= flags[CAPABILITY_CLOCKS[c]] == "+" ? 1u << c : 0u;
    }
    return mask | (flags["Vend"] == "+" ? 1u << 15 : 0u);
}

std::vector<LspciFunction> lspci_decode(const std::string &dump) {
    const std::string out = test::temp_path("lspci.out");
    const std::string command = "lspci -F '" + dump + "' -vvv -n >'" + out + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::istringstream lines(test::read_file(out));
    std::remove(out.c_str());
    const std::regex slot(R"(^([0-9a-f]{2}:[0-9a-f]{2}\.[0-7]) )");
    const std::regex cap(R"(^\tCapabilities: \[([0-9a-f]+)\] (.*))");
    const std::regex field(R"(^\t\t([A-Za-z ]+?)( ([01]))?: (.*))");
    std::vector<LspciFunction> functions;
    LspciCapability *ht = nullptr;
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, slot)) {
            functions.push_back({m[1], {}});
            ht = nullptr;
        } else if (std::regex_search(line, m, cap)) {
            ht = nullptr;
            const std::string what = m[2];
            if (!functions.empty()) {
                functions.back().capability_list.push_back(
                    static_cast<unsigned>(std::stoul(m[1], nullptr, 16)));
            }
            if (!functions.empty() && what.rfind("HyperTransport: ", 0) == 0 &&
                (what.find("Slave or Primary") != std::string::npos ||
                 what.find("Host or Secondary") != std::string::npos)) {
                auto &caps = functions.back().capabilities;
                caps.push_back({});
                ht = &caps.back();
                ht->offset = static_cast<unsigned>(std::stoul(m[1], nullptr, 16));
                ht->slave = what.find("Slave") != std::string::npos;
            }
        } else if (ht != nullptr && std::regex_search(line, m, field)) {
            const std::string name = m[1], text = m[4];
            LspciLink &link = ht->links[m[3].matched ? std::stoul(m[3]) : 0];
            if (name == "Command") {
                read_tokens(text, ht->command);
            } else if (name == "Link Control" || name == "Link Config") {
                read_tokens(text, link.token);
            } else if (name == "Link Frequency") {
                link.frequency = text;
            } else if (name == "Link Frequency Capability") {
                link.frequency_cap = read_frequency_cap(text);
            } else if (name == "Revision ID") {
                ht->revision = text;
            }
        }
    }
    return functions;
}

// lspci's names of the width and frequency codes, in code order.
const char *const WIDTHS[] = {"8bit", "16bit", "[2]", "32bit", "2bit", "4bit", "[6]", "N/C"};
// lspci names codes 10 to 14 by their number only ("[a]" to "[e]"): it knows
// the clocks up to 1.6 GHz, not the 1.8 to 2.6 GHz of those codes. The code
// is what both show, so the code is compared.
const char *const FREQUENCIES[] = {"200MHz", "300MHz", "400MHz", "500MHz", "600MHz", "800MHz",
                                   "1.0GHz", "1.2GHz", "1.4GHz", "1.6GHz", "[a]",    "[b]",
                                   "[c]",    "[d]",    "[e]",    "Vend"};

std::optional<unsigned> code_of(const char *const (&names)[8], const std::string &text) {
    for (unsigned c = 0; c < 8; ++c) {
        if (text == names[c]) {
            return c;
        }
    }
    return std::nullopt;
}

std::optional<unsigned> frequency_code(const std::string &text) {
    for (unsigned c = 0; c < 16; ++c) {
        if (text == FREQUENCIES[c]) {
            return c;
        }
    }
    return std::nullopt;
}

// ---- The comparison -----------------------------------------------------------

// Each field both decoders show: lspci's token and the tool's field name (of
// the link control row), and how lspci writes the value.
enum class As { Flag, Hex, Width };
struct ComparedField {
    const char *lspci;
    const char *tool;
    As as;
};
const ComparedField LINK_CONTROL_FIELDS[] = {
    {"LkFail", "link failure", As::Flag},
    {"Init", "init complete", As::Flag},
    {"EOC", "end of chain", As::Flag},
    {"TXO", "transmitter off", As::Flag},
    // lspci shows [11:8]; the tool's field is [9:8], the two byte lanes the
    // parts have. [11:10] read 0 on them, so the values agree.
    {"CRCErr", "CRC errors", As::Hex},
    {"MLWI", "width in capability", As::Width},
    {"MLWO", "width out capability", As::Width},
    {"LWI", "width in", As::Width},
    {"LWO", "width out", As::Width},
};

std::optional<unsigned> lspci_value(const LspciLink &link, const ComparedField &f) {
    const auto it = link.token.find(f.lspci);
    if (it == link.token.end()) {
        return std::nullopt;
    }
    switch (f.as) {
        case As::Flag:
            return it->second == "+" ? 1u : 0u;
        case As::Hex:
            return static_cast<unsigned>(std::stoul(it->second, nullptr, 16));
        case As::Width:
            return code_of(WIDTHS, it->second);
    }
    return std::nullopt;
}

// The tool's decode of one link end: its link control and frequency dwords by
// field name, from the report's link list or, for a link the list does not
// hold, from the decoded registers of its socket or device.
struct ToolLink {
    json control;    // field name -> value; null when the report shows none
    json frequency;  // the same for the frequency dword
};

json fields_of(const json &decoded, const std::string &name) {
    for (const json &r : decoded) {
        if (r["register"] == name) {
            return r["fields"];
        }
    }
    return nullptr;
}

// As the report names them: "F0x84" on a node (links sit in function 0), "0x44" on a device.
std::string register_name(unsigned offset, bool device) {
    char text[16];
    std::snprintf(text, sizeof text, device ? "0x%02X" : "F0x%X", offset);
    return text;
}

ToolLink tool_link(const json &report, bool device, unsigned owner, unsigned device_index,
                   unsigned link, unsigned control_offset, unsigned frequency_offset) {
    for (const json &l : report["links"]) {
        for (const char *side : {"a", "b"}) {
            const json &e = l[side];
            const bool match =
                device ? e["kind"] == "device" && e["chain"] == owner &&
                             e["device"] == device_index && e["link"] == link
                       : e["kind"] == "processor" && e["socket"] == owner && e["link"] == link;
            if (match && e.contains("control_fields")) {
                return {e["control_fields"], e["frequency_fields"]};
            }
        }
    }
    const json &decoded =
        device ? report["chains"][owner]["devices"][device_index]["registers_decoded"]
               : report["sockets"][owner]["registers_decoded"];
    return {fields_of(decoded, register_name(control_offset, device)),
            fields_of(decoded, register_name(frequency_offset, device))};
}

// Who answers at a slot of the dump, as the dump's own device lines say.
struct Owner {
    bool device = false;
    unsigned socket_or_chain = 0;
    unsigned device_index = 0;
};

std::map<std::string, Owner> owners_of(const std::string &dump) {
    std::map<std::string, Owner> owners;
    const std::regex node(R"(^([0-9a-f:.]+) .*\(simulated socket (\d+))");
    const std::regex dev(R"(^([0-9a-f:.]+) .*\(simulated chain (\d+) device (\d+))");
    std::istringstream lines(dump);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, node)) {
            owners[m[1]] = {false, static_cast<unsigned>(std::stoul(m[2])), 0};
        } else if (std::regex_search(line, m, dev)) {
            owners[m[1]] = {true, static_cast<unsigned>(std::stoul(m[2])),
                            static_cast<unsigned>(std::stoul(m[3]))};
        }
    }
    return owners;
}

// Every HyperTransport link lspci decodes in a simulated dump, against the
// tool's decode in the JSON report of the same run; the figures of what was
// compared go to `compared`.
struct Figures {
    unsigned links = 0, fields = 0, not_in_report = 0;
};

void compare_machine(const std::string &file, Figures &figures) {
    SCOPED_TRACE(file);
    const test::ToolResult report_run = test::run_tool("run '" + file + "' --format json");
    if (report_run.status == 2) {
        return;  // a description the tool refuses has no dump
    }
    const std::string dump_path = test::temp_path("dump.lspci");
    const test::ToolResult dump_run =
        test::run_tool("run '" + file + "' --format lspci", "/dev/null", dump_path);
    ASSERT_EQ(dump_run.status, report_run.status) << dump_run.err;
    const json report = json::parse(report_run.out);
    const std::map<std::string, Owner> owners = owners_of(test::read_file(dump_path));
    const std::vector<LspciFunction> functions = lspci_decode(dump_path);
    std::remove(dump_path.c_str());
    ASSERT_FALSE(functions.empty());
    for (const LspciFunction &fn : functions) {
        const auto owner = owners.find(fn.slot);
        ASSERT_NE(owner, owners.end()) << fn.slot << ": lspci shows a function the dump names not";
        const Owner &who = owner->second;
        for (const LspciCapability &cap : fn.capabilities) {
            SCOPED_TRACE(fn.slot + " capability at " + std::to_string(cap.offset));
            EXPECT_EQ(cap.slave, who.device);
            const unsigned link_count = who.device ? 2 : 1;
            if (who.device) {
                const json &d = report["chains"][who.socket_or_chain]["devices"][who.device_index];
                EXPECT_EQ(cap.command.at("BaseUnitID"), d["unit_id"].dump());
                EXPECT_EQ(cap.command.at("UnitCnt"), d["unit_count"].dump());
                figures.fields += 2;
            } else {
                EXPECT_EQ(fn.slot.substr(fn.slot.size() - 1), "0") << "links sit in function 0";
            }
            for (unsigned l = 0; l < link_count; ++l) {
                SCOPED_TRACE("link " + std::to_string(l));
                const unsigned link = who.device ? l : (cap.offset - 0x80) / 0x20;
                const unsigned control = who.device ? cap.offset + 4 + 4 * l : cap.offset + 4;
                const unsigned frequency = who.device ? cap.offset + 0x0C + 4 * l : cap.offset + 8;
                const ToolLink tool = tool_link(report, who.device, who.socket_or_chain,
                                                who.device_index, link, control, frequency);
                const LspciLink &seen = cap.links[l];
                ++figures.links;
                if (tool.control.is_null() && tool.frequency.is_null()) {
                    ++figures.not_in_report;  // an unconnected link the run left alone
                    continue;
                }
                if (!tool.control.is_null()) {
                    for (const ComparedField &f : LINK_CONTROL_FIELDS) {
                        EXPECT_EQ(lspci_value(seen, f), tool.control[f.tool].get<unsigned>())
                            << f.lspci << " / " << f.tool;
                        ++figures.fields;
                    }
                }
                if (!tool.frequency.is_null()) {
                    EXPECT_EQ(frequency_code(seen.frequency),
                              tool.frequency["frequency"].get<unsigned>())
                        << "lspci: " << seen.frequency;
                    ASSERT_TRUE(seen.frequency_cap.has_value());
                    EXPECT_EQ(*seen.frequency_cap,
                              tool.frequency["frequency capability"].get<unsigned>() &
                                  LSPCI_CAPABILITY_CODES);
                    figures.fields += 2;
                    if (tool.frequency.contains("revision ID")) {
                        const unsigned r = tool.frequency["revision ID"];
                        char text[24];
                        std::snprintf(text, sizeof text, "%u.%02u", (r >> 5) & 7u, r & 0x1Fu);
                        EXPECT_EQ(cap.revision, text);
                        ++figures.fields;
                    }
                }
            }
        }
    }
}

std::vector<std::string> corpus() {
    std::vector<std::string> files;
    for (const char *dir : {HTFABRIC_EXAMPLES, HTFABRIC_TEST_MACHINES}) {
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().extension() == ".yaml") {
                files.push_back(entry.path().string());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(LspciDecode, EveryLinkOfEveryDescribedMachineDecodesAsTheToolDecodesIt) {
    SKIP_WITHOUT_LSPCI();
    Figures figures;
    for (const std::string &file : corpus()) {
        compare_machine(file, figures);
    }
    // The links not compared are unconnected links the run never wrote,
    // which the report does not decode.
    EXPECT_GT(figures.links, figures.not_in_report);
    std::printf("lspci decode: %u links, %u fields compared, %u links not in the report\n",
                figures.links, figures.fields, figures.not_in_report);
}

// A small board whose parts lspci decodes as the description gives them: the
// family's revision on every processor link, a device's own revision or the
// one its capabilities imply, Init Complete where a link came up, and the
// description's word where it says otherwise.
TEST(LspciDecode, RevisionsAndInitCompleteAsDescribed) {
    SKIP_WITHOUT_LSPCI();
    const std::string board = test::temp_path("revisions.yaml");
    std::ofstream(board) << R"(sockets:
  - family: 10h
  - family: 10h
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0, init_complete: false}
chains:
  - socket: 0
    link: 2
    devices:
      - {name: tunnel, ht_revision: 1.05}
      - {name: retry, retry_capability: true}
      - {name: plain, ht_revision: 0x23, link1: {init_complete: true}}
)";
    const std::string dump = test::temp_path("revisions.lspci");
    ASSERT_EQ(test::run_tool("run '" + board + "' --format lspci", "/dev/null", dump).status, 0);
    std::map<std::string, LspciFunction> by_slot;
    for (LspciFunction &f : lspci_decode(dump)) {
        by_slot[f.slot] = f;
    }
    std::remove(dump.c_str());
    std::remove(board.c_str());
    ASSERT_EQ(by_slot.count("00:18.0"), 1u);
    ASSERT_EQ(by_slot.count("00:19.0"), 1u);
    const auto &node0 = by_slot["00:18.0"].capabilities;
    ASSERT_EQ(node0.size(), 4u) << "links 0 to 3 in function 0";
    for (const LspciCapability &c : node0) {
        EXPECT_EQ(c.revision, "3.00");
    }
    EXPECT_EQ(node0[0].links[0].token.at("Init"), "+");                            // coherent, up
    EXPECT_EQ(node0[2].links[0].token.at("Init"), "+");                            // the chain
    EXPECT_EQ(node0[3].links[0].token.at("Init"), "-");                            // unconnected
    EXPECT_EQ(by_slot["00:19.0"].capabilities[0].links[0].token.at("Init"), "-");  // as described
    // The chain's devices after the run: unit IDs 1, 2 and 3 on the chain's bus.
    std::vector<const LspciCapability *> devices;
    for (const auto &[slot, f] : by_slot) {
        if (slot.substr(3, 2) != "18" && slot.substr(3, 2) != "19") {
            ASSERT_EQ(f.capabilities.size(), 1u) << slot;
            devices.push_back(&f.capabilities[0]);
        }
    }
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]->revision, "1.05");
    EXPECT_EQ(devices[1]->revision, "3.00");  // Retry Mode: a HyperTransport 3 device
    EXPECT_EQ(devices[2]->revision, "1.03");
    EXPECT_EQ(devices[0]->links[0].token.at("Init"), "+");  // the host link
    EXPECT_EQ(devices[0]->links[1].token.at("Init"), "+");  // the next device answers
    EXPECT_EQ(devices[2]->links[1].token.at("Init"), "+");  // nothing behind, but described so
}

// Family 0Fh parts show functions 0 to 3, each a host bridge, and three links.
TEST(LspciDecode, FamilyZeroFhNorthbridgeHasFunctionsZeroToThreeAndThreeLinks) {
    SKIP_WITHOUT_LSPCI();
    const std::string dump = test::temp_path("dual-0fh.lspci");
    ASSERT_EQ(test::run_tool(
                  std::string("run '") + HTFABRIC_EXAMPLES + "/dual-2p-0fh.yaml' --format lspci",
                  "/dev/null", dump)
                  .status,
              0);
    const std::string out = test::temp_path("lspci-n.out");
    ASSERT_EQ(std::system(("lspci -F '" + dump + "' -n >'" + out + "' 2>/dev/null").c_str()), 0);
    const std::string listing = test::read_file(out);
    std::vector<std::string> northbridge;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("00:18.", 0) == 0) {
            northbridge.push_back(line);
        }
    }
    EXPECT_EQ(northbridge,
              (std::vector<std::string>{"00:18.0 0600: 1022:1100", "00:18.1 0600: 1022:1101",
                                        "00:18.2 0600: 1022:1102", "00:18.3 0600: 1022:1103"}));
    const std::vector<LspciFunction> functions = lspci_decode(dump);
    ASSERT_FALSE(functions.empty());
    for (const LspciFunction &f : functions) {
        if (f.slot == "00:18.0") {
            EXPECT_EQ(f.capability_list, (std::vector<unsigned>{0x80, 0xA0, 0xC0}));
            ASSERT_EQ(f.capabilities.size(), 3u);
            for (const LspciCapability &c : f.capabilities) {
                EXPECT_EQ(c.revision, "1.02");
            }
        }
    }
    // The header type byte: multi-function on every function, as the real parts.
    const std::string dump_text = test::read_file(dump);
    EXPECT_NE(dump_text.find("00: 22 10 00 11 00 00 10 00 00 00 00 06 00 00 80 00"),
              std::string::npos);
    std::remove(dump.c_str());
    std::remove(out.c_str());
}

// ---- The real board ------------------------------------------------------------

unsigned width_code(unsigned bits) {
    return bits == 8 ? 0 : bits == 16 ? 1 : bits == 2 ? 4 : bits == 4 ? 5 : 7;
}

// The real dump read by lspci, against the description import makes of it:
// every link import takes as connected is one lspci shows Init Complete on,
// with the width and frequency capabilities and faults import wrote, and
// every other link lspci shows as never completed.
TEST(LspciDecode, TheRealBoardsDumpDecodesAsImportReadsIt) {
    SKIP_WITHOUT_LSPCI();
    const std::string dump = std::string(HTFABRIC_BOARDS) + "/two-socket-0fh.lspci.txt";
    const test::ToolResult imported = test::run_tool("import '" + dump + "'");
    ASSERT_EQ(imported.status, 0) << imported.err;
    const YAML::Node board = YAML::Load(imported.out);
    // The import's link ends by (socket, link): the YAML map of each end.
    std::map<std::pair<unsigned, unsigned>, YAML::Node> ends;
    for (const YAML::Node &l : board["links"]) {
        for (const char *side : {"a", "b"}) {
            ends[{l[side]["socket"].as<unsigned>(), l[side]["link"].as<unsigned>()}] = l[side];
        }
    }
    for (const YAML::Node &c : board["chains"]) {
        ends[{c["socket"].as<unsigned>(), c["link"].as<unsigned>()}] =
            c["host"] ? c["host"] : YAML::Node(YAML::NodeType::Map);
    }
    // Sockets are the northbridges in slot order.
    unsigned socket = 0, compared = 0;
    for (const LspciFunction &f : lspci_decode(dump)) {
        if (f.slot.substr(f.slot.size() - 1) != "0" || f.capabilities.empty()) {
            continue;
        }
        for (const LspciCapability &cap : f.capabilities) {
            const unsigned link = (cap.offset - 0x80) / 0x20;
            SCOPED_TRACE(f.slot + " link " + std::to_string(link));
            EXPECT_EQ(cap.revision, "1.02");
            const LspciLink &seen = cap.links[0];
            const auto end = ends.find({socket, link});
            if (end == ends.end()) {
                EXPECT_EQ(seen.token.at("Init"), "-") << "import: not connected";
                ++compared;
                continue;
            }
            const YAML::Node &e = end->second;
            EXPECT_EQ(seen.token.at("Init"), "+") << "import: connected";
            const auto bits = [&](const char *key) { return e[key] ? e[key].as<unsigned>() : 16u; };
            EXPECT_EQ(code_of(WIDTHS, seen.token.at("MLWI")), width_code(bits("width_in")));
            EXPECT_EQ(code_of(WIDTHS, seen.token.at("MLWO")), width_code(bits("width_out")));
            const uint32_t cap_mask =
                e["freq_cap"]
                    ? static_cast<uint32_t>(std::stoul(e["freq_cap"].as<std::string>(), nullptr, 0))
                    : 0x007Fu;
            EXPECT_EQ(seen.frequency_cap, cap_mask & LSPCI_CAPABILITY_CODES);
            const std::string failure = e["failure"] ? e["failure"].as<std::string>() : "none";
            EXPECT_EQ(seen.token.at("LkFail"), failure == "none" ? "-" : "+");
            EXPECT_EQ(std::stoul(seen.token.at("CRCErr"), nullptr, 16),
                      e["crc_errors"] ? e["crc_errors"].as<unsigned>() : 0u);
            compared += 6;
        }
        ++socket;
    }
    EXPECT_EQ(socket, 2u);
    // Node 0: the chain on link 0, the coherent link 1, link 2 unconnected;
    // node 1: links 0 and 2 unconnected, the coherent link 1.
    EXPECT_EQ(compared, 3u * 6 + 3u * 1);
}

}  // namespace
