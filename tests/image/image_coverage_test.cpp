// Object coverage: which instructions of each firmware object the image
// tests' corpus executes, measured on the object itself in the image engine's
// coverage mode. Every instruction runs, or its range is explained below; the
// report (<object>-coverage.txt beside it) gives each function's share and
// every range never executed with its source line, read from the debug twin
// after its loaded sections are checked to be the object's. The figure goes
// into footprint.txt.
#include "run/image_coverage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>

#include "image_support.h"

namespace {

namespace fs = std::filesystem;
using namespace test;

// Why a range never runs. Each range never executed must match one (the
// function's name contains `function`, its source line's text contains
// `code`), and each must match a range.
enum class Kind {
    defensive,  // a guard against a state the module's own order never makes
    dead,       // code nothing in the object calls: removable
    corpus,     // reachable; no machine of the corpus gets there
};
// Both texts are matched as plain substrings, so they can be short but must stay distinctive.
struct Explanation {
    const char *function;
    const char *code;
    Kind kind;
    const char *why;
};
// The first entry that fits a range takes it, so an entry shadowed by an earlier one counts as
// unmatched. Entries for one function are told apart by their code text, as the two for
// split_traffic are. The whole table is applied to each object separately: an entry has to match a
// range in both.
const Explanation EXPLAINED[] = {
    {"access_config", "return NOT_REACHED;", Kind::defensive,
     "an address with reserved bits set: the module forms every address from a node, a "
     "function and a register below 0x1000"},
    {"find_next_capability", "next == offset || next < 0x40", Kind::corpus,
     "one of the end-of-list tests of a malformed capability list (a pointer that is unaligned, "
     "points back at itself or below 0x40)"},
    {"highest_set_bit", "bit-- > 0", Kind::defensive,
     "no bit set: only split_traffic's guards below ask with 0"},
    {"split_traffic", "split->request = request_link(entry);", Kind::defensive,
     "a route entry that names no link to the other node: the coherent phase wrote it over one"},
    {"split_traffic", "return false;", Kind::defensive,
     "no second link for the responses: the distribution is only asked for two nodes joined by "
     "two links"},
    {"optimize_buffers_10h", "LINK_GANGED_TOKENS", Kind::corpus,
     "a family 10h link that runs ganged without the module merging its sublinks"},
    {"discover_nodes", "EVT_COHERENT_PORTS_FULL", Kind::defensive,
     "a full port list in discovery: each coherent link is recorded once, at most 8 nodes of 8 "
     "links make 32 pairs, and the list holds 64"},
    {"find_link_to_node", "return LINK_NONE;", Kind::defensive,
     "two template neighbours without a recorded link: the match only accepts a template whose "
     "edges are discovered links"},
    {"link_toward_template_node", "return LINK_NONE;", Kind::defensive,
     "a template node beyond the nodes in play: a matched template has the fabric's node count"},
    {"match_topology", "is_routable_link(link) ? link : LINK_SELF", Kind::defensive,
     "a route hop without a recorded link, as above"},
    {"enumerate_chain", "state->ops->max_links);", Kind::corpus,
     "a port list filled by chains: more than 64 links and chain devices in all"},
    {"regang_sublinks", "pair[0].cap_addr = other[0].cap_addr;", Kind::defensive,
     "sublink 1 of a link recorded before its sublink 0: discovery explores each node's links "
     "from 0 to 7"},
};

const char *kind_name(Kind k) {
    return k == Kind::defensive ? "defensive" : k == Kind::dead ? "dead" : "not in the corpus";
}

// The two objects of the firmware build, beside the tested one.
const char *const OBJECTS[] = {"htfabric.o", "htfabric-family-from-device-id.o"};

// The twin lies beside the object: htfabric.o gives htfabric-debug.o.
fs::path debug_twin(const fs::path &image) {
    return image.parent_path() / (image.stem().string() + "-debug.o");
}

// Drops the part up to the first space, which differs between an object and its twin. A name
// without a space comes back whole, since npos + 1 wraps to 0.
std::string section_of(const std::string &name) { return name.substr(name.find(' ') + 1); }

// "src/coherent/discovery.cpp:120" of each range's first instruction, from the
// debug twin's line table (addr2line, binutils), its innermost inlined place.
std::vector<std::string> source_lines(const fs::path &twin,
                                      const std::vector<sim::UnexecutedRange> &ranges) {
    // A range that gets no answer keeps this text. It has no colon, so code_at() turns it into an
    // empty string, which matches no explanation and makes the range fail.
    std::vector<std::string> lines(ranges.size(), "(no line)");
    // Offsets start again in each section of a relocatable object, so one addr2line run can serve
    // one section only. The indices lead each answer back to its range.
    std::map<std::string, std::vector<size_t>> by_section;
    for (size_t i = 0; i < ranges.size(); ++i) {
        by_section[section_of(ranges[i].section)].push_back(i);
    }
    // The process ID keeps test processes running at the same time from sharing these files.
    const std::string stem = "htfabric_coverage_" + std::to_string(::getpid());
    const fs::path in = fs::path(testing::TempDir()) / (stem + ".in");
    const fs::path out = fs::path(testing::TempDir()) / (stem + ".out");
    for (const auto &[section, indices] : by_section) {
        {
            // The inner scope closes the stream, so the addresses are on disk before addr2line
            // reads them.
            std::ofstream addresses(in);
            for (size_t i : indices) {
                addresses << "0x" << std::hex << ranges[i].offset << "\n";
            }
        }
        // -a echoes each address before its answer, which is what separates the answers below; -i
        // lists the inlined places, innermost first.
        const std::string command = "addr2line -a -i -e '" + twin.string() + "' -j '" + section +
                                    "' <'" + in.string() + "' >'" + out.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream answers(out);
        size_t k = 0;
        bool first = false;
        for (std::string line; std::getline(answers, line);) {
            // An echoed address opens the answer of the next range. Only the line right after it
            // is kept; the further lines name the callers it was inlined into.
            if (line.rfind("0x", 0) == 0) {
                first = true;
                ++k;
            } else if (first && k > 0 && k <= indices.size()) {
                const size_t src = line.find("/src/");
                lines[indices[k - 1]] = src == std::string::npos ? line : line.substr(src + 1);
                first = false;
            }
        }
    }
    fs::remove(in);
    fs::remove(out);
    return lines;
}

// The text of a source line "src/x.cpp:12" (a discriminator after it dropped).
std::string code_at(const std::string &where) {
    // The last colon is the one before the line number. strtol stops at the space before a
    // discriminator, which is how that gets dropped.
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) {
        return "";
    }
    const fs::path file = fs::path(HTFABRIC_SOURCES) / where.substr(0, colon);
    const long number = std::strtol(where.c_str() + colon + 1, nullptr, 10);
    std::ifstream in(file);
    std::string line;
    // The work is in the condition: after n reads, line holds source line n. For number 0 or a
    // file that cannot be opened it stays empty.
    for (long n = 0; n < number && std::getline(in, line); ++n) {
    }
    const size_t start = line.find_first_not_of(' ');
    return start == std::string::npos ? "" : line.substr(start);
}

