/*
 * Runs one machine either on the host build of the module or in the image engine, records what the
 * run did as an Observed, and finds where two such records first differ. run_description and
 * run_fuzz_case make the records, final_state gives their register lines, and differences compares
 * them kind by kind. Corpus puts several lists of machines under one running index, the sort of
 * index for_each_machine hands out to worker threads that each have their own engine over one
 * shared object. The remaining functions split footprint.txt around one object's lines, so that
 * these can be read or replaced while the rest of the text stays as it was.
 */
#include "image_support.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fuzz_run.h"
#include "hook_recorder.h"
#include "report/report.h"
#include "run/run.h"
#include "sweep_machines.h"

namespace test {

namespace fs = std::filesystem;

const std::shared_ptr<const sim::ImageObject> &firmware_image() {
    // Loaded on the first call and kept until the program ends; the language makes this
    // initialization safe when several threads arrive at once. If load throws, nothing is kept and
    // the next call tries again.
    static const auto object =
        std::make_shared<const sim::ImageObject>(sim::ImageObject::load({HTFABRIC_IMAGE}));
    return object;
}

namespace {

std::string hex(uint32_t v) {
    // The longest text is 0xFFFFFFFF, 10 characters and the terminating zero, so 16 bytes are
    // enough.
    char t[16];
    std::snprintf(t, sizeof t, "0x%X", v);
    return t;
}

// One call as a line of text: hook f with arguments 1 and 0x20, out value 5 and result 0 gives
// "f(0x1, 0x20) -> 0x5 returns 0x0". A call without a result has no "returns" part.
std::string call_text(const sim::HookCall &c) {
    std::string t = c.hook + "(";
    for (size_t i = 0; i < c.args.size(); ++i) {
        t += (i ? ", " : "") + hex(c.args[i]);
    }
    t += ") ->";
    for (uint32_t v : c.out) {
        t += " " + hex(v);
    }
    if (c.result) {
        t += " returns " + hex(*c.result);
    }
    return t;
}

bool same_call(const sim::HookCall &a, const sim::HookCall &b) {
    return a.hook == b.hook && a.args == b.args && a.out == b.out && a.result == b.result;
}

// Two accesses are the same only if the same responder answered, not just with the same address,
// direction and value: an equal value read from another device counts as a difference.
bool same_access(const sim::TraceEntry &a, const sim::TraceEntry &b) {
    return a.address == b.address && a.write == b.write && a.value == b.value &&
           a.responder.kind == b.responder.kind && a.responder.socket == b.responder.socket &&
           a.responder.chain == b.responder.chain && a.responder.device == b.responder.device;
}

// The first place two sequences differ, named by `what` and shown by `text`.
template <typename T, typename Same, typename Text>
std::optional<std::string> first_difference(const char *what, const std::vector<T> &host,
                                            const std::vector<T> &image, Same same, Text text) {
    // The common part is compared first, so a differing element is reported before a differing
    // length. Later differences often follow from the first one, which is why the search stops
    // there.
    const size_t n = std::min(host.size(), image.size());
    for (size_t i = 0; i < n; ++i) {
        if (!same(host[i], image[i])) {
            return std::string(what) + " " + std::to_string(i) + ": host " + text(host[i], i) +
                   "; image " + text(image[i], i);
        }
    }
    // Here one sequence is a prefix of the other. With 3 host and 5 image elements n is 3, and the
    // message shows element 3 of the image, the first one the host does not have; index n is valid
    // in the longer sequence only.
    if (host.size() != image.size()) {
        const bool longer = host.size() > image.size();
        return std::string(what) + " " + std::to_string(n) + ": host has " +
               std::to_string(host.size()) + ", image " + std::to_string(image.size()) + "; " +
               (longer ? "host " : "image ") + text((longer ? host : image)[n], n);
    }
    return std::nullopt;
}

fs::path machines_dir(const char *dir) { return fs::path(dir); }

// A file's name from the source tree's root, for messages.
std::string shown(const fs::path &file) {
    return fs::relative(file, fs::path(HTFABRIC_EXAMPLES).parent_path()).string();
}

// Lists the regular files directly in dir, not those in its subfolders. An empty extension accepts
// all but .md files, and a missing directory gives an empty list, not an error.
std::vector<fs::path> files_in(const fs::path &dir, const std::string &extension) {
    std::vector<fs::path> files;
    if (fs::is_directory(dir)) {
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().extension() != ".md" &&
                (extension.empty() || entry.path().extension() == extension)) {
                files.push_back(entry.path());
            }
        }
    }
    // The order of directory_iterator is unspecified; sorting gives each file the same position on
    // every run, which the random choice from the seed inputs in fuzz_machines depends on.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> read_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the machine only to see whether the constructor throws, and drops it again. Callers use
// this to filter out descriptions before a run, where the same exception would end the test.
bool machine_builds(const sim::MachineDesc &desc) {
    try {
        sim::Machine m(desc);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace

std::vector<std::string> final_state(const sim::Machine &m) {
    std::vector<std::string> out;
    for (size_t s = 0; s < m.desc().sockets.size(); ++s) {
        for (const sim::RegisterValue &r : m.written_registers(s)) {
            // substr(2) drops the "0x" of the offset: function 3, offset 0x44, value 1 on socket 0
            // gives "socket 0 F3x44 = 0x1".
            out.push_back("socket " + std::to_string(s) + " F" + std::to_string(r.function) + "x" +
                          hex(r.offset).substr(2) + " = " + hex(r.value));
        }
    }
    for (size_t c = 0; c < m.desc().chains.size(); ++c) {
        for (size_t d = 0; d < m.desc().chains[c].devices.size(); ++d) {
            for (const sim::RegisterValue &r : m.written_device_registers(c, d)) {
                out.push_back("chain " + std::to_string(c) + " device " + std::to_string(d) + " " +
                              hex(r.offset) + " = " + hex(r.value));
            }
        }
    }
    // The counts come last. As differences reports only the first differing line of each kind,
    // they show up there only when all the register lines agree.
    const sim::AccessCounts &n = m.counts();
    out.push_back("counts: " + std::to_string(n.index_writes) + " index writes, " +
                  std::to_string(n.data_reads) + " data reads, " + std::to_string(n.data_writes) +
                  " data writes, " + std::to_string(n.other_port_accesses) + " other ports, " +
                  std::to_string(n.cpuid) + " CPUID, " + std::to_string(n.rdmsr) + " RDMSR, " +
                  std::to_string(n.wrmsr) + " WRMSR");
    return out;
}

Observed run_description(const sim::Scenario &scenario, sim::ImageEngine *engine) {
    // Each run gets a fresh machine, so no register value carries over from a run on the other
    // engine.
    sim::Machine m(scenario.machine);
    const sim::RunLog log = sim::run_module(m, scenario.host, engine);
    return observed(m, log);
}

Observed observed(const sim::Machine &m, const sim::RunLog &log) {
    Observed o;
    o.accesses = log.accesses;
    o.calls = log.hook_calls;
    for (size_t i = 0; i < log.events.size(); ++i) {
        const sim::Event &e = log.events[i];
        // Position, class, code and data all go into one string, so plain string equality later
        // compares them all. event_positions runs parallel to events: entry i belongs to event i.
        std::string t = "after access " + std::to_string(log.event_positions[i]) + ": class " +
                        std::to_string(e.event_class) + " code " + hex(e.code) + " data";
        for (uint8_t b : e.data) {
            t += " " + hex(b);
        }
        o.events.push_back(t);
    }
    o.registers = final_state(m);
    // These figures exist for the caller's use; differences does not look at them.
    o.image = {log.engine.instructions, log.engine.stack_depth};
    return o;
}

// Unlike run_description, this sets up the hooks and the trace itself and calls the module
// directly. It leaves events empty, so differences never reports an event for two fuzz runs.
Observed run_fuzz_case(const fuzz::FuzzCase &c, sim::ImageEngine *engine) {
    sim::Machine m(c.machine);
    std::vector<const TopologyGraph *> list;
    const HostParams params = fuzz::host_params(c.host, list);
    fuzz::AccessChecker checker(
        fuzz::BusSettings{c.host.bus_start, c.host.bus_max, c.host.bus_increment});
    fuzz::HookTable table;
    table.host = &c.host;
    table.checker = &checker;
    Observed o;
    m.set_trace([&](const sim::TraceEntry &e) { o.accesses.push_back(e); });
    // Sets the global table pointer for the length of the run and clears it on every way out,
    // exceptions included. It is declared after table, so it is destroyed first and the pointer
    // never outlives what it points to.
    struct Bound {
        explicit Bound(fuzz::HookTable *t) { fuzz::current_table = t; }
        ~Bound() { fuzz::current_table = nullptr; }
    } bound(&table);
    HookRecorder recorder(params);
    // Both branches pass the recorder's parameters, not params itself, so that the hook calls are
    // recorded the same way on either engine. On the host, the machine is the active one only
    // until the end of the else block.
    if (engine != nullptr) {
        o.image = engine->run(m, *recorder.params());
    } else {
        sim::ActiveMachine active(m);
        fabric_init(recorder.params());
    }
    // The callback writes into o, so it is detached before the results are collected.
    m.set_trace(nullptr);
    o.calls = recorder.calls();
    o.registers = final_state(m);
    return o;
}

std::vector<std::string> differences(const Observed &host, const Observed &image) {
    std::vector<std::string> out;
    const auto access_text = [](const sim::TraceEntry &e, size_t i) {
        return sim::trace_line(e, i);
    };
    const auto same_text = [](const std::string &a, const std::string &b) { return a == b; };
    const auto text = [](const std::string &s, size_t) { return s; };
    const auto call = [](const sim::HookCall &c, size_t) { return call_text(c); };
    // All four comparisons are made before the loop starts, so a difference in one kind does not
    // hide one in another. The result has at most four lines.
    for (auto d :
         {first_difference("configuration access", host.accesses, image.accesses, same_access,
                           access_text),
          first_difference("hook call", host.calls, image.calls, same_call, call),
          first_difference("event", host.events, image.events, same_text, text),
          first_difference("final register", host.registers, image.registers, same_text, text)}) {
        if (d) {
            out.push_back(*d);
        }
    }
    return out;
}

std::vector<std::pair<std::string, sim::Scenario>> described_machines() {
    std::vector<std::pair<std::string, sim::Scenario>> out;
    for (const char *dir : {HTFABRIC_TEST_MACHINES, HTFABRIC_EXAMPLES}) {
        for (const fs::path &file : files_in(machines_dir(dir), ".yaml")) {
            // Only DescriptionError passes a file over; any other exception from loading leaves
            // the function.
            try {
                out.emplace_back(shown(file), sim::load_scenario_file(file.string()));
            } catch (const sim::DescriptionError &) {
                // a fixture of a bad description: nothing to run
            }
        }
    }
    out.emplace_back("(built-in example)", sim::builtin_example());
    return out;
}

std::vector<std::pair<std::string, fuzz::FuzzCase>> fuzz_machines(size_t random) {
    std::vector<std::pair<std::string, fuzz::FuzzCase>> out;
    const fs::path regressions = fs::path(HTFABRIC_FUZZ_REGRESSIONS) / "run";
    const fs::path seeds = fs::path(HTFABRIC_FUZZ_SEEDS) / "run";
    for (const fs::path &dir : {regressions, seeds}) {
        for (const fs::path &file : files_in(dir, "")) {
            const std::vector<uint8_t> bytes = read_bytes(file);
            fuzz::FuzzCase c = fuzz::decode_case(bytes.data(), bytes.size());
            if (machine_builds(c.machine)) {
                out.emplace_back(shown(file), std::move(c));
            }
        }
    }
    // Random inputs, each from its own seed: every other one random bytes
    // (16 to 1023), the others a seed input with a few bytes changed, as a
    // fuzzer mutates it (random bytes mostly give machines whose run stops
    // early). Those whose machine the simulator refuses are passed over.
    std::vector<std::vector<uint8_t>> corpus;
    // The seed inputs are taken whole, even those whose own machine was refused above, since a
    // changed copy may still build.
    for (const fs::path &file : files_in(seeds, "")) {
        corpus.push_back(read_bytes(file));
    }
    // Bounds the search when few inputs build: for 1000 machines the seeds run from 1 to 100099.
    // If they run out, the list is shorter than asked for.
    const uint64_t last_seed = 100 * random + 100;
    for (uint64_t seed = 1; random > 0 && seed < last_seed; ++seed) {
        // A generator per seed lets a failing machine be made again from the seed in its name
        // alone, as long as the seed inputs are the same.
        std::mt19937_64 rng(seed);
        std::vector<uint8_t> bytes;
        if (seed % 2 == 0 && !corpus.empty()) {
            bytes = corpus[rng() % corpus.size()];
            // Changes 1 to 8 bytes. The same byte may be picked twice or get its old value back,
            // and an empty input is left empty, which also avoids a remainder by zero.
            for (uint64_t flips = 1 + rng() % 8; flips > 0 && !bytes.empty(); --flips) {
                bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
            }
        } else {
            bytes.resize(16 + rng() % 1008);
            for (uint8_t &b : bytes) {
                b = static_cast<uint8_t>(rng());
            }
        }
        fuzz::FuzzCase c = fuzz::decode_case(bytes.data(), bytes.size());
        if (machine_builds(c.machine)) {
            out.emplace_back("random machine, seed " + std::to_string(seed), std::move(c));
            // Counts down only for a machine that was accepted, so refused seeds do not use up the
            // number asked for.
            --random;
        }
    }
    return out;
}

// Calls f once for each index below n, from several threads at once and in no fixed order. f must
// guard whatever it shares between calls, and must not throw: an exception that leaves a thread
// ends the process.
void for_each_machine(size_t n, const std::function<void(size_t, sim::ImageEngine &)> &f,
                      sim::ImageMode mode, sim::ImageCoverage *coverage,
                      std::shared_ptr<const sim::ImageObject> object) {
    if (object == nullptr) {
        // Loaded before any thread starts, so a failure to load reaches the caller as an ordinary
        // exception.
        object = firmware_image();
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into one
    // worker.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            sim::ImageEngine engine(object, sim::ImageOptions{.mode = mode});
            engine.set_coverage(coverage);
            // The atomic increment gives every index to exactly one worker, and a slow machine
            // holds up only its own. Each worker stops at its first index of n or above.
            for (size_t i = next++; i < n; i = next++) {
                f(i, engine);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
}

Corpus::Corpus()
    : described_(described_machines()),
      fuzzed_(fuzz_machines(1000)),
      swept_(sweep::sweep_sample()) {}

// The index runs through the described, the fuzzed and then the swept machines. With 20 described
// and 900 fuzzed, index 925 becomes 905, then 5 in swept_. run takes the same steps, so the two
// must change together; i must be below the sum of the three sizes.
std::string Corpus::name(size_t i) const {
    if (i < described_.size()) {
        return described_[i].first;
    }
    i -= described_.size();
    if (i < fuzzed_.size()) {
        return fuzzed_[i].first;
    }
    return "sweep machine " + swept_[i - fuzzed_.size()].first;
}

Observed Corpus::run(size_t i, sim::ImageEngine &engine) const {
    if (i < described_.size()) {
        return run_description(described_[i].second, &engine);
    }
    i -= described_.size();
    if (i < fuzzed_.size()) {
        return run_fuzz_case(fuzzed_[i].second, &engine);
    }
    const auto &[name, desc] = swept_[i - fuzzed_.size()];
    // A sweep entry has only a machine, so it is run with a default host configuration.
    return run_description(sim::Scenario{name, desc, sim::HostConfig{}}, &engine);
}

std::string Corpus::text() const {
    // The 1000 repeats the number given to fuzz_machines in the constructor.
    return "every description, the fuzz inputs, 1000 random machines, " +
           std::to_string(swept_.size()) + " sweep machines";
}

namespace {

fs::path footprint_path() { return fs::path(HTFABRIC_IMAGE).parent_path() / "footprint.txt"; }

}  // namespace

// Finds the object by file name alone, whatever folder its header line shows; an empty argument
// means the tested object. Put together again, the three parts are exactly the text of the file.
Footprint read_footprint(const std::string &object) {
    std::ifstream in(footprint_path());
    if (!in) {
        throw std::runtime_error(footprint_path().string() + ": cannot be read");
    }
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::string head = "htfabric firmware image: ";
    const std::string name = fs::path(object.empty() ? HTFABRIC_IMAGE : object).filename().string();
    for (size_t at = 0; (at = text.find(head, at)) != std::string::npos; ++at) {
        // The header text counts only at the start of a line; elsewhere the search goes on one
        // character further.
        if (at != 0 && text[at - 1] != '\n') {
            continue;
        }
        const size_t eol = text.find('\n', at);
        const std::string shown = text.substr(at + head.size(), eol - at - head.size());
        if (fs::path(shown).filename() != name) {
            continue;
        }
        // The search starts at the newline itself, so a header on the very next line is found too.
        // The + 1 leaves that newline in this block, and the last block runs to the end of the
        // text.
        size_t end = text.find("\n" + head, eol);
        end = end == std::string::npos ? text.size() : end + 1;
        return {text.substr(0, at), text.substr(at, end - at), text.substr(end)};
    }
    throw std::runtime_error(footprint_path().string() + ": no lines of " + name);
}

// Rewrites the whole file, so before and after must come from a read_footprint of its current
// content, or the lines of other objects are lost.
void write_footprint(const Footprint &footprint) {
    std::ofstream(footprint_path()) << footprint.before << footprint.block << footprint.after;
}

uint32_t static_stack_figure() {
    std::istringstream in(read_footprint().block);
    // Takes the first line of the block that fits: "  stack  412 bytes" gives 412.
    const std::regex figure(R"(^\s*stack\s+(\d+) bytes)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, figure)) {
            return static_cast<uint32_t>(std::stoul(m[1]));
        }
    }
    throw std::runtime_error(footprint_path().string() + ": no stack figure for " HTFABRIC_IMAGE);
}

}  // namespace test
