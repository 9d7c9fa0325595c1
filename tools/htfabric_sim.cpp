// htfabric-sim: runs the fabric module on a simulated machine described in
// YAML and reports what it did.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/dump_import.h"
#include "board/hook_codegen.h"
#include "board/host.h"
#include "htfabric/version.h"
#include "model/machine.h"
#include "report/board_diff.h"
#include "report/lspci.h"
#include "report/report.h"
#include "run/phases.h"
#include "run/run.h"

namespace {

constexpr int EXIT_RUN = 0;
constexpr int EXIT_INTERNAL = 1;
constexpr int EXIT_DIFFER = 1;  // diff: module and board differ
constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_NOTHING_COMPARED = 3;  // diff: nothing compared (the module stopped, ...)

// ---- Help ----

// One option of a command, as its help shows it.
struct OptionHelp {
    const char *flag;  // "--format text"
    const char *text;
};

// One command: its usage after "htfabric-sim " (a line break in it goes on
// under the command's first argument), what it does, its options.
struct CommandHelp {
    const char *name;
    const char *usage;
    const char *text;
    std::vector<OptionHelp> options;
};

const std::vector<CommandHelp> &commands() {
    static const std::vector<CommandHelp> list = {
        {"run",
         "run [FILE|-] [--format text|json|dot|lspci] [--lspci-bytes 256|4096]\n"
         "[--trace TRACE|-] [--output OUT|-]\n"
         "[--engine host|image] [--image OBJECT]",
         "Build the machine that FILE describes (YAML, see docs/machine-format.md), run "
         "fabric_init on it once with the host configuration of the file, and print a report. "
         "Without FILE, runs the built-in example: two family 10h sockets joined by link 0 of "
         "socket 0 and link 1 of socket 1, with a southbridge chain of two devices on link 2 of "
         "socket 0. FILE - reads the description from standard input. A description is at most "
         "1 MiB.",
         {{"--format text",
           "(default) A report for a person: the events with their names, classes and decoded "
           "data; the nodes and which socket each is; the matched template and permutation "
           "(derived from the final fabric); each node's routing entries decoded per target; the "
           "configuration maps; every chain with its devices, unit IDs and bus range; every link "
           "with its width in each direction and its frequency; the tuning registers; the access "
           "counts; the post-run check of the fabric; every register written."},
          {"--format json", "The same, machine-readable (docs/report-format.md)."},
          {"--format dot", "A Graphviz picture of the fabric, to render with dot -Tsvg."},
          {"--format lspci",
           "The machine after the run as 'lspci -xxxx' shows a real one: every northbridge "
           "function at its node's device and every chain device at its unit ID, 4096 bytes "
           "each (docs/board-guide.md)."},
          {"--lspci-bytes 256|4096",
           "With --format lspci: the bytes shown of each function; 256 as 'lspci -xxx' shows "
           "them, to set beside a 256-byte dump."},
          {"--trace TRACE",
           "Write every configuration access to TRACE, one JSON object a line, in order; "
           "--trace - writes them to standard output, and the report then needs --output OUT."},
          {"--output OUT",
           "Write the report to OUT (-: standard output, the default). Neither TRACE nor OUT "
           "may be the description file itself, nor may the two be one file. A file is written "
           "beside its name and takes its place only when the run succeeded: a failed run leaves "
           "it as it was. A device or a FIFO is written directly and never removed."},
          {"--engine host", "(default) Run the module as built into this tool."},
          {"--engine image",
           "Run the firmware object itself (i386, as 'make firmware' builds it) in an x86 "
           "emulator, on the same simulated machine and host rules; the report is the same and "
           "names the object, its SHA-256, the instructions executed and the deepest stack the "
           "run used."},
          {"--image OBJECT",
           "The object for --engine image. By default the installed object of the family "
           "setting this tool was built with (htfabric.o, or htfabric-family-from-device-id.o), "
           "in lib/htfabric beside the directory of this program: a tool in /usr/bin runs "
           "/usr/lib/htfabric/htfabric.o. A tool run from its build directory runs the object "
           "that build made ('make firmware')."}}},
        {"check",
         "check FILE|-",
         "Load FILE and report whether it is a valid description; nothing runs.",
         {}},
        {"example",
         "example",
         "Print the built-in example description, a starting point for your own.",
         {}},
        {"import",
         "import DUMP|-",
         "Read DUMP, the text of 'lspci -xxx' or 'lspci -xxxx' of a real board (at most 16 MiB), "
         "and print a machine description of the board on standard output; what the dump cannot "
         "tell is marked assumed in comments, and what the module cannot work with is a warning "
         "on standard error.",
         {}},
        {"diff",
         "diff DUMP|- [--board BOARD] [--format text|json]",
         "Import DUMP (or take BOARD, a description whose sockets are the dump's nodes in "
         "order), run the module on it, and compare the module's final value of every register "
         "it writes with the dump's, field by field, after renumbering the nodes where the "
         "board's firmware numbered them otherwise. Each difference says why where the run tells "
         "it: the phase that set the field and the module's rule for it, or that the module only "
         "wrote it back as read. Registers the dump lacks are listed as not compared.",
         {{"--board BOARD", "The description to run instead of the imported one."},
          {"--format text", "(default) The comparison for a person."},
          {"--format json", "The same, machine-readable (docs/report-format.md)."}}},
        {"gen-hooks",
         "gen-hooks FILE|-",
         "Print C for the platform firmware: the HostParams initialiser and one function per "
         "hook that FILE's host block names, implementing its rules (docs/board-guide.md).",
         {}},
    };
    return list;
}

const CommandHelp *find_command(const std::string &name) {
    for (const CommandHelp &c : commands()) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

// The options every command takes.
const std::vector<OptionHelp> COMMON_OPTIONS = {
    {"-h, --help", "Show the help: of the command it follows, or all of it."},
    {"--version", "Show the version."}};

// One exit status, for the commands it applies to (none listed: every one).
struct ExitHelp {
    int status;
    std::vector<std::string> commands;
    const char *text;
};

const std::vector<ExitHelp> EXIT_STATUSES = {
    {EXIT_RUN,
     {"run"},
     "the module ran (events are findings, not failures; the report shows them)"},
    {EXIT_RUN, {"check"}, "the description is valid"},
    {EXIT_RUN, {"example", "import", "gen-hooks"}, "the output was written"},
    {EXIT_RUN, {"diff"}, "module and board agree"},
    {EXIT_DIFFER, {"diff"}, "module and board differ"},
    {EXIT_INTERNAL,
     {},
     "the output could not be written (the message names the file and the reason), or an "
     "internal error of the simulator"},
    {EXIT_BAD_INPUT,
     {"run", "check", "gen-hooks"},
     "a bad description: one message on standard error, \"FILE:LINE: KEY: PROBLEM\" (\"FILE: "
     "PROBLEM\" for the file as a whole), and no "
     "report"},
    {EXIT_BAD_INPUT,
     {"import"},
     "a bad dump: one message on standard error, \"FILE:LINE: PROBLEM\", and no description"},
    {EXIT_BAD_INPUT,
     {"diff"},
     "a bad dump or description (among them a --board description whose sockets are not the "
     "dump's nodes): one message on standard error, and no comparison"},
    {EXIT_INTERNAL,
     {"run"},
     "--engine image: the image engine stopped the object (the message names the guest address "
     "and the instruction), and no report or trace file"},
    {EXIT_BAD_INPUT,
     {"run"},
     "--engine image: an object the engine refuses (missing, a directory, not an i386 "
     "relocatable, or needing a symbol the engine does not provide): one message on standard "
     "error, and no report"},
    {EXIT_BAD_INPUT, {}, "bad arguments: one message on standard error"},
    {EXIT_NOTHING_COMPARED,
     {"diff"},
     "nothing compared; the comparison says why: where the module stopped and what would let "
     "it go on, or that it wrote no register the dump holds"},
};

// `text` as lines of at most 80 columns, each but the first indented by
// `indent` columns; the first continues from `column`.
std::string wrap(const std::string &text, size_t indent, size_t column) {
    constexpr size_t WIDTH = 80;
    std::string out;
    std::istringstream words(text);
    std::string word;
    size_t at = column;
    bool first = true;
    while (words >> word) {
        if (!first && at + 1 + word.size() > WIDTH) {
            out += "\n" + std::string(indent, ' ');
            at = indent;
        } else if (!first) {
            out += ' ';
            ++at;
        }
        out += word;
        at += word.size();
        first = false;
    }
    return out;
}

// Whether no command but `command` takes the option `flag`.
bool only_of(const std::string &command, const std::string &flag) {
    for (const CommandHelp &c : commands()) {
        for (const OptionHelp &o : c.options) {
            if (c.name != command && flag == o.flag) {
                return false;
            }
        }
    }
    return true;
}

// "  --flag          text", the texts in one column. With `mark`, an option
// that no other command takes says so: "(run only)".
std::string option_lines(const std::vector<OptionHelp> &options, const std::string &mark = "") {
    constexpr size_t COLUMN = 18;
    std::string out;
    for (const OptionHelp &o : options) {
        std::string line = "  " + std::string(o.flag);
        // A flag too long for its column puts its text on the next line.
        line += line.size() < COLUMN ? std::string(COLUMN - line.size(), ' ')
                                     : "\n" + std::string(COLUMN, ' ');
        const std::string text =
            (!mark.empty() && only_of(mark, o.flag) ? "(" + mark + " only) " : "") + o.text;
        out += line + wrap(text, COLUMN, COLUMN) + "\n";
    }
    return out;
}

bool applies(const ExitHelp &e, const std::string &command) {
    return e.commands.empty() ||
           std::find(e.commands.begin(), e.commands.end(), command) != e.commands.end();
}

// The exit statuses of one command, or of every command ("") with the
// commands each applies to.
std::string exit_lines(const std::string &command) {
    std::string out = "Exit status:\n";
    for (int status = EXIT_RUN; status <= EXIT_NOTHING_COMPARED; ++status) {
        std::string text;
        for (const ExitHelp &e : EXIT_STATUSES) {
            if (e.status != status || (!command.empty() && !applies(e, command))) {
                continue;
            }
            text += text.empty() ? "" : "; ";
            if (command.empty()) {
                std::string who;
                for (const std::string &c : e.commands) {
                    who += (who.empty() ? "" : ", ") + c;
                }
                text += (who.empty() ? "any command" : who) + ": ";
            }
            text += e.text;
        }
        if (!text.empty()) {
            out += "  " + std::to_string(status) + "  " + wrap(text, 5, 5) + "\n";
        }
    }
    return out;
}

std::string phase_lines() {
    std::string text = "Phases of the module, in run order:\n";
    for (const sim::PhaseStatus &p : sim::PHASES) {
        text += "  " + std::string(p.name) + ": " + std::string(p.does) + "\n";
    }
    return text;
}

// `prefix` and the command's usage, its lines lined up after the command name.
std::string usage_line(const std::string &prefix, const CommandHelp &c) {
    std::string text = prefix;
    for (const char *at = c.usage; *at != '\0'; ++at) {
        text += *at == '\n' ? "\n" + std::string(prefix.size() + std::strlen(c.name) + 1, ' ')
                            : std::string(1, *at);
    }
    return text;
}

// The whole help: every command, its options, the exit statuses.
std::string help_text() {
    std::string text =
        "htfabric-sim: run the HyperTransport fabric module on a simulated machine.\n\nUsage:\n";
    for (const CommandHelp &c : commands()) {
        text += usage_line("  htfabric-sim ", c) + "\n";
    }
    text += "  htfabric-sim COMMAND --help     (or: htfabric-sim help COMMAND)\n";
    text += "  htfabric-sim --help | --version\n\nCommands:\n";
    for (const CommandHelp &c : commands()) {
        constexpr size_t COLUMN = 13;
        std::string line = "  " + std::string(c.name);
        line += std::string(line.size() < COLUMN ? COLUMN - line.size() : 1, ' ');
        text += line + wrap(c.text, COLUMN, line.size()) + "\n";
    }
    for (const CommandHelp &c : commands()) {
        if (!c.options.empty()) {
            text += "\nOptions of " + std::string(c.name) + ":\n" + option_lines(c.options, c.name);
        }
    }
    text += "\nOptions of every command:\n" + option_lines(COMMON_OPTIONS);
    return text + "\n" + exit_lines("") + "\n" + phase_lines();
}

// The help of one command.
std::string command_help(const CommandHelp &c) {
    std::string text = usage_line("Usage: htfabric-sim ", c) + "\n\n" + wrap(c.text, 0, 0) +
                       "\n\nOptions:\n" + option_lines(c.options) + option_lines(COMMON_OPTIONS) +
                       "\n" + exit_lines(c.name);
    if (std::string(c.name) == "run") {
        text += "\n" + phase_lines();
    }
    return text;
}

std::string version_text() { return std::string("htfabric-sim ") + HTFABRIC_VERSION + "\n"; }

// A refusal of the arguments; it points at the help of the command they name.
int bad_arguments(const std::string &message, const std::string &command = "") {
    std::cerr << "htfabric-sim: " << message << "\n"
              << "Try 'htfabric-sim " << (command.empty() ? "" : command + " ") << "--help'.\n";
    return EXIT_BAD_INPUT;
}

struct Options {
    std::string command;
    std::optional<std::string> file;
    std::string format = "text";
    std::optional<std::string> trace;
    std::optional<std::string> output;
    std::optional<std::string> board;
    std::optional<unsigned> lspci_bytes;  // --format lspci: 256 or 4096
    std::string engine = "host";
    std::optional<std::string> image;
};

// One of a few values: "'xml' is not one of text, json, dot, lspci" (CLI11
// puts the option's name before it).
CLI::Validator one_of(std::vector<std::string> values) {
    std::string list;
    for (const std::string &v : values) {
        list += (list.empty() ? "" : ", ") + v;
    }
    return CLI::Validator(
        [values, list](const std::string &value) {
            return std::find(values.begin(), values.end(), value) != values.end()
                       ? std::string()
                       : "'" + value + "' is not one of " + list;
        },
        "", "one of " + list);
}

// What CLI11 found in excess, said plainly: the first unknown option with
// the command's option it is closest to, or the first argument too many.
std::string extra_arguments(const std::vector<std::string> &args, const std::string &command) {
    std::vector<std::string> known = {"--help", "--version"};
    if (const CommandHelp *c = find_command(command)) {
        for (const OptionHelp &o : c->options) {
            const std::string flag = std::string(o.flag).substr(0, std::string(o.flag).find(' '));
            if (std::find(known.begin(), known.end(), flag) == known.end()) {
                known.push_back(flag);
            }
        }
    }
    size_t positionals = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.size() > 1 && arg[0] == '-') {
            const std::string name = arg.substr(0, arg.find('='));
            if (std::find(known.begin(), known.end(), name) != known.end()) {
                i += arg.find('=') == std::string::npos ? 1 : 0;  // its value
                continue;
            }
            std::string closest;
            for (const std::string &k : known) {
                if (closest.empty() && sim::close_spelling(name, k)) {
                    closest = k;
                }
            }
            std::vector<std::string> others;  // the commands that take it, when some do
            for (const CommandHelp &c : commands()) {
                for (const OptionHelp &o : c.options) {
                    if (name == std::string(o.flag).substr(0, std::string(o.flag).find(' ')) &&
                        std::find(others.begin(), others.end(), c.name) == others.end()) {
                        others.emplace_back(c.name);
                    }
                }
            }
            if (!others.empty()) {
                return command + " takes no option " + name + " (" + others[0] +
                       (others.size() > 1 ? " and " + others[1] + " take it)" : " takes it)");
            }
            return "unknown option '" + name + "'" +
                   (closest.empty() ? "" : " (did you mean " + closest + "?)");
        }
        const size_t takes = command == "example" ? 0 : 1;
        if (++positionals > takes) {
            return "unexpected argument '" + arg + "': " + command +
                   (takes == 0 ? " takes no file" : " takes one file");
        }
    }
    return "unexpected arguments";
}

