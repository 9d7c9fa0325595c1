// The build settings a firmware object records in its section that is not
// loaded, and the report of an image run read by them, not by the program's
// own: each object of the firmware build on the real family 0Fh dump, whose
// parts read 0 at F3xFC, so that the family setting decides whether the run
// stops at node 0 or runs on both nodes. This file runs twice: in
// htfabric_image_tests and in htfabric_image_other_setting_tests, linked with
// the other family setting, so that each object runs under a program of
// either setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "board/description.h"
#include "board/dump_import.h"
#include "report/report.h"
#include "report/view.h"
#include "run/build_setting.h"
#include "run/image_engine.h"
#include "run/run.h"
#ifdef HTFABRIC_TOOL
#include "tool_runner.h"
#endif

namespace {

namespace fs = std::filesystem;

const std::string DUMP = "two-socket-0fh.lspci.txt";

std::string read_text(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

sim::Scenario real_dump() {
    const sim::LspciDump dump = sim::parse_lspci(read_text(fs::path(HTFABRIC_BOARDS) / DUMP), DUMP);
    return sim::load_scenario_text(sim::import_dump(dump, DUMP).yaml, DUMP);
}

// The objects of both settings, built beside the tested one.
struct SettingCase {
    const char *object;
    bool from_device_id;
};
const SettingCase OBJECTS[] = {{"htfabric.o", false}, {"htfabric-family-from-device-id.o", true}};

fs::path object_path(const char *name) { return fs::path(HTFABRIC_IMAGE).parent_path() / name; }

struct ImageRun {
    sim::Scenario scenario = real_dump();
    sim::Machine machine{scenario.machine};
    sim::RunLog log;
    std::string text, json;
    explicit ImageRun(const fs::path &object) {
        sim::ImageEngine engine(
            std::make_shared<const sim::ImageObject>(sim::ImageObject::load({object.string()})));
        log = sim::run_module(machine, scenario.host, &engine);
        text = sim::text_report(scenario, machine, log);
        json = sim::json_report(scenario, machine, log);
    }
};

// A copy of an object with its settings section removed or replaced.
fs::path edited_object(const std::string &name, const std::string &objcopy_args) {
    const fs::path out = fs::path(testing::TempDir()) /
                         ("htfabric_settings_" + std::to_string(::getpid()) + "_" + name + ".o");
    const std::string command = "objcopy " + objcopy_args + " '" +
                                object_path(OBJECTS[0].object).string() + "' '" + out.string() +
                                "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
}

void expect_report_of_setting(const std::string &text, const std::string &json, bool on) {
    if (!on) {
        EXPECT_NE(text.find("module: built with HTFABRIC_FAMILY_FROM_DEVICE_ID=0 (a node whose "
                            "F3xFC names no family is of neither family)\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Nothing was programmed. To go on: build htfabric with "
                            "HTFABRIC_FAMILY_FROM_DEVICE_ID=1, which takes family 0Fh from the "
                            "northbridge device ID 0x1100"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("routed them as"), std::string::npos) << text;
        EXPECT_NE(json.find("\"at\": \"node 0's family key\""), std::string::npos) << json;
        return;
    }
    EXPECT_NE(text.find("module: built with HTFABRIC_FAMILY_FROM_DEVICE_ID=1 (a node whose "
                        "F3xFC names no family takes the family of its northbridge device ID)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  coherent phase: numbered 2 nodes, routed them as TOPO_FULL_2,"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("The run stopped"), std::string::npos) << text;
    EXPECT_NE(json.find("\"stopped\": null"), std::string::npos) << json;
}

TEST(ObjectSettings, EachObjectRecordsItsBuildAndItsRunIsReadByIt) {
    for (const SettingCase &c : OBJECTS) {
        SCOPED_TRACE(std::string(c.object) + " under a program built with " +
                     sim::family_setting_name() + "=" + (sim::family_from_device_id() ? "1" : "0"));
        const auto object = sim::ImageObject::load({object_path(c.object).string()});
        ASSERT_TRUE(object.settings().has_value());
        const sim::ObjectSettings &s = *object.settings();
        EXPECT_EQ(s.family_from_device_id, c.from_device_id);
        EXPECT_EQ(s.version, HTFABRIC_VERSION);
        EXPECT_EQ(s.msr_access_code, HTFABRIC_EXPECTED_MSR_ACCESS_CODE);
        EXPECT_TRUE(std::regex_match(s.revision, std::regex("unknown|[0-9a-f]{40}(-modified)?")))
            << s.revision;
        // Not loaded: no section of the image holds it.
        for (const sim::ImageSection &section : object.sections()) {
            EXPECT_EQ(section.name.find(sim::ImageObject::SETTINGS_SECTION), std::string::npos);
        }

        const ImageRun run(object_path(c.object));
        expect_report_of_setting(run.text, run.json, c.from_device_id);
        EXPECT_NE(
            run.text.find("\nobject: version " + s.version + ", source revision " + s.revision +
                          ", MSR access code " + s.msr_access_code +
                          ", HTFABRIC_FAMILY_FROM_DEVICE_ID=" + (c.from_device_id ? "1" : "0") +
                          " (its section .htfabric.settings)\n"),
            std::string::npos)
            << run.text;
        EXPECT_NE(run.json.find(std::string("\"build\": {\n    \"family_from_device_id\": ") +
                                (c.from_device_id ? "true" : "false") +
                                ",\n    \"from\": \"object\",\n    \"msr_access_code\": \"" +
                                s.msr_access_code + "\",\n    \"version\": \"" + s.version +
                                "\",\n    \"revision\": \"" + s.revision + "\"\n  }"),
                  std::string::npos)
            << run.json;
    }
}

// An object without the section (not made by the firmware build) runs; its
// setting is unknown, and a stop at node 0's family is read as with 0,
// which is what a run that made no write did.
TEST(ObjectSettings, AnObjectWithoutThemRunsWithItsSettingsUnknown) {
    const fs::path stripped = edited_object("stripped", "--remove-section=.htfabric.settings");
    ASSERT_FALSE(sim::ImageObject::load({stripped.string()}).settings().has_value());
    const ImageRun run(stripped);
    EXPECT_NE(run.text.find("\nmodule: HTFABRIC_FAMILY_FROM_DEVICE_ID unknown: the object records "
                            "no build settings; a stop at node 0's family key is read as with 0\n"),
              std::string::npos)
        << run.text;
    EXPECT_NE(run.text.find("\nobject: no build settings recorded (no section "
                            ".htfabric.settings)\n"),
              std::string::npos);
    EXPECT_NE(run.text.find("To go on: build htfabric with HTFABRIC_FAMILY_FROM_DEVICE_ID=1"),
              std::string::npos);
    EXPECT_NE(run.json.find("\"build\": {\n    \"family_from_device_id\": null,\n    \"from\": "
                            "\"unknown\"\n  }"),
              std::string::npos)
        << run.json;
    fs::remove(stripped);
}

// Settings that are there but not in the firmware build's form are refused,
// naming the section and the problem: the report would print them.
TEST(ObjectSettings, SettingsNotInTheBuildsFormAreRefused) {
    struct Case {
        const char *name;
        std::string text;
        std::string problem;
    };
    const std::string good =
        "format=htfabric-settings-1\nfamily_from_device_id=0\n"
        "msr_access_code=0x9C5A203A\nversion=1.0.0\nrevision=unknown\n";
    const Case cases[] = {
        {"setting2", std::regex_replace(good, std::regex("device_id=0"), "device_id=2"),
         "family_from_device_id is not in the form the firmware build writes"},
        {"escape", std::regex_replace(good, std::regex("=unknown"), "=\x1b[2J"),
         "revision is not in the form the firmware build writes"},
        {"format2", std::regex_replace(good, std::regex("settings-1"), "settings-2"),
         "format is not in the form the firmware build writes"},
        {"noversion", std::regex_replace(good, std::regex("version=1.0.0\n"), ""), "no version"},
        {"twice", good + "version=1.0.0\n", "the key version is given twice"},
        {"unknown", good + "password=x\n", "an unknown key password"},
        {"noend", good.substr(0, good.size() - 1), "its last line has no end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path text = fs::path(testing::TempDir()) /
                              ("htfabric_settings_" + std::to_string(::getpid()) + "_" + c.name);
        std::ofstream(text, std::ios::binary) << c.text;
        const fs::path object =
            edited_object(c.name, "--update-section=.htfabric.settings='" + text.string() + "'");
        try {
            sim::ImageObject::load({object.string()});
            ADD_FAILURE() << "loaded";
        } catch (const sim::ImageError &e) {
            EXPECT_EQ(std::string(e.what()),
                      object.string() + ": section .htfabric.settings: " + c.problem);
        }
        fs::remove(object);
        fs::remove(text);
    }
}

#ifdef HTFABRIC_TOOL
// The tool: each object's report by its own setting, whatever the tool's.
TEST(ObjectSettings, TheToolReportsEachObjectsRunByItsSetting) {
    const std::string description = test::temp_path("real_dump.yaml");
    {
        const sim::LspciDump dump =
            sim::parse_lspci(read_text(fs::path(HTFABRIC_BOARDS) / DUMP), DUMP);
        std::ofstream(description) << sim::import_dump(dump, DUMP).yaml;
    }
    for (const SettingCase &c : OBJECTS) {
        SCOPED_TRACE(c.object);
        const std::string run = "run '" + description + "' --engine image --image '" +
                                object_path(c.object).string() + "'";
        const test::ToolResult text = test::run_tool(run);
        const test::ToolResult json = test::run_tool(run + " --format json");
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(json.status, 0) << json.err;
        expect_report_of_setting(text.out, json.out, c.from_device_id);
    }
    fs::remove(description);
}
#endif

}  // namespace
