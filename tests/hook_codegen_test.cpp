// The generated hooks against the declarative host: for every description
// that names hooks, the C that gen-hooks writes is compiled (for the firmware
// target, -m32 -ffreestanding, and as a shared object for this host), loaded,
// and run on the same simulated machine. The run must give the same events,
// the same hook calls (every argument, every value left behind a pointer,
// every result, in order) and the same registers on every socket and device.
//
// The calls of the generated hooks are recorded by trampolines that this test
// installs in place of each generated hook: each records exactly what the
// declarative host records and then calls the generated function. The events
// are recorded the same way in front of the generated hook_notify, and a
// counter in the platform's board_fabric_event proves that the generated
// hook_notify hands every event on.
#include "board/hook_codegen.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/host.h"
#include "model/machine.h"
#include "run/run.h"

namespace {

namespace fs = std::filesystem;

// ---- Recording in front of the generated hooks ----

const HostParams *generated = nullptr;
// The hooks carry no context argument, so the recorders reach the generated block and the two logs
// only through these file-level pointers. All three must be set before fabric_init runs, because
// the recorders dereference them unchecked. The logs themselves are locals of the test body, new
// for each description.
std::vector<sim::HookCall> *calls = nullptr;
std::vector<sim::Event> *events = nullptr;

// Appends in the order in which recorders call it. Most do so after the generated hook has
// returned, when result and out are complete; notify has no output to wait for and records first.
void record(sim::HookCall call) { calls->push_back(std::move(call)); }

HtBool link_excluded(uint8_t node, uint8_t link) {
    // The raw value is logged and returned, not reduced to 0 or 1, so a rule with result 0x100
    // must come through the generated code as 0x100.
    const HtBool result = generated->hook_link_excluded(node, link);
    record({"link_excluded", {node, link}, {}, result});
    return result;
}

HtBool bus_range(uint8_t node, uint8_t link, uint8_t *secondary, uint8_t *subordinate) {
    sim::HookCall call{"bus_range", {node, link}, {}, 0};
    call.result = generated->hook_bus_range(node, link, secondary, subordinate);
    // The two bytes belong to the answer only when it is nonzero. On 0 the hook need not have
    // written them, so out stays empty.
    if (*call.result) {
        call.out = {*secondary, *subordinate};
        call.result = 1;  // the declarative host answers 1; the generated code too
    }
    // Taken out before the move, which leaves call unusable for the return value.
    const HtBool result = *call.result;
    record(std::move(call));
    return result;
}

HtBool unit_id_list(uint8_t node, uint8_t link, const uint8_t **list) {
    sim::HookCall call{"unit_id_list", {node, link}, {}, 0};
    call.result = generated->hook_unit_id_list(node, link, list);
    if (*call.result) {
        // Renumbering pairs up to 0xFF, then the chain's bytes up to 0xFF.
        int ends = 0;
        // Counts terminators and keeps both in the log. For 0, 4, 0xFF, 0xC4, 0xFF, ends becomes 1
        // at index 2 and 2 at index 4, so five bytes are recorded. The limit of 64 stops the read
        // if a second 0xFF never comes.
        for (size_t i = 0; ends < 2 && i < 64; ++i) {
            call.out.push_back((*list)[i]);
            ends += (*list)[i] == 0xFF ? 1 : 0;
        }
    }
    const HtBool result = *call.result;
    record(std::move(call));
    return result;
}

void device_caps(uint8_t node, uint8_t host_link, uint8_t depth, uint8_t segment, uint8_t bus,
                 uint8_t device, uint32_t id, uint8_t link, uint8_t *width_in, uint8_t *width_out,
                 uint16_t *freq) {
    // The widths and the frequency mask are in-out. Their incoming values must be copied into args
    // before the generated hook runs, since it overwrites them through the same pointers. A void
    // hook has no result, which nullopt keeps distinct from an answer of 0.
    sim::HookCall call{
        "device_caps",
        {node, host_link, depth, segment, bus, device, id, link, *width_in, *width_out, *freq},
        {},
        std::nullopt};
    generated->hook_device_caps(node, host_link, depth, segment, bus, device, id, link, width_in,
                                width_out, freq);
    // Read back whether or not a rule matched; an untouched value then shows up in out equal to
    // its copy in args.
    call.out = {*width_in, *width_out, *freq};
    record(std::move(call));
}

void cpu_link_limits(uint8_t node_a, uint8_t link_a, uint8_t node_b, uint8_t link_b,
                     uint8_t *a_to_b, uint8_t *b_to_a, uint16_t *freq) {
    // The same sampling on both sides of the call as in device_caps: args ends with a_to_b, b_to_a
    // and freq as the module passed them, and out repeats the three in that order after the hook.
    sim::HookCall call{"cpu_link_limits",
                       {node_a, link_a, node_b, link_b, *a_to_b, *b_to_a, *freq},
                       {},
                       std::nullopt};
    generated->hook_cpu_link_limits(node_a, link_a, node_b, link_b, a_to_b, b_to_a, freq);
    call.out = {*a_to_b, *b_to_a, *freq};
    record(std::move(call));
}

void io_link_limits(uint8_t node, uint8_t host_link, uint8_t depth, uint8_t *down, uint8_t *up,
                    uint16_t *freq) {
    sim::HookCall call{
        "io_link_limits", {node, host_link, depth, *down, *up, *freq}, {}, std::nullopt};
    generated->hook_io_link_limits(node, host_link, depth, down, up, freq);
    // The order down, up, freq matches the tail of args, so a change can be read by comparing the
    // last three arguments with out.
    call.out = {*down, *up, *freq};
    record(std::move(call));
}

HtBool regang_veto(uint8_t node_a, uint8_t link_a, uint8_t node_b, uint8_t link_b) {
    const HtBool result = generated->hook_regang_veto(node_a, link_a, node_b, link_b);
    record({"regang_veto", {node_a, link_a, node_b, link_b}, {}, result});
    return result;
}

HtBool traffic_custom() {
    const HtBool result = generated->hook_traffic_custom();
    record({"traffic_custom", {}, {}, result});
    return result;
}

HtBool buffers_custom(uint8_t node) {
    const HtBool result = generated->hook_buffers_custom(node);
    record({"buffers_custom", {node}, {}, result});
    return result;
}

void device_port_set(uint8_t node, uint8_t host_link, uint8_t depth, uint8_t link,
                     uint8_t *width_in, uint8_t *width_out, uint8_t *freq) {
    // Here freq points to a single byte, while the caps and limits hooks pass a 16-bit value; both
    // widen to the 32-bit entries of args.
    sim::HookCall call{"device_port_set",
                       {node, host_link, depth, link, *width_in, *width_out, *freq},
                       {},
                       std::nullopt};
    generated->hook_device_port_set(node, host_link, depth, link, width_in, width_out, freq);
    call.out = {*width_in, *width_out, *freq};
    record(std::move(call));
}

void cpu_port_set(uint8_t node, uint8_t link, uint8_t *width_in, uint8_t *width_out,
                  uint8_t *freq) {
    sim::HookCall call{
        "cpu_port_set", {node, link, *width_in, *width_out, *freq}, {}, std::nullopt};
    generated->hook_cpu_port_set(node, link, width_in, width_out, freq);
    call.out = {*width_in, *width_out, *freq};
    record(std::move(call));
}

void notify(uint8_t event_class, uint16_t code, const uint8_t *bytes) {
    sim::Event event{event_class, code, {}};
    // The first byte is a length that counts itself: 4, 0, 2, 0xFF yields the data 0, 2, 0xFF, and
    // a lone 1 yields none. The test also keeps a length of 0 from forming a range that ends
    // before it begins.
    if (bytes[0] > 1) {
        event.data.assign(bytes + 1, bytes + bytes[0]);
    }
    sim::HookCall call{"notify", {event_class, code}, {}, std::nullopt};
    // The log of calls holds the event flattened: class, code, then one entry for each data byte.
    // That puts events and other hook calls into one common order.
    call.args.insert(call.args.end(), event.data.begin(), event.data.end());
    events->push_back(event);
    record(std::move(call));
    // The untouched record, length byte included, goes on to the generated hook, which is what
    // raises the counter in the platform file.
    generated->hook_notify(event_class, code, bytes);
}

// The generated block with every hook it installs behind a recorder. (The
// block is packed: its members are assigned, never bound to references.)
HostParams recorded(const HostParams &g) {
    // Only this copy is changed. The recorders call through the generated pointer, which must keep
    // pointing at the original block; pointed at this one, a recorder would call itself without
    // end. Bus numbers and the topology list are carried over as they are.
    HostParams p = g;
// A null slot stays null. Filling it would make the module call a hook that the description leaves
// out, and the recorder would then call through a null pointer.
#define HTFABRIC_RECORD(slot, recorder) \
    if (p.slot) {                       \
        p.slot = recorder;              \
    }
    // Each slot is assigned without a cast, so a recorder whose signature differs from its slot
    // does not compile.
    HTFABRIC_RECORD(hook_link_excluded, link_excluded)
    HTFABRIC_RECORD(hook_bus_range, bus_range)
    HTFABRIC_RECORD(hook_unit_id_list, unit_id_list)
    HTFABRIC_RECORD(hook_device_caps, device_caps)
    HTFABRIC_RECORD(hook_cpu_link_limits, cpu_link_limits)
    HTFABRIC_RECORD(hook_io_link_limits, io_link_limits)
    HTFABRIC_RECORD(hook_regang_veto, regang_veto)
    HTFABRIC_RECORD(hook_traffic_custom, traffic_custom)
    HTFABRIC_RECORD(hook_buffers_custom, buffers_custom)
    HTFABRIC_RECORD(hook_device_port_set, device_port_set)
    HTFABRIC_RECORD(hook_cpu_port_set, cpu_port_set)
    HTFABRIC_RECORD(hook_notify, notify)
#undef HTFABRIC_RECORD
    return p;
}

// ---- Compiling and loading ----

// The platform side of the generated file: counts the events handed on.
const char *const PLATFORM_C = R"(#include <stdint.h>
unsigned board_events_handed_on;
void board_fabric_event(uint8_t event_class, uint16_t code, const uint8_t *record)
{
    (void)event_class;
    (void)code;
    (void)record;
    ++board_events_handed_on;
}
)";

