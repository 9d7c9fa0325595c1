// htfabric-sim: runs the fabric module on a simulated machine described in
// YAML and reports what it did.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/dump_import.h"
#include "board/hook_codegen.h"
#include "board/host.h"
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

const char *const HELP =
    R"(htfabric-sim: run the HyperTransport fabric module on a simulated machine.

Usage:
  htfabric-sim run [FILE|-] [--format text|json|dot|lspci] [--lspci-bytes 256|4096]
                   [--trace TRACE] [--output OUT]
  htfabric-sim check FILE
  htfabric-sim example
  htfabric-sim import DUMP|-
  htfabric-sim diff DUMP|- [--board BOARD] [--format text|json]
  htfabric-sim gen-hooks FILE|-
  htfabric-sim --help

Commands:
  run        Build the machine that FILE describes (YAML, see docs/machine-format.md),
             run fabric_init on it once with the host configuration of the file, and
             print a report. Without FILE, runs the built-in example: two family 10h
             sockets joined by link 0 of socket 0 and link 1 of socket 1, with a
             southbridge chain of two devices on link 2 of socket 0. FILE - reads
             the description from standard input. A description is at most 1 MiB.
  check      Load FILE and report whether it is a valid description; nothing runs.
  example    Print the built-in example description, a starting point for your own.
  import     Read DUMP, the text of 'lspci -xxx' or 'lspci -xxxx' of a real board (at
             most 16 MiB), and print a machine description of the board on standard
             output; what the dump cannot tell is marked assumed in comments, and
             what the module cannot work with is a warning on standard error.
  diff       Import DUMP (or take BOARD, a description whose sockets are the dump's
             nodes in order), run the module on it, and compare the module's final
             value of every register it writes with the dump's, field by field,
             after renumbering the nodes where the board's firmware numbered them
             otherwise. Each difference says why where the run tells it: the
             phase that set the field and the module's rule for it, or that the
             module only wrote it back as read. Registers the dump lacks are
             listed as not compared.
  gen-hooks  Print C for the platform firmware: the HostParams initialiser and one
             function per hook that FILE's host block names, implementing its rules
             (docs/board-guide.md).

Options:
  --format text   (default) A report for a person: the events with their names,
                  classes and decoded data; the nodes and which socket each is;
                  the matched template and permutation (derived from the final
                  fabric); each node's routing entries decoded per target; the
                  configuration maps; every chain with its devices, unit IDs and
                  bus range; every link with its width in each direction and its
                  frequency; the tuning registers; the access counts; the
                  post-run check of the fabric; every register written.
  --format json   The same, machine-readable (docs/report-format.md).
  --format dot    A Graphviz picture of the fabric (render with: dot -Tsvg).
  --format lspci  The machine after the run as 'lspci -xxxx' shows a real one: every
                  northbridge function at its node's device and every chain device
                  at its unit ID, 4096 bytes each (docs/board-guide.md).
  --lspci-bytes 256|4096
                  run, with --format lspci: the bytes shown of each function;
                  256 as 'lspci -xxx' shows them, to set beside a 256-byte dump.
  --trace TRACE   Write every configuration access to TRACE, one JSON object a
                  line, in order.
  --output OUT    Write the report to OUT instead of standard output. Neither
                  TRACE nor OUT may be the description file itself.
  --board BOARD   diff: the description to run instead of the imported one.
  -h, --help      Show this help.

Exit status:
  0  the module ran (events are findings, not failures; the report shows them);
     import, gen-hooks: the output was written; diff: module and board agree
  1  diff: module and board differ; otherwise the report or the trace could not
     be written (the message names the file and the reason), or an internal
     error of the simulator
  2  a bad description, a bad dump or bad arguments; one message on standard
     error, "FILE:LINE: KEY: PROBLEM" for a description, "FILE:LINE: PROBLEM"
     for a dump, and no report
  3  diff: nothing compared; the comparison says why (where the module stopped
     and what would let it go on)
)";

// The help, with what each phase of the module programs.
std::string help_text() {
    std::string text = HELP;
    text += "\nPhases of the module, in run order:";
    for (const sim::PhaseStatus &p : sim::PHASES) {
        text += "\n  " + std::string(p.name) + ": " + std::string(p.does);
    }
    return text + "\n";
}

