// The simulator's structure: its four layers include only downward, its
// registers come from the declared tables (and the report decodes by them),
// and a description's rules hold the same whether it is loaded or built in code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>

#include "board/description.h"
#include "model/machine.h"
#include "model/registers.h"
#include "model/validate.h"
#include "report/view.h"

namespace {

namespace fs = std::filesystem;
using sim::Family;

// model < board < run < report: a file may include its own layer and those below.
TEST(SimLayers, NoIncludeRunsUpALayer) {
    const std::map<std::string, int> rank = {{"model", 0}, {"board", 1}, {"run", 2}, {"report", 3}};
    const std::regex include(R"(^\s*#\s*include\s*"([a-z]+)/)");
    int files = 0;
    for (const auto &[layer, level] : rank) {
        for (const auto &entry : fs::directory_iterator(fs::path(HTFABRIC_SIM_SOURCES) / layer)) {
            std::ifstream in(entry.path());
            std::string line;
            int number = 0;
            ++files;
            while (std::getline(in, line)) {
                ++number;
                std::smatch m;
                if (std::regex_search(line, m, include) && rank.count(m[1]) != 0) {
                    EXPECT_LE(rank.at(m[1]), level)
                        << entry.path().string() << ":" << number << ": " << line;
                }
            }
        }
    }
    EXPECT_GT(files, 20);
    // Nothing is left in the flat folder.
    for (const auto &entry : fs::directory_iterator(HTFABRIC_SIM_SOURCES)) {
        EXPECT_TRUE(entry.is_directory()) << entry.path().string();
    }
}

// The report decodes a register by its row, by field name.
TEST(DeclaredRegisters, TheReportDecodesByFieldName) {
    const sim::regs::RegisterRow &row = *sim::regs::northbridge_row(Family::F10h, 0, 0x60);
    EXPECT_EQ(sim::report::fields_text(row, 0x001F0073), "node ID 3, node count 8, core count 32");
    const sim::regs::RegisterRow &route = *sim::regs::northbridge_row(Family::F0Fh, 0, 0x5C);
    EXPECT_EQ(sim::report::fields_text(route, 0x00050802),
              "request link 0, response link 2, broadcast self + link 1");
    const sim::regs::RegisterRow &control = *sim::regs::link_block_row(0x04);
    EXPECT_EQ(sim::report::fields_text(control, 0x510103F0),
              "link failure set, init complete set, end of chain set, transmitter off set, CRC "
              "errors 0x3, width in capability 16 bits, width out capability 8 bits, width in 16 "
              "bits, width out 4 bits");
    EXPECT_EQ(sim::report::fields_text(*sim::regs::link_block_row(0x08), 0x00FF0B22),
              "revision ID 0x22, frequency 2000 MHz, frequency capability 0x00FF");
    EXPECT_EQ(sim::regs::northbridge_row(Family::F10h, 2, 0x90), nullptr);  // plain storage
    EXPECT_THROW(row.field("no such field"), std::logic_error);
}

// Each row fits in its register, no two rows claim one register, and no two
// fields of a row overlap.
TEST(DeclaredRegisters, RowsAndFieldsAreConsistent) {
    auto check_set = [](const sim::regs::RegisterSet &set) {
        std::map<std::pair<unsigned, unsigned>, std::string> claimed;
        for (const sim::regs::RegisterRow &row : set.rows) {
            SCOPED_TRACE(std::string(set.name) + ": " + row.name);
            EXPECT_EQ(row.read_only & row.write_one_clears, 0u);
            uint32_t used = 0;
            for (const sim::regs::Field &f : row.fields) {
                EXPECT_LE(f.lo, f.hi) << f.name;
                EXPECT_LE(f.hi, 31) << f.name;
                EXPECT_EQ(used & f.mask(), 0u) << f.name << " overlaps";
                used |= f.mask();
            }
            for (unsigned i = 0; i < row.count; ++i) {
                const unsigned offset = row.offset + row.stride * i;
                EXPECT_EQ(offset % 4, 0u);
                const auto [at, fresh] = claimed.emplace(std::pair{row.function, offset}, row.name);
                EXPECT_TRUE(fresh) << "also claimed by " << at->second;
            }
        }
    };
    for (const Family family : {Family::F10h, Family::F0Fh}) {
        sim::regs::RegisterSet all{"northbridge", {}};
        std::vector<sim::regs::RegisterRow> rows;
        for (const auto &set : sim::regs::northbridge_sets(family)) {
            rows.insert(rows.end(), set.rows.begin(), set.rows.end());
        }
        all.rows = rows;
        check_set(all);
    }
    for (const auto *set : {&sim::regs::processor_link_block(), &sim::regs::device_header(),
                            &sim::regs::slave_capability(), &sim::regs::retry_capability(),
                            &sim::regs::gen3_capability()}) {
        check_set(*set);
    }
}

// The machine's registers are the tables' rows, placed: every link block of
// both functions, and a device's capabilities where the model lays them.
TEST(DeclaredRegisters, TheMachineIsBuiltFromTheRows) {
    sim::MachineDesc desc;
    desc.sockets.resize(1);
    sim::ChainDesc chain;
    chain.link = 2;
    chain.devices.resize(1);
    chain.devices[0].retry_capability = true;
    desc.chains.push_back(chain);
    const sim::Machine m(desc);
    const auto info = m.register_info(0, 4, 0xE4);  // link 7 control
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(std::string(info->row->name), "link control");
    EXPECT_EQ(info->link, 7u);
    const auto entry = m.register_info(0, 0, 0x5C);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->instance, 7u);
    EXPECT_FALSE(m.register_info(0, 2, 0x90).has_value());
    const auto link1 = m.device_register_info(0, 0, 0x48);  // slave capability + 0x08
    ASSERT_TRUE(link1.has_value());
    EXPECT_EQ(std::string(link1->row->name), "link control");
    EXPECT_EQ(link1->instance, 1u);
    ASSERT_TRUE(m.device_register_info(0, 0, 0x60).has_value());
    EXPECT_EQ(std::string(m.device_register_info(0, 0, 0x60)->row->name), "retry mode capability");
    EXPECT_FALSE(m.device_register_info(0, 0, 0x80).has_value());  // no Gen3 capability
}