// Replaces output with everything the command printed, on either stream, and returns its exit
// status, or -1 when it did not exit normally.
int shell(const std::string &command, std::string &output) {
    // The process id keeps test processes that run side by side from writing to one log. Within a
    // process the commands run one after another, so one name is enough.
    const std::string log =
        testing::TempDir() + "htfabric_codegen_log_" + std::to_string(::getpid());
    // The redirection is glued to the end, so command has to be a single simple command; in a
    // chain of two, only the output of the last would be caught.
    const int raw = std::system((command + " >'" + log + "' 2>&1").c_str());
    std::ifstream in(log);
    output.assign(std::istreambuf_iterator<char>(in), {});
    std::remove(log.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The C compiler as the firmware build runs it, strict and warnings as errors.
std::string strict_cc() {
    // Paths stand in single quotes so that spaces in a build directory survive the shell. The
    // string ends in a space because callers append their own flags directly.
    return std::string("'") + HTFABRIC_C_COMPILER + "' -std=c99 -Wall -Wextra " +
           "-Werror -pedantic -I'" + HTFABRIC_GENERATED_INCLUDE + "' -I'" + HTFABRIC_INCLUDE + "' ";
}

// Owns one dlopen handle and closes it on every way out of the scope, including the early return
// of a failed ASSERT. Everything obtained from the object through dlsym, the hooks included, is
// valid only while this lives.
struct Loaded {
    void *handle = nullptr;
    ~Loaded() {
        if (handle) {
            dlclose(handle);
        }
    }
};

bool names_hooks(const sim::HostConfig &h) {
    // A topology list counts although it is not a hook, since the generated C must reproduce it
    // too. Notify is left out: it is installed unless switched off, so it would let in
    // descriptions that name nothing.
    return h.topology || h.link_excluded || h.bus_range || h.unit_id_list || h.device_caps ||
           h.cpu_link_limits || h.io_link_limits || h.regang_veto || h.traffic_custom ||
           h.buffers_custom || h.device_port_set || h.cpu_port_set;
}

std::vector<std::string> descriptions_with_hooks() {
    std::vector<std::string> found;
    for (const char *dir : {HTFABRIC_TEST_MACHINES, HTFABRIC_EXAMPLES}) {
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() != ".yaml") {
                continue;
            }
            // Only DescriptionError means skip this file; any other exception leaves the function
            // and fails the test.
            try {
                if (names_hooks(sim::load_scenario_file(entry.path()).host)) {
                    found.push_back(entry.path());
                }
            } catch (const sim::DescriptionError &) {
                // the fixtures of bad descriptions
            }
        }
    }
    // A directory is listed in no specified order; sorting makes the order of runs repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

void expect_same_registers(const sim::Machine &want, const sim::Machine &got,
                           const std::string &where) {
    auto same = [&](const std::vector<sim::RegisterValue> &a,
                    const std::vector<sim::RegisterValue> &b, const std::string &what) {
        // Inside the lambda a failed ASSERT leaves only the lambda. A difference in length thus
        // ends the comparison for this socket or device, before b is indexed past its end, and the
        // remaining ones are still checked.
        ASSERT_EQ(a.size(), b.size()) << where << " " << what;
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].function, b[i].function) << where << " " << what;
            EXPECT_EQ(a[i].offset, b[i].offset) << where << " " << what;
            // A mismatch is named by function and hexadecimal offset, for example F3x90 for
            // function 3, offset 0x90.
            EXPECT_EQ(a[i].value, b[i].value) << where << " " << what << " F" << int(a[i].function)
                                              << "x" << std::hex << a[i].offset;
        }
    };
    // One description can supply the indices for both machines because both are built from the
    // same scenario.
    for (size_t s = 0; s < want.desc().sockets.size(); ++s) {
        same(want.written_registers(s), got.written_registers(s), "socket " + std::to_string(s));
    }
    for (size_t c = 0; c < want.desc().chains.size(); ++c) {
        for (size_t d = 0; d < want.desc().chains[c].devices.size(); ++d) {
            same(want.written_device_registers(c, d), got.written_device_registers(c, d),
                 "chain " + std::to_string(c) + " device " + std::to_string(d));
        }
    }
}