// A value that must not be empty ("--trace=").
const CLI::Validator NON_EMPTY(
    [](const std::string &value) { return value.empty() ? std::string("needs a value") : ""; }, "",
    "non-empty");

// Parses the arguments; a message when they make no sense.
std::optional<std::string> parse(int argc, char **argv, Options &options) {
    CLI::App app("htfabric-sim");
    app.set_help_flag();  // the tool's own help, handled before parsing
    app.require_subcommand(1);
    auto optional_file = [&](CLI::App *command, const char *name) {
        command->add_option(name, options.file);
    };
    auto required_file = [&](CLI::App *command, const char *name) {
        command->add_option(name, options.file)->required();
    };

    CLI::App *run = app.add_subcommand("run");
    optional_file(run, "FILE");
    run->add_option("--format", options.format)->check(one_of({"text", "json", "dot", "lspci"}));
    run->add_option("--lspci-bytes", options.lspci_bytes)->check(one_of({"256", "4096"}));
    run->add_option("--trace", options.trace)->check(NON_EMPTY);
    run->add_option("--output", options.output)->check(NON_EMPTY);
    run->add_option("--engine", options.engine)->check(one_of({"host", "image"}));
    run->add_option("--image", options.image)->check(NON_EMPTY);

    required_file(app.add_subcommand("check"), "FILE");
    app.add_subcommand("example");
    required_file(app.add_subcommand("import"), "DUMP");

    CLI::App *diff = app.add_subcommand("diff");
    required_file(diff, "DUMP");
    diff->add_option("--board", options.board)->check(NON_EMPTY);
    diff->add_option("--format", options.format)->check(one_of({"text", "json"}));

    required_file(app.add_subcommand("gen-hooks"), "FILE");

    if (argc > 1 && argv[1][0] != '-') {
        const auto commands = app.get_subcommands([](CLI::App *) { return true; });
        if (std::none_of(commands.begin(), commands.end(),
                         [&](CLI::App *c) { return c->get_name() == argv[1]; })) {
            return "unknown command '" + std::string(argv[1]) + "'";
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError &) {
        return extra_arguments({argv + 1, argv + argc}, argv[1]);
    } catch (const CLI::ParseError &e) {
        return std::string(e.what());
    }
    options.command = app.get_subcommands().front()->get_name();
    if (options.lspci_bytes && options.format != "lspci") {
        return std::string("--lspci-bytes needs --format lspci");
    }
    if (options.command == "diff" && options.file == "-" && options.board == "-") {
        return std::string(
            "the dump and --board cannot both be standard input: give one of them a file");
    }
    return std::nullopt;
}

// A report the tool writes: to standard output ("-"), or to a file. Nothing
// the run did not create is ever removed or truncated:
// - a regular file, or a name not there yet, is written to a new temporary
//   file beside it (same directory, so that the rename cannot cross file
//   systems; a unique name, created exclusively), and commit() renames that
//   over the target once every write and the flush succeeded. Until then the
//   target is as it was; an Output destroyed without commit() removes only
//   its own temporary file. A symbolic link is followed: the file it names
//   is replaced, the link stays. A replaced file keeps its permissions; the
//   rename gives it a new inode, so other hard links keep the old text.
// - anything else (standard output, a device, a FIFO) is written directly,
//   opened without truncation, and never removed.
// The first failed write is kept with the system's reason, and close()
// reports it.
class Output {
  public:
    Output() = default;
    ~Output() {
        if (file_ != nullptr && file_ != stdout) {
            std::fclose(file_);
        }
        if (!temporary_.empty()) {
            ::unlink(temporary_.c_str());
        }
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Opens `path` for writing ("-": standard output); false with the reason
    // in error() when it cannot.
    bool open(const std::string &path) {
        if (path == "-") {
            use_stdout();
            return true;
        }
        name_ = "'" + path + "'";
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            if (S_ISDIR(info.st_mode)) {
                return fail(EISDIR);
            }
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            return fd >= 0 ? adopt(fd) : fail(errno);
        }
        // The file the name leads to (through a symbolic link, if it is one);
        // the name itself when there is none yet.
        std::error_code error;
        const std::filesystem::path target = std::filesystem::exists(path, error)
                                                 ? std::filesystem::canonical(path, error)
                                                 : std::filesystem::path(path);
        if (error) {
            return fail(error.value());
        }
        target_ = target.string();
        const std::filesystem::path directory = target.parent_path();
        std::string pattern = (directory.empty() ? std::string(".") : directory.string()) + "/." +
                              target.filename().string() + ".XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            return fail(errno);
        }
        temporary_ = pattern;
        // mkostemp makes the file 0600: give it the target's permissions, or
        // those a new file gets under the umask; and the target's owner where
        // that is allowed (as root), so that replacing a file keeps it theirs.
        const bool replaces = S_ISREG(info.st_mode);
        if (replaces && (info.st_uid != ::geteuid() || info.st_gid != ::getegid())) {
            [[maybe_unused]] const int kept = ::fchown(fd, info.st_uid, info.st_gid);
        }
        const mode_t mode = replaces ? info.st_mode & 07777 : new_file_mode();
        if (::fchmod(fd, mode) != 0) {
            const int reason = errno;
            ::close(fd);
            return fail(reason);
        }
        return adopt(fd);
    }
    void use_stdout() {
        name_ = "standard output";
        file_ = stdout;
    }

    void write(const std::string &text) {
        if (error_.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
            error_ = std::strerror(errno);
        }
    }

    // Flushes and closes; false when any write failed. A file stays in its
    // temporary place until commit().
    bool close() {
        if (file_ == nullptr) {
            return error_.empty();
        }
        if (error_.empty() && std::fflush(file_) != 0) {
            error_ = std::strerror(errno);
        }
        if (file_ != stdout) {
            if (std::fclose(file_) != 0 && error_.empty()) {
                error_ = std::strerror(errno);
            }
        }
        file_ = nullptr;
        return error_.empty();
    }

    // Puts the written file in the target's place; false with the reason
    // when it cannot (the target is then as it was).
    bool commit() {
        if (temporary_.empty()) {
            return error_.empty();
        }
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            return fail(errno);
        }
        temporary_.clear();
        return true;
    }

    const std::string &name() const { return name_; }
    const std::string &error() const { return error_; }

  private:
    bool fail(int reason) {
        error_ = std::strerror(reason);
        return false;
    }
    bool adopt(int fd) {
        file_ = ::fdopen(fd, "w");
        if (file_ == nullptr) {
            const int reason = errno;
            ::close(fd);
            return fail(reason);
        }
        return true;
    }
    static mode_t new_file_mode() {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return 0666 & ~mask;
    }

    std::FILE *file_ = nullptr;
    std::string name_;
    std::string error_;
    std::string target_;     // the regular file commit() replaces
    std::string temporary_;  // the file written until then, removed unless committed
};