// One set of rules: a description built in code that breaks one is refused
// by the machine with the message the loader gives for the same entry.
TEST(DescriptionRules, TheMachineAndTheLoaderRefuseAlike) {
    const struct {
        const char *yaml;
        void (*build)(sim::MachineDesc &);
    } cases[] = {
        {"sockets:\n  - {}\nlinks:\n  - a: {socket: 0, link: 0}\n    b: {socket: 0, link: 1}\n",
         [](sim::MachineDesc &d) {
             d.sockets.resize(1);
             d.links.push_back({});
             d.links[0].b.link = 1;
         }},
        {"sockets:\n  - {family: 0Fh, sb_link: 3}\n",
         [](sim::MachineDesc &d) {
             d.sockets.resize(1);
             d.sockets[0].family = Family::F0Fh;
             d.sockets[0].sb_link = 3;
         }},
        {"sockets: [{}, {}, {}, {}, {}, {}, {}, {}, {}]\n",
         [](sim::MachineDesc &d) { d.sockets.resize(9); }},
        {"sockets:\n  - {}\nchains:\n  - {socket: 0, link: 1}\n  - {socket: 0, link: 1}\n",
         [](sim::MachineDesc &d) {
             d.sockets.resize(1);
             d.chains.resize(2);
             d.chains[0].link = d.chains[1].link = 1;
         }},
        {"sockets:\n  - {cores: 5}\n",
         [](sim::MachineDesc &d) {
             d.sockets.resize(1);
             d.sockets[0].cores = 5;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.yaml);
        std::string loaded;
        try {
            sim::load_scenario_text(c.yaml, "r.yaml");
        } catch (const sim::DescriptionError &e) {
            loaded = e.key() + ": " + e.problem();
        }
        ASSERT_FALSE(loaded.empty()) << "the loader accepted it";
        sim::MachineDesc desc;
        c.build(desc);
        try {
            sim::Machine machine(desc);
            ADD_FAILURE() << "the machine accepted it";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), "machine description: " + loaded);
        }
    }
}

}  // namespace