int bad_arguments(const std::string &message) {
    std::cerr << "htfabric-sim: " << message << "\n"
              << "Try 'htfabric-sim --help'.\n";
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
};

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
    run->add_option("--format", options.format)
        ->check(CLI::IsMember({"text", "json", "dot", "lspci"}));
    run->add_option("--lspci-bytes", options.lspci_bytes)->check(CLI::IsMember({256u, 4096u}));
    run->add_option("--trace", options.trace)->check(NON_EMPTY);
    run->add_option("--output", options.output)->check(NON_EMPTY);

    required_file(app.add_subcommand("check"), "FILE");
    app.add_subcommand("example");
    required_file(app.add_subcommand("import"), "DUMP");

    CLI::App *diff = app.add_subcommand("diff");
    required_file(diff, "DUMP");
    diff->add_option("--board", options.board)->check(NON_EMPTY);
    diff->add_option("--format", options.format)->check(CLI::IsMember({"text", "json"}));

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
    } catch (const CLI::ParseError &e) {
        return std::string(e.what());
    }
    options.command = app.get_subcommands().front()->get_name();
    if (options.lspci_bytes && options.format != "lspci") {
        return std::string("--lspci-bytes needs --format lspci");
    }
    return std::nullopt;
}

// A file the tool writes, or standard output. The first failed write is kept
// with the system's reason, and close() reports it.
class Output {
  public:
    Output() = default;
    ~Output() {
        if (file_ != nullptr && file_ != stdout) {
            std::fclose(file_);
        }
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Opens `path` for writing; false with the reason in error() when it cannot.
    bool open(const std::string &path) {
        name_ = "'" + path + "'";
        file_ = std::fopen(path.c_str(), "w");
        if (file_ == nullptr) {
            error_ = std::strerror(errno);
            return false;
        }
        return true;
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

    // Flushes and closes; false when any write failed.
    bool close() {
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

    const std::string &name() const { return name_; }
    const std::string &error() const { return error_; }

  private:
    std::FILE *file_ = nullptr;
    std::string name_;
    std::string error_;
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

// A write that would destroy the description, or two outputs in one file.
std::optional<std::string> clashing_outputs(const Options &options) {
    const bool from_file = options.file && *options.file != "-";
    for (const auto &[flag, path] :
         {std::pair{"--output", options.output}, std::pair{"--trace", options.trace}}) {
        if (path && from_file && same_file(*path, *options.file)) {
            return std::string(flag) + " '" + *path + "' is the description file itself";
        }
    }
    if (options.output && options.trace && same_file(*options.output, *options.trace)) {
        return "--output and --trace name the same file '" + *options.output + "'";
    }
    return std::nullopt;
}

int run(const Options &options) {
    if (auto clash = clashing_outputs(options)) {
        return bad_arguments(*clash);
    }
    const sim::Scenario scenario =
        options.file ? sim::load_scenario_file(*options.file) : sim::builtin_example();
    if (options.command == "check") {
        std::cout << scenario.source << ": a valid description of "
                  << scenario.machine.sockets.size() << " socket(s), "
                  << scenario.machine.links.size() << " coherent link(s), "
                  << scenario.machine.chains.size() << " chain(s)\n";
        return EXIT_RUN;
    }

    Output trace;
    if (options.trace && !trace.open(*options.trace)) {
        return write_failed("trace", trace);
    }
    Output output;
    if (options.output) {
        if (!output.open(*options.output)) {
            return write_failed("report", output);
        }
    } else {
        output.use_stdout();
    }

    sim::Machine machine(scenario.machine);
    uint64_t sequence = 0;
    if (options.trace) {
        machine.set_trace([&](const sim::TraceEntry &entry) {
            trace.write(sim::trace_line(entry, sequence++) + "\n");
        });
    }
    const sim::RunLog log = sim::run_module(machine, scenario.host);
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
    return EXIT_RUN;
}

// Writes `text` to standard output; exit 1 naming the reason when it fails.
int print(const std::string &text, const char *what) {
    Output out;
    out.use_stdout();
    out.write(text);
    return out.close() ? EXIT_RUN : write_failed(what, out);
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
    }
    sim::Machine machine(scenario.machine);
    const sim::RunLog log = sim::run_module(machine, scenario.host);
    const sim::BoardDiff diff = sim::diff_board(dump, name, scenario, machine, log);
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
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
            (i == 1 && std::strcmp(argv[i], "help") == 0)) {
            std::cout << help_text();
            return EXIT_RUN;
        }
    }
    Options options;
    if (auto problem = parse(argc, argv, options)) {
        return bad_arguments(*problem);
    }
    if (options.command == "example") {
        std::cout << sim::builtin_example_text();
        return EXIT_RUN;
    }
    try {
        return dispatch(options);
    } catch (const sim::DescriptionError &e) {
        std::cerr << e.what() << "\n";
        return EXIT_BAD_INPUT;
    } catch (const sim::DumpError &e) {
        std::cerr << e.what() << "\n";
        return EXIT_BAD_INPUT;
    } catch (const std::exception &e) {
        std::cerr << "htfabric-sim: internal error: " << e.what() << "\n";
        return EXIT_INTERNAL;
    }
}