TEST(GeneratedHooks, EquivalentToTheDeclarativeHostOnEveryDescribedMachine) {
    const std::vector<std::string> paths = descriptions_with_hooks();
    // Without a minimum, an empty or misplaced fixture directory would mean zero turns of the loop
    // and a passing test.
    ASSERT_GE(paths.size(), 4u) << "the fixtures that name hooks are gone";
    const std::string dir = testing::TempDir() + "htfabric_codegen_" + std::to_string(::getpid());
    fs::create_directories(dir);
    const std::string platform = dir + "/platform.c";
    std::ofstream(platform) << PLATFORM_C;
    size_t with_calls = 0;
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        const sim::Scenario scenario = sim::load_scenario_file(path);
        const std::string name = fs::path(path).stem().string();
        const std::string source = dir + "/" + name + ".c";
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before the compiler opens it.
        std::ofstream(source) << sim::generate_hooks_c(scenario);

        std::string log;
        const std::string cc = strict_cc();
        // For the firmware target the C is only compiled, neither linked nor run, so
        // board_fabric_event may stay unresolved in this object.
        ASSERT_EQ(
            shell(cc + "-m32 -ffreestanding -c '" + source + "' -o '" + dir + "/" + name + ".o'",
                  log),
            0)
            << "firmware target:\n"
            << log;
        const std::string object = dir + "/" + name + ".so";
        ASSERT_EQ(
            shell(cc + "-fPIC -shared '" + source + "' '" + platform + "' -o '" + object + "'",
                  log),
            0)
            << log;
        // RTLD_NOW reports an unresolved symbol here and not in the middle of a run. RTLD_LOCAL
        // keeps the names out of the global scope, as each object exports the same ones.
        Loaded loaded{dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL)};
        ASSERT_NE(loaded.handle, nullptr) << dlerror();
        // The block is read in place through this program's own HostParams, so the C and C++ sides
        // must agree on its layout byte for byte.
        const auto *params =
            static_cast<const HostParams *>(dlsym(loaded.handle, sim::GENERATED_PARAMS));
        auto *handed_on = static_cast<unsigned *>(dlsym(loaded.handle, "board_events_handed_on"));
        ASSERT_NE(params, nullptr);
        ASSERT_NE(handed_on, nullptr);

        const sim::RunResult want(scenario);

        // The generated hooks start from a fresh machine; reusing the one in want would compare
        // registers that had already been programmed.
        sim::Machine machine(scenario.machine);
        std::vector<sim::HookCall> got_calls;
        std::vector<sim::Event> got_events;
        generated = params;
        calls = &got_calls;
        events = &got_events;
        const HostParams block = recorded(*params);
        {
            // fabric_init takes no machine argument and works on the one bound in this scope.
            sim::ActiveMachine bound(machine);
            fabric_init(&block);
        }
        // These values are not hooks, so no recorder sees them and they are compared directly. For
        // the topology only its presence is checked here; an empty list still counts as given. Its
        // contents tell through the run itself.
        EXPECT_EQ(params->bus_start, scenario.host.bus_start);
        EXPECT_EQ(params->bus_max, scenario.host.bus_max);
        EXPECT_EQ(params->bus_increment, scenario.host.bus_increment);
        EXPECT_EQ(params->topology_list != nullptr, scenario.host.topology.has_value());

        ASSERT_EQ(got_events.size(), want.events.size());
        for (size_t i = 0; i < want.events.size(); ++i) {
            EXPECT_EQ(got_events[i].event_class, want.events[i].event_class) << "event " << i;
            EXPECT_EQ(got_events[i].code, want.events[i].code) << "event " << i;
            EXPECT_EQ(got_events[i].data, want.events[i].data) << "event " << i;
        }
        // With notify off the slot is null and nothing may reach the platform function; otherwise
        // the count must equal the number of events exactly.
        EXPECT_EQ(*handed_on, scenario.host.notify ? want.events.size() : 0u);
        // The calls include notify, so equality also fixes where each event falls among the other
        // hook calls. A differing count ends the test before the loop can index past the shorter
        // log.
        ASSERT_EQ(got_calls.size(), want.hook_calls.size());
        for (size_t i = 0; i < want.hook_calls.size(); ++i) {
            const sim::HookCall &a = want.hook_calls[i];
            const sim::HookCall &b = got_calls[i];
            EXPECT_EQ(b.hook, a.hook) << "call " << i;
            EXPECT_EQ(b.args, a.args) << "call " << i << " " << a.hook;
            EXPECT_EQ(b.out, a.out) << "call " << i << " " << a.hook;
            EXPECT_EQ(b.result, a.result) << "call " << i << " " << a.hook;
        }
        // The comparison binds tighter than the addition, so a description adds 1 or 0, not its
        // number of calls: 12 link_excluded calls and 30 events add 1, while 30 events alone add
        // 0.
        with_calls += std::count_if(want.hook_calls.begin(), want.hook_calls.end(),
                                    [](const sim::HookCall &c) { return c.hook != "notify"; }) != 0;
        expect_same_registers(want.machine, machine, path);
    }
    EXPECT_GE(with_calls, 3u) << "too few descriptions whose hooks are called";
    // Reached only when no ASSERT has ended the test, so after such a failure the generated C and
    // the objects remain on disk.
    fs::remove_all(dir);
}

