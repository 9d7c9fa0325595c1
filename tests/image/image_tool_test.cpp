// htfabric-sim run --engine image: the same report and trace as the host
// engine on every example, beyond the line that names the engine; an object
// it cannot run refused with one message and exit 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "image_support.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::run_tool;
using test::ToolResult;

fs::path temp(const std::string &name) { return test::temp_path("image_" + name); }

const std::string IMAGE = std::string("--engine image --image '") + HTFABRIC_IMAGE + "'";

// The report without its engine line and the object's settings after it.
std::string without_engine(const std::string &report) {
    // The match takes in the newline on either side, and the replacement puts one back:
    // "a\nengine: host\nb" becomes "a\nb". The object line is optional, so one pattern serves the
    // reports of both engines.
    return std::regex_replace(report, std::regex("\nengine: [^\n]*\n(object: [^\n]*\n)?"), "\n");
}

TEST(ImageTool, EveryExampleReportsAsOnTheHostEngineNamingTheImage) {
    // Both figures must start with a digit from 1 to 9, so an image run that executed nothing or
    // used no stack does not pass.
    const std::regex engine_line(std::string("\nengine: image ") + HTFABRIC_IMAGE +
                                 R"( \(SHA-256 [0-9a-f]{64}\), [1-9][0-9]* instructions, )"
                                 R"(deepest stack [1-9][0-9]* bytes\n)");
    size_t examples = 0;
    // There is no filter by extension: everything in this folder is given to the tool and has to
    // run with exit 0 on both engines.
    for (const auto &entry : fs::directory_iterator(HTFABRIC_EXAMPLES)) {
        const std::string file = "'" + entry.path().string() + "'";
        SCOPED_TRACE(file);
        const ToolResult host = run_tool("run " + file);
        const ToolResult image = run_tool("run " + file + " " + IMAGE);
        ASSERT_EQ(host.status, 0) << host.err;
        ASSERT_EQ(image.status, 0) << image.err;
        EXPECT_NE(host.out.find("\nengine: host (the module built into the simulator)\n"),
                  std::string::npos);
        EXPECT_TRUE(std::regex_search(image.out, engine_line)) << image.out.substr(0, 400);
        // With the engine lines gone, the two reports must agree to the last character.
        EXPECT_EQ(without_engine(host.out), without_engine(image.out));
        ++examples;
    }
    // Without a lower bound the test would also pass on an empty folder, where the loop compares
    // nothing.
    EXPECT_GE(examples, 8u);
}

TEST(ImageTool, JsonNamesTheEngineAndTheTraceIsTheHostEnginesOwn) {
    const std::string file = std::string("'") + HTFABRIC_EXAMPLES + "/quad-full-10h.yaml'";
    // Each engine writes its own trace file, so that the two can be compared after both runs.
    const fs::path host_trace = temp("host.jsonl"), image_trace = temp("image.jsonl");
    const ToolResult host =
        run_tool("run " + file + " --format json --trace '" + host_trace.string() + "'");
    const ToolResult image =
        run_tool("run " + file + " --format json --trace '" + image_trace.string() + "' " + IMAGE);
    ASSERT_EQ(host.status, 0) << host.err;
    ASSERT_EQ(image.status, 0) << image.err;
    // The closing brace right after the name shows that the host engine has no further fields,
    // such as an object or a stack depth.
    EXPECT_NE(host.out.find(R"("engine": {)"
                            "\n"
                            R"(    "name": "host")"
                            "\n  }"),
              std::string::npos)
        << host.out.substr(0, 300);
    // The fields must come in this order, but the white space between them is free, unlike in the
    // exact text expected from the host.
    EXPECT_TRUE(std::regex_search(
        image.out, std::regex(R"("engine": \{\s*"name": "image",\s*"object": ")" +
                              std::string(HTFABRIC_IMAGE) +
                              R"(",\s*"sha256": "[0-9a-f]{64}",\s*"instructions": [1-9][0-9]*,)"
                              R"(\s*"stack_depth": [1-9][0-9]*\s*\})")))
        << image.out.substr(0, 400);
    const std::string traced = read_file(host_trace);
    // Two empty traces would be equal as well; the size shows that there is something to compare.
    EXPECT_GT(traced.size(), 1000u);
    EXPECT_EQ(traced, read_file(image_trace));
    fs::remove(host_trace);
    fs::remove(image_trace);
}

TEST(ImageTool, RefusesAnObjectItCannotRunWithOneMessageAndExit2) {
    // The first case names an object that must not exist and a report that must not come into
    // being.
    const fs::path missing = temp("missing.o");
    const fs::path report = temp("report.txt");
    struct Case {
        std::string args;
        std::string message;
    };
    // The cases cover a missing file, a file of another format, an option without the one it
    // needs, a directory and a device. The device never ends when read, so it has to be refused by
    // its kind and not by its content.
    const Case cases[] = {
        {"run --engine image --image '" + missing.string() + "' --output '" + report.string() + "'",
         "htfabric-sim: " + missing.string() +
             ": cannot read the firmware object: No such file or directory\n"},
        {std::string("run --engine image --image '") + HTFABRIC_EXAMPLES + "/quad-full-10h.yaml'",
         std::string("htfabric-sim: ") + HTFABRIC_EXAMPLES +
             "/quad-full-10h.yaml: not an ELF object\n"},
        {std::string("run --image '") + HTFABRIC_IMAGE + "'",
         "htfabric-sim: --image needs --engine image\nTry 'htfabric-sim run --help'.\n"},
        {std::string("run --engine image --image '") + HTFABRIC_EXAMPLES + "'",
         std::string("htfabric-sim: ") + HTFABRIC_EXAMPLES +
             ": is a directory, not a firmware object\n"},
        {"run --engine image --image /dev/zero",
         "htfabric-sim: /dev/zero: not a regular file, so not a firmware object\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const ToolResult r = run_tool(c.args);
        // Exit 2 means that the run was refused before it began; a fault during a run gives exit
        // 1, as the last test expects.
        EXPECT_EQ(r.status, 2);
        // The whole error text is compared, so a second message or a stray warning fails the case
        // too.
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(report));
    }
}

