// Runs htfabric-sim (HTFABRIC_TOOL) as a user would, capturing its exit
// status and output: for the tests of the tool on either engine.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// A private folder for the files a test's runs write beside, removed with
// what it holds.
struct TempFolder {
    TempFolder() {
        std::string name = temp_path("folder_XXXXXX");
        path = ::mkdtemp(name.data()) ? name : "";
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    std::string file(const std::string &name) const { return path + "/" + name; }
    // The names in the folder, sorted: a run's leftover temporary file shows.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &entry : std::filesystem::directory_iterator(path)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string path;
};

// A character device of the test's own at `path`, with the null device's
// numbers: "" when made, else why not (mknod needs root).
inline std::string make_null_device(const std::string &path) {
    return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0 ? "" : std::strerror(errno);
}

inline bool is_char_device(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

}  // namespace test