int write_failed(const std::string &what, const Output &out) {
    std::cerr << "htfabric-sim: cannot write the " << what << " to " << out.name() << ": "
              << out.error() << "\n";
    return EXIT_INTERNAL;
}

// Whether two paths name one file: the same file when both exist, otherwise
// the same path once made absolute.
bool same_file(const std::string &a, const std::string &b) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::exists(a, error) && fs::exists(b, error)) {
        return fs::equivalent(a, b, error);
    }
    return fs::weakly_canonical(fs::absolute(a, error), error) ==
           fs::weakly_canonical(fs::absolute(b, error), error);
}

// The regular file at `path` ("-": behind the descriptor `dash`), by device
// and inode; none for a pipe, a terminal or a file that is not there.
std::optional<std::pair<dev_t, ino_t>> regular_file(const std::string &path, int dash) {
    struct stat info {};
    const int status = path == "-" ? fstat(dash, &info) : stat(path.c_str(), &info);
    if (status != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return std::pair{info.st_dev, info.st_ino};
}

// Whether writing to `out` ("-": standard output) would write into `other`,
// another output or the description ("-": standard output or input, as
// `dash` says).
bool same_place(const std::string &out, const std::string &other, int dash) {
    if (out != "-" && other != "-") {
        return same_file(out, other);
    }
    if (out == "-" && other == "-" && dash == STDOUT_FILENO) {
        return true;
    }
    const auto a = regular_file(out, STDOUT_FILENO);
    const auto b = regular_file(other, dash);
    return a && b && *a == *b;
}

// How a refusal names an output: "--output 'out.txt'", "--trace - (standard
// output)", or "standard output" for the report without --output.
std::string output_name(const char *flag, const std::optional<std::string> &path) {
    if (!path) {
        return "standard output";
    }
    return std::string(flag) + (*path == "-" ? " - (standard output)" : " '" + *path + "'");
}

// A write that would destroy the description, or two outputs in one file.
// "-" names standard output, where the report goes without --output.
std::optional<std::string> clashing_outputs(const Options &options) {
    const std::string output = options.output.value_or("-");
    if (options.file && same_place(output, *options.file, STDIN_FILENO)) {
        return output_name("--output", options.output) + " is the description file itself";
    }
    if (options.file && options.trace && same_place(*options.trace, *options.file, STDIN_FILENO)) {
        return output_name("--trace", options.trace) + " is the description file itself";
    }
    if (!options.trace || !same_place(output, *options.trace, STDOUT_FILENO)) {
        return std::nullopt;
    }
    if (*options.trace == "-" && output == "-") {
        return std::string(
            "--trace - and the report would both go to standard output: give the report a "
            "file with --output OUT");
    }
    if (*options.trace != "-" && output != "-") {
        return "--output and --trace name the same file '" + output + "'";
    }
    return output_name("--output", options.output) + " and " +
           output_name("--trace", options.trace) + " are the same file";
}

// Where --engine image finds its object without --image: relative to this
// program, so that an installed tree can move (DESTDIR, another prefix, a
// package) and no path of the machine that built it is compiled in. First the
// installed object; then, when this program runs from its build directory
// (CMakeCache.txt beside it), the object that make firmware built there.
std::vector<std::filesystem::path> default_images() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    const fs::path dir = program.parent_path();
    std::vector<fs::path> places = {(dir / HTFABRIC_INSTALLED_IMAGE).lexically_normal()};
    if (fs::exists(dir / "CMakeCache.txt", error)) {
        places.push_back((dir / HTFABRIC_BUILD_TREE_IMAGE).lexically_normal());
    }
    return places;
}