// A fresh clone has no firmware object yet: the tool, run from a build
// directory whose objects are not built (a copy of it beside a CMakeCache.txt
// in an empty folder), names the two places it looked, both beside itself (no
// path of the build machine), and says how to make the object.
TEST(ImageTool, WithoutTheDefaultObjectSaysToRunMakeFirmware) {
    test::TempFolder folder;
    const fs::path build = fs::path(folder.path) / "build";
    fs::create_directories(build);
    // The tool looks for its objects relative to where it lies, so a copy in the temporary folder
    // does not find those of the real build.
    fs::copy_file(HTFABRIC_TOOL, build / "htfabric-sim");
    std::ofstream(build / "CMakeCache.txt") << "";
    const fs::path err = build / "err";
    // The shell discards the output and keeps the error text in a file, which the last check reads
    // back.
    const int raw = std::system(("'" + (build / "htfabric-sim").string() +
                                 "' run --engine image >/dev/null 2>'" + err.string() + "'")
                                    .c_str());
    // std::system returns a wait status, not the exit code: exit 2 arrives as 512 on Linux, so it
    // has to be taken apart with these macros.
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2);
    const std::string object = fs::path(HTFABRIC_IMAGE).filename().string();
    // The first place is fixed: lib/htfabric beside the build folder, as in an installed tree. The
    // second may be any path below the temporary folder. As regex_match has to cover the whole
    // text, a path from outside or an extra line fails.
    const std::regex expected(
        "htfabric-sim: --engine image: no firmware object yet at '" + folder.path +
        "/lib/htfabric/" + object + "', '" + folder.path +
        "/[^']+': run 'make firmware' to build it \\(or install libhtfabric-dev\\), or name "
        "one with --image OBJECT\n");
    EXPECT_TRUE(std::regex_match(read_file(err.string()), expected)) << read_file(err.string());
}

// An object that faults stops the run with exit 1 and no report: every file
// named by --output or --trace is as it was, a device stays a device, a name
// that was not there stays absent, and no temporary file is left.
TEST(ImageTool, AFaultLeavesEveryOutputAsItWas) {
    test::Scratch scratch;
    // ud2 is the x86 instruction that always raises an invalid opcode fault, so the run stops as
    // soon as fabric_init reaches it. An empty string from compile means success; without the
    // object the cases below would fail for another reason.
    ASSERT_EQ(scratch.compile("faulting",
                              "#include \"htfabric/htfabric.h\"\n"
                              "void HT_CDECL fabric_init(const HostParams *p) {"
                              " (void)p; __asm__ volatile(\"ud2\"); }\n"),
              "");
    const std::string faulting = "--engine image --image '" + scratch.object("faulting") + "'";
    test::TempFolder folder;
    const std::string old_text = "kept from an earlier run\n";
    const std::string report = folder.file("report.txt");
    const std::string trace = folder.file("trace.jsonl");
    const std::string absent = folder.file("absent.txt");
    const std::string device = folder.file("null");
    // Empty when the device was made, otherwise the reason why not. Making one usually needs root,
    // so the device cases are added only on success.
    const std::string device_problem = test::make_null_device(device);
    // The cases vary the format and which of the two outputs is an existing file and which a new
    // name, as each output could be opened or replaced on its own.
    std::vector<std::string> cases = {
        "--output '" + report + "' --trace '" + trace + "'",
        "--format json --output '" + absent + "' --trace '" + trace + "'",
        "--format lspci --trace '" + absent + "' --output '" + report + "'",
    };
    if (device_problem.empty()) {
        cases.push_back("--output '" + device + "' --trace '" + trace + "'");
        cases.push_back("--trace '" + device + "' --output '" + report + "'");
    }
    for (const std::string &outputs : cases) {
        SCOPED_TRACE(outputs);
        // Both files are written anew for each case, so damage done in one case cannot show up as
        // a failure of the next.
        std::ofstream(report) << old_text;
        std::ofstream(trace) << old_text;
        // Listed after the files are written and before the run; the comparison below then catches
        // a temporary file left behind as well as a file that was removed.
        const auto before = folder.names();
        const ToolResult r = run_tool("run " + faulting + " " + outputs);
        EXPECT_EQ(r.status, 1);
        // The message has to name the instruction that faulted, which shows that the run failed at
        // the ud2 and not earlier, while the object was loaded.
        EXPECT_NE(r.err.find("ud2"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(report), old_text);
        EXPECT_EQ(read_file(trace), old_text);
        EXPECT_EQ(folder.names(), before) << "a file made or removed";
        EXPECT_FALSE(fs::exists(absent));
        if (device_problem.empty()) {
            // A tool that replaces its output by renaming a finished file over it would turn the
            // device into a regular file.
            EXPECT_TRUE(test::is_char_device(device));
        }
    }
    // The skip comes last, so the cases with regular files have been checked by then, and a
    // failure among them still counts.
    if (!device_problem.empty()) {
        GTEST_SKIP() << "no character device of the test's own (mknod: " << device_problem
                     << "): the device cases need root";
    }
}

}  // namespace