// Nothing to execute counts as fully covered, which also avoids dividing by zero. 1 of 3 gives
// 33.3%.
std::string percent(uint32_t part, uint32_t whole) {
    std::ostringstream t;
    t << std::fixed << std::setprecision(1) << (whole ? 100.0 * part / whole : 100.0) << "%";
    return t.str();
}

// Measures one object from start to end: checks the twin, runs the corpus, looks up the lines of
// the ranges left over, matches them with EXPLAINED, then writes the report and the footprint. A
// failed ASSERT leaves this function only, before either file is written, and the other object is
// still measured. EXPECT failures let it finish, so the report shows what went wrong.
void measure(const fs::path &image, const Corpus &corpus) {
    // The engines and the coverage work on this one loaded object, so the addresses they use
    // agree.
    const auto loaded =
        std::make_shared<const sim::ImageObject>(sim::ImageObject::load({image.string()}));
    const sim::ImageObject &object = *loaded;
    // The twin's loaded sections are the object's, so that its lines are the object's.
    const fs::path twin_path = debug_twin(image);
    const sim::ImageObject twin = sim::ImageObject::load({twin_path.string()});
    // An ASSERT because the loop below indexes both lists with the same i.
    ASSERT_EQ(twin.sections().size(), object.sections().size());
    for (size_t i = 0; i < object.sections().size(); ++i) {
        const sim::ImageSection &a = object.sections()[i], &b = twin.sections()[i];
        EXPECT_EQ(section_of(a.name), section_of(b.name));
        EXPECT_EQ(a.address, b.address) << a.name;
        EXPECT_TRUE(a.bytes == b.bytes) << a.name << " differs in " << twin_path;
    }

    // One record collects the instructions executed by all the machines together.
    sim::ImageCoverage coverage(object);
    for_each_machine(
        corpus.size(),
        [&](size_t i, sim::ImageEngine &engine) {
            // An exception becomes a failure naming its machine, so that the remaining machines
            // still run and add their coverage.
            try {
                corpus.run(i, engine);
            } catch (const std::exception &e) {
                ADD_FAILURE() << corpus.name(i) << ": " << e.what();
            }
        },
        sim::ImageMode::exact, &coverage, loaded);
    const sim::CoverageSummary summary = sim::summarize(object, coverage);
    // Guards against an object or summary that is nearly empty, whose percentage would mean
    // nothing.
    ASSERT_GT(summary.instructions, 1000u);
    EXPECT_EQ(summary.bytes_outside_functions, 0u);

    const std::vector<std::string> lines = source_lines(twin_path, summary.unexecuted);
    // Fresh for each object, so a match in one does not excuse an entry in the other.
    std::vector<bool> used(std::size(EXPLAINED), false);
    std::ostringstream report, ranges;
    uint32_t explained_instructions = 0;
    std::map<Kind, size_t> kinds;
    for (size_t i = 0; i < summary.unexecuted.size(); ++i) {
        const sim::UnexecutedRange &r = summary.unexecuted[i];
        const std::string code = code_at(lines[i]);
        const Explanation *why = nullptr;
        // Stops at the first match, and only that entry is marked as used.
        for (size_t k = 0; k < std::size(EXPLAINED) && !why; ++k) {
            if (r.function.find(EXPLAINED[k].function) != std::string::npos &&
                code.find(EXPLAINED[k].code) != std::string::npos) {
                why = &EXPLAINED[k];
                used[k] = true;
            }
        }
        const std::string where = object.describe(r.address);
        // Collected apart from the report, because the per-function table has to come before the
        // ranges.
        ranges << "  " << where << ", " << r.instructions << " instruction"
               << (r.instructions == 1 ? "" : "s") << ", " << r.size << " bytes\n"
               << "      " << lines[i] << ": " << code << "\n"
               << "      "
               << (why ? std::string(kind_name(why->kind)) + ": " + why->why : "NOT EXPLAINED")
               << "\n";
        if (why) {
            explained_instructions += r.instructions;
            ++kinds[why->kind];
        } else {
            // Does not end the loop: every unexplained range is reported in one run and also
            // written to the report as NOT EXPLAINED.
            ADD_FAILURE() << "never executed and not explained: " << where << " (" << r.instructions
                          << " instructions), " << lines[i] << ": " << code;
        }
    }
    // Keeps the table from going stale: once a test reaches the code or the code is removed, its
    // entry has to go too.
    for (size_t k = 0; k < std::size(EXPLAINED); ++k) {
        if (!used[k]) {
            ADD_FAILURE() << "an explanation no range matches (the code is gone or now runs): "
                          << EXPLAINED[k].function << ", " << EXPLAINED[k].code;
        }
    }

    const std::string figure = std::to_string(summary.executed) + " of " +
                               std::to_string(summary.instructions) + " instructions (" +
                               percent(summary.executed, summary.instructions) + ")";
    const fs::path report_path = image.parent_path() / (image.stem().string() + "-coverage.txt");
    report << "object coverage of " << image.string() << ": " << figure << " executed\n"
           << "  by the image engine over " << corpus.size() << " test machines (" << corpus.text()
           << ")\n"
           << "  source lines from " << twin_path.string()
           << " (its loaded sections checked identical)\n\n"
           << "per function (executed of its instructions):\n";
    // setw holds for the next field only, but left and right persist, so right is restored for the
    // next row's numbers.
    for (const sim::FunctionCoverage &f : summary.functions) {
        report << "  " << std::setw(6) << percent(f.executed, f.instructions) << " " << std::setw(4)
               << f.executed << "/" << std::left << std::setw(4) << f.instructions << std::right
               << " " << f.name << "\n";
    }
    report << "\nnever executed (" << summary.unexecuted.size() << " ranges, "
           << summary.instructions - summary.executed << " instructions):\n"
           << (summary.unexecuted.empty() ? "  none\n" : ranges.str());
    // The temporary stream is closed at the end of the statement, so the report is complete before
    // the footprint names it.
    std::ofstream(report_path) << report.str();

    // The footprint already holds the object's other figures; only the coverage lines are
    // replaced.
    Footprint footprint = read_footprint(image.filename().string());
    std::istringstream in(footprint.block);
    std::string block;
    for (std::string line; std::getline(in, line);) {
        // Drops the two lines an earlier run inserted, so that repeated runs do not pile them up.
        // These prefixes must stay equal to the beginnings of the lines inserted below.
        if (line.rfind("  object coverage", 0) != 0 && line.rfind("      by the corpus", 0) != 0) {
            block += line + "\n";
        }
    }
    // The figure goes at the end of the paragraph that holds the stack line: the search finds the
    // first blank line after it, or the first in the block when there is no stack line.
    const size_t stack = block.find("\n  stack ");
    const size_t at = block.find("\n\n", stack == std::string::npos ? 0 : stack);
    // at is the newline ending the paragraph's last line, so at + 1 lies just before the blank
    // line. Without a blank line the text is appended, and starts on its own line because each
    // line above was given a newline. The verdict compares instruction counts: with 40 never
    // executed, the explained ranges must add up to 40. A kind with no range is created by the
    // lookup and prints as 0.
    block.insert(at == std::string::npos ? block.size() : at + 1,
                 "  object coverage       " + figure + " executed; " +
                     std::to_string(summary.unexecuted.size()) + " ranges never executed (" +
                     std::to_string(kinds[Kind::defensive]) + " defensive, " +
                     std::to_string(kinds[Kind::dead]) + " dead, " +
                     std::to_string(kinds[Kind::corpus]) + " not in the corpus), " +
                     (explained_instructions == summary.instructions - summary.executed
                          ? "each explained"
                          : "NOT all explained") +
                     "\n      by the corpus of the image tests (" + corpus.text() +
                     "): " + report_path.filename().string() + "\n");
    footprint.block = block;
    write_footprint(footprint);
}

// Both objects of the firmware build, each with its own report and figure.
TEST(ImageCoverage, EveryInstructionRunsOrItsRangeIsExplained) {
    // Built once and used for both objects, so their figures rest on the same machines.
    const Corpus corpus;
    for (const char *name : OBJECTS) {
        // Names the object in each failure, as the messages of both can otherwise read the same.
        SCOPED_TRACE(name);
        measure(fs::path(HTFABRIC_IMAGE).parent_path() / name, corpus);
    }
}

}  // namespace