// The object --engine image runs: --image, or the first default that is there.
std::string image_path(const Options &options) {
    if (options.image) {
        return *options.image;
    }
    const std::vector<std::filesystem::path> places = default_images();
    std::string tried;
    for (const std::filesystem::path &place : places) {
        std::error_code error;
        if (std::filesystem::exists(place, error)) {
            return place.string();
        }
        tried += (tried.empty() ? "" : ", ") + ("'" + place.string() + "'");
    }
    // A fresh clone has none until the firmware build made it; an installed
    // tool, until the integrator's bundle (libhtfabric-dev) is installed.
    throw sim::ImageError(
        "--engine image: no firmware object yet at " +
        (tried.empty() ? std::string("the place of this program (unknown)") : tried) +
        ": run 'make firmware' to build it (or install libhtfabric-dev), or name one with "
        "--image OBJECT");
}

// Writes `text` to standard output; exit 1 naming the reason when it fails.
int print(const std::string &text, const char *what) {
    Output out;
    out.use_stdout();
    out.write(text);
    return out.close() ? EXIT_RUN : write_failed(what, out);
}

int run(const Options &options) {
    if (auto clash = options.command == "run" ? clashing_outputs(options) : std::nullopt) {
        return bad_arguments(*clash, options.command);
    }
    if (options.image && options.engine != "image") {
        return bad_arguments("--image needs --engine image", "run");
    }
    // The object is loaded before anything is written: a refused one leaves no output.
    std::unique_ptr<sim::ImageEngine> image;
    if (options.engine == "image") {
        image = std::make_unique<sim::ImageEngine>(std::make_shared<const sim::ImageObject>(
            sim::ImageObject::load({image_path(options)})));
    }
    const sim::Scenario scenario =
        options.file ? sim::load_scenario_file(*options.file) : sim::builtin_example();
    if (options.command == "check") {
        return print(scenario.source + ": a valid description of " +
                         std::to_string(scenario.machine.sockets.size()) + " socket(s), " +
                         std::to_string(scenario.machine.links.size()) + " coherent link(s), " +
                         std::to_string(scenario.machine.chains.size()) + " chain(s)\n",
                     "result");
    }

    Output trace;
    if (options.trace && !trace.open(*options.trace)) {
        return write_failed("trace", trace);
    }
    Output output;
    if (!output.open(options.output.value_or("-"))) {
        return write_failed("report", output);
    }

    sim::Machine machine(scenario.machine);
    uint64_t sequence = 0;
    if (options.trace) {
        machine.set_trace([&](const sim::TraceEntry &entry) {
            trace.write(sim::trace_line(entry, sequence++) + "\n");
        });
    }
    sim::RunLog log;
    try {
        log = sim::run_module(machine, scenario.host, image.get());
    } catch (const sim::ImageFault &e) {
        // No report and no trace of a run that did not finish: their files
        // stay as they were (the outputs' temporary files go with them).
        // Only a trace written straight to standard output or a device has
        // the accesses up to the fault.
        machine.set_trace(nullptr);
        trace.close();
        std::cerr << "htfabric-sim: " << e.what() << "\n";
        return EXIT_INTERNAL;
    }
    machine.set_trace(nullptr);
    if (options.trace && !trace.close()) {
        return write_failed("trace", trace);
    }

    std::string report;
    if (options.format == "lspci") {
        report = sim::lspci_dump(machine, options.lspci_bytes.value_or(4096));
    } else if (options.format == "json") {
        report = sim::json_report(scenario, machine, log);
    } else if (options.format == "dot") {
        report = sim::dot_report(scenario, machine, log);
    } else {
        report = sim::text_report(scenario, machine, log);
    }
    output.write(report);
    if (!output.close()) {
        return write_failed("report", output);
    }
    // Both written in full: only now does either replace what was there.
    if (!trace.commit()) {
        return write_failed("trace", trace);
    }
    if (!output.commit()) {
        return write_failed("report", output);
    }
    return EXIT_RUN;
}