// The description's file name goes into a comment of the generated C: a name
// that would end the comment, open another, or break the line is written
// escaped, and the C compiles to exactly the hooks of the description.
TEST(GeneratedHooks, AHostileFileNameCannotInjectCode) {
    // The last part is spelled with an escaped question mark so that this source holds no
    // trigraph; the string itself ends in two question marks and a slash, which -std=c99 does read
    // as a backslash.
    const std::string name =
        "a*/ const int board_injected = 1; /*\x1b[2J\n#define board_host_params x\n.yaml?\?/";
    // With notify off, the generated C can be linked and loaded below without a platform file.
    const sim::Scenario scenario = sim::load_scenario_text(
        "sockets:\n  - {}\nhost:\n  notify: false\n  topology: [TOPO_FULL_1]\n  link_excluded: "
        "[]\n",
        name);
    const std::string c = sim::generate_hooks_c(scenario);
    // The match runs from the comment's leading star to its newline, proving that the whole name
    // stays on one line. A slash becomes \x2f where it touches a star, and the line breaks become
    // \x0a, so the #define never starts a line.
    EXPECT_NE(c.find(" * Host hooks of a*\\x2f const int board_injected = 1; \\x2f*\\x1b[2J\\x0a"
                     "#define board_host_params x\\x0a.yaml?\?/, generated by htfabric-sim "
                     "gen-hooks.\n"),
              std::string::npos)
        << c;
    EXPECT_NE(c.find("/* the module's built-in TOPO_FULL_1: 1 nodes */\n"), std::string::npos);

    const std::string dir =
        testing::TempDir() + "htfabric_codegen_name_" + std::to_string(::getpid());
    fs::create_directories(dir);
    const std::string source = dir + "/hooks.c";
    const std::string object = dir + "/hooks.so";
    std::ofstream(source) << c;
    std::string log;
    ASSERT_EQ(shell(strict_cc() + "-fPIC -shared '" + source + "' -o '" + object + "'", log), 0)
        << log;
    Loaded loaded{dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL)};
    ASSERT_NE(loaded.handle, nullptr) << dlerror();
    // In C a const at file scope has external linkage, so the symbol would be found here if that
    // text had become code.
    EXPECT_EQ(dlsym(loaded.handle, "board_injected"), nullptr);
    const auto *params =
        static_cast<const HostParams *>(dlsym(loaded.handle, sim::GENERATED_PARAMS));
    ASSERT_NE(params, nullptr);
    // The block is byte-packed: its members are compared, never bound to a reference.
    EXPECT_TRUE(params->topology_list != nullptr);
    // An empty rule list still installs its hook, while bus_range, which the description does not
    // name, stays null.
    EXPECT_TRUE(params->hook_link_excluded != nullptr);
    EXPECT_TRUE(params->hook_bus_range == nullptr);
    fs::remove_all(dir);
}

}  // namespace
