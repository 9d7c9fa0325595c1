// Runs htfabric-sim (HTFABRIC_TOOL) as a user would, capturing its exit
// status and output: for the tests of the tool on either engine.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace test {

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file of this test process's own in the test's temporary folder.
inline std::string temp_path(const std::string &name) {
    return testing::TempDir() + "htfabric_tool_" + std::to_string(::getpid()) + "_" + name;
}

// Runs the tool with standard input from `input`; standard output goes to
// `output` when one is given, else it is captured.
inline ToolResult run_tool(const std::string &args, const std::string &input = "/dev/null",
                           const std::string &output = "") {
    const std::string out = output.empty() ? temp_path("stdout") : output;
    const std::string err = temp_path("stderr");
    const std::string command = std::string("'") + HTFABRIC_TOOL + "' " + args + " >'" + out +
                                "' 2>'" + err + "' <'" + input + "'";
    const int raw = std::system(command.c_str());
    ToolResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = read_file(err);
    if (!output.empty()) {
        std::remove(err.c_str());
        return r;
    }
    r.out = read_file(out);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

}  // namespace test
