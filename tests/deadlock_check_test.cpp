// Deadlock analysis of the routes: on a square whose routes all deliver, the
// two-hop routes that all turn the same way make a ring of link buffers each
// waiting on the next, which the post-run check must report with its channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/description.h"
#include "board/host.h"
#include "report/report.h"
#include "run/run.h"
#include "test_support.h"

namespace {

// Four sockets wired as the square template's ring 0-1-3-2-0, so that
// discovery numbers socket s as node s and matching plays node s as template
// node s: node 0 link 0 to node 1, node 0 link 1 to node 2, node 1 link 1 to
// node 3, node 2 link 1 to node 3.
constexpr const char *SQUARE = R"(
sockets:
  - {family: 10h}
  - {family: 10h}
  - {family: 10h}
  - {family: 10h}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
  - a: {socket: 0, link: 1}
    b: {socket: 2, link: 0}
  - a: {socket: 1, link: 1}
    b: {socket: 3, link: 0}
  - a: {socket: 2, link: 1}
    b: {socket: 3, link: 1}
host:
  topology:
    - rows:
)";

// The built-in square's cells (broadcast set, hops: response hop in [7:4],
// request hop in [3:0]). Its two-hop routes turn both ways: requests 1->2 and
// 2->1 go round the ring 0-1-3-2 forwards, 0->3 and 3->0 backwards.
using Rows = std::vector<std::vector<int>>;
const Rows BUILTIN_SQUARE = {
    {0x06, 0xFF, 0x00, 0x11, 0x02, 0x22, 0x00, 0x22},
    {0x00, 0x00, 0x09, 0xFF, 0x00, 0x33, 0x01, 0x33},
    {0x08, 0x00, 0x00, 0x00, 0x09, 0xFF, 0x00, 0x33},
    {0x00, 0x11, 0x04, 0x11, 0x00, 0x22, 0x06, 0xFF},
};

// The square with the hops byte of some cells (i, j) replaced.
struct Hops {
    int i, j, hops;
};

std::string square_with(const std::vector<Hops> &changes) {
    Rows rows = BUILTIN_SQUARE;
    for (const Hops &c : changes) rows[c.i][2 * c.j + 1] = c.hops;
    std::string yaml = SQUARE;
    for (const auto &row : rows) {
        yaml += "        - [";
        for (size_t k = 0; k < row.size(); ++k) yaml += (k ? ", " : "") + std::to_string(row[k]);
        yaml += "]\n";
    }
    return yaml;
}

struct TurningCase {
    const char *name;
    std::vector<Hops> changes;
    std::vector<sim::Channel> request_cycle;
    std::string request_problem;
    std::vector<sim::Channel> response_cycle;
    std::string response_problem;
};

void PrintTo(const TurningCase &c, std::ostream *os) { *os << c.name; }

const std::vector<TurningCase> TURNING_CASES = {
    {"BuiltInSquare", {}, {}, "", {}, ""},
    // Every two-hop request forwards round the ring: 0->3 by 1, 3->0 by 2.
    {"RequestsAllForwards",
     {{0, 3, 0x21}, {3, 0, 0x12}},
     {{0, 0}, {1, 1}, {3, 1}, {2, 0}},
     "requests: node 0 link 0 -> node 1 link 1 -> node 3 link 1 -> node 2 link 0 -> node 0 link 0",
     {},
     ""},
    // Every two-hop response backwards round the ring: 1->2 by 0, 2->1 by 3.
    {"ResponsesAllBackwards",
     {{1, 2, 0x03}, {2, 1, 0x30}},
     {},
     "",
     {{0, 1}, {2, 1}, {3, 0}, {1, 0}},
     "responses: node 0 link 1 -> node 2 link 1 -> node 3 link 0 -> node 1 link 0 -> node 0 link "
     "1"},
};

class SquareTurningOneWay : public ::testing::TestWithParam<TurningCase> {};

