// Machine descriptions: a YAML file describes a board (sockets, coherent
// links, I/O chains with their devices) and the host configuration of a run.
// The format is documented in docs/machine-format.md.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/host.h"
#include "model/desc.h"

namespace sim {

struct Scenario {
    std::string source;  // the file name, or the name given with the text
    MachineDesc machine;
    HostConfig host;
};

// A description that cannot be used. what() is the one message to show:
// "FILE:LINE: KEY: PROBLEM", KEY being the path of the offending entry
// (for example "sockets[1].family").
class DescriptionError : public std::runtime_error {
  public:
    DescriptionError(std::string file, int line, std::string key, std::string problem);

    const std::string &file() const { return file_; }
    int line() const { return line_; }
    const std::string &key() const { return key_; }
    const std::string &problem() const { return problem_; }

  private:
    std::string file_;
    int line_;
    std::string key_;
    std::string problem_;
};

// A description larger than this is refused before it is parsed.
inline constexpr size_t MAX_DESCRIPTION_BYTES = 1024 * 1024;
// The name a description read from standard input goes by in messages.
// Whether `a` is `b` with at most two letters changed, added or dropped.
inline bool close_spelling(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()] <= 2;
}

inline constexpr const char *STDIN_NAME = "(standard input)";

// What the tool reads: the limit and what the file is called in a refusal.
struct InputKind {
    size_t limit;
    const char *what;  // "a machine description"
};
extern const InputKind DESCRIPTION_INPUT;

// Reads the whole file at `path` ("-": standard input). A file that cannot be
// read, a directory, or more than kind.limit bytes (refused as soon as they
// are passed) is a DescriptionError with key "(file)" and the reason.
std::string read_input_file(const std::string &path, const InputKind &kind);

// Loads the description in the file at `path`; "-" reads standard input.
Scenario load_scenario_file(const std::string &path);
Scenario load_scenario_text(const std::string &text, const std::string &name);

// The description of the built-in example: two family 10h sockets joined by
// link 0 of socket 0 and link 1 of socket 1, and a southbridge chain of two
// devices on link 2 of socket 0.
const std::string &builtin_example_text();
Scenario builtin_example();

}  // namespace sim