// A dump is larger than a description: 4096 bytes of a function take some
// 13 KiB of text, and a board has a few hundred functions at most.
const sim::InputKind DUMP_INPUT{16 * 1024 * 1024, "an lspci dump"};

std::string input_name(const std::string &path) { return path == "-" ? sim::STDIN_NAME : path; }

int import_command(const Options &options) {
    const std::string name = input_name(*options.file);
    const sim::ImportResult result =
        sim::import_lspci(sim::read_input_file(*options.file, DUMP_INPUT), name);
    for (const std::string &warning : result.warnings) {
        std::cerr << warning << "\n";
    }
    return print(result.yaml, "description");
}

int diff_command(const Options &options) {
    const std::string name = input_name(*options.file);
    const sim::LspciDump dump =
        sim::parse_lspci(sim::read_input_file(*options.file, DUMP_INPUT), name);
    sim::Scenario scenario;
    std::vector<std::string> notes;
    if (options.board) {
        scenario = sim::load_scenario_file(*options.board);
        if (auto mismatch = sim::board_mismatch(dump, name, scenario)) {
            std::cerr << *mismatch << "\n";
            return EXIT_BAD_INPUT;
        }
    } else {
        const sim::ImportResult imported = sim::import_dump(dump, name);
        for (const std::string &warning : imported.warnings) {
            std::cerr << warning << "\n";
        }
        scenario = sim::load_scenario_text(imported.yaml, name + " (imported)");
        notes = imported.notes;
    }
    sim::Machine machine(scenario.machine);
    const sim::RunLog log = sim::run_module(machine, scenario.host);
    sim::BoardDiff diff = sim::diff_board(dump, name, scenario, machine, log, !options.board);
    if (!diff.refused.empty()) {
        std::cerr << diff.refused << "\n";
        return EXIT_BAD_INPUT;
    }
    diff.notes = notes;
    const int written =
        print(options.format == "json" ? sim::diff_json(diff) : sim::diff_text(diff), "comparison");
    if (written != EXIT_RUN) {
        return written;
    }
    if (diff.compared == 0) {
        return EXIT_NOTHING_COMPARED;
    }
    return diff.agree() ? EXIT_RUN : EXIT_DIFFER;
}