TEST_P(SquareTurningOneWay, DeliversEveryPacketAndReportsTheRingOfChannels) {
    const TurningCase &c = GetParam();
    sim::Scenario scenario = sim::load_scenario_text(square_with(c.changes), c.name);
    test::southbridge_on_a_free_link(scenario.machine);
    const auto r = sim::run_scenario(scenario);
    ASSERT_TRUE(r.events_with_code(EVT_NO_TOPOLOGY_MATCH).empty());
    for (size_t s = 0; s < 4; ++s) ASSERT_EQ(r.machine.peek(s, 0, 0x60) & 7, s);

    const sim::FabricCheck check = r.check();
    for (const auto &p : check.paths) EXPECT_TRUE(p.problem.empty()) << p.problem;
    for (const auto &b : check.broadcasts) EXPECT_TRUE(b.problem.empty()) << b.problem;

    ASSERT_EQ(check.deadlocks.size(), 2u);
    const sim::DeadlockCheck &requests = check.deadlocks[0];
    const sim::DeadlockCheck &responses = check.deadlocks[1];
    EXPECT_EQ(requests.virtual_channel, "requests");
    EXPECT_EQ(requests.cycle, c.request_cycle);
    EXPECT_EQ(requests.problem, c.request_problem);
    EXPECT_EQ(responses.virtual_channel, "responses");
    EXPECT_EQ(responses.cycle, c.response_cycle);
    EXPECT_EQ(responses.problem, c.response_problem);
    EXPECT_EQ(check.ok(), c.request_cycle.empty() && c.response_cycle.empty());
}

INSTANTIATE_TEST_SUITE_P(Square, SquareTurningOneWay, ::testing::ValuesIn(TURNING_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The reports name the ring of channels, so that a person sees why the check failed.
TEST(DeadlockCheck, TheReportsNameTheRingOfChannels) {
    const TurningCase &c = TURNING_CASES[1];
    const sim::Scenario scenario = sim::load_scenario_text(square_with(c.changes), c.name);
    const auto r = sim::run_scenario(scenario);
    const std::string text = sim::text_report(scenario, r.machine, r.log());
    EXPECT_NE(text.find("  routes can deadlock, channels waiting on each other in a ring: " +
                        c.request_problem + "\n"),
              std::string::npos)
        << text;
    const std::string json = sim::json_report(scenario, r.machine, r.log());
    EXPECT_NE(json.find("\"deadlocks\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"problem\": \"" + c.request_problem + "\""), std::string::npos) << json;
}

// A routing loop is a cycle of channels as well: the route check reports the
// loop, and the deadlock check the channels it goes round.
TEST(DeadlockCheck, ARoutingLoopIsACycleOfItsChannels) {
    const auto r = sim::run_scenario(sim::load_scenario_text(R"(
sockets:
  - {family: 0Fh}
  - {family: 0Fh}
  - {family: 0Fh}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
  - a: {socket: 0, link: 1}
    b: {socket: 2, link: 0}
  - a: {socket: 1, link: 1}
    b: {socket: 2, link: 1}
)",
                                                             "triangle"));
    sim::Machine machine = r.machine;
    // Requests for node 2 go round 0 -> 1 -> 2 -> 0 -> ... and never stop:
    // node 0 by link 0, node 1 by link 1, node 2 (their target) by link 0.
    const auto request_by = [](int link) { return (1u << (link + 1)) | 0x100u | (1u << 16); };
    machine.poke(0, 0, 0x48, request_by(0));
    machine.poke(1, 0, 0x48, request_by(1));
    machine.poke(2, 0, 0x48, request_by(0));
    const sim::FabricCheck check = machine.check_fabric(r.buses);
    EXPECT_FALSE(check.paths[0 * 3 + 2].request_ok);
    EXPECT_EQ(check.deadlocks[0].problem,
              "requests: node 0 link 0 -> node 1 link 1 -> node 2 link 0 -> node 0 link 0");
    EXPECT_TRUE(check.deadlocks[1].ok());
    EXPECT_FALSE(check.ok());
}

}  // namespace