int gen_hooks_command(const Options &options) {
    const sim::Scenario scenario = sim::load_scenario_file(*options.file);
    return print(sim::generate_hooks_c(scenario), "hooks");
}

int dispatch(const Options &options) {
    if (options.command == "import") {
        return import_command(options);
    }
    if (options.command == "diff") {
        return diff_command(options);
    }
    if (options.command == "gen-hooks") {
        return gen_hooks_command(options);
    }
    return run(options);
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const CommandHelp *named = args.empty() ? nullptr : find_command(args[0]);
    if (!args.empty() && args[0] == "help") {
        if (args.size() == 1) {
            return print(help_text(), "help");
        }
        const CommandHelp *command = args.size() == 2 ? find_command(args[1]) : nullptr;
        if (command == nullptr) {
            return bad_arguments(args.size() == 2 ? "unknown command '" + args[1] + "'"
                                                  : "help takes one command");
        }
        return print(command_help(*command), "help");
    }
    for (const std::string &arg : args) {
        if (arg == "--help" || arg == "-h") {
            return print(named ? command_help(*named) : help_text(), "help");
        }
        if (arg == "--version") {
            // "--version" or "COMMAND --version": nothing else.
            const bool alone = args.size() == 1 || (args.size() == 2 && named != nullptr);
            if (!alone) {
                const std::string &other = args[0] == "--version" ? args[1] : args[0];
                return bad_arguments("--version takes no other argument, found '" + other + "'");
            }
            return print(version_text(), "version");
        }
    }
    Options options;
    if (auto problem = parse(argc, argv, options)) {
        return bad_arguments(*problem, named ? named->name : "");
    }
    if (options.command == "example") {
        return print(sim::builtin_example_text(), "example");
    }
    try {
        return dispatch(options);
    } catch (const sim::DescriptionError &e) {
        std::cerr << e.what() << "\n";
        return EXIT_BAD_INPUT;
    } catch (const sim::DumpError &e) {
        std::cerr << e.what() << "\n";
        return EXIT_BAD_INPUT;
    } catch (const sim::ImageError &e) {
        std::cerr << "htfabric-sim: " << e.what() << "\n";
        return EXIT_BAD_INPUT;
    } catch (const std::exception &e) {
        std::cerr << "htfabric-sim: internal error: " << e.what() << "\n";
        return EXIT_INTERNAL;
    }
}
