// The firmware object on the image engine: the same run as the host build on
// every described machine, the fuzz inputs and a thousand random machines;
// the stack it measures on those and the topology sweep's sample within the
// static figure; and the guards of guarded memory, shown on small objects
// built here.
#include <capstone/capstone.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

#include "board/hook_codegen.h"
#include "image_support.h"
#include "sweep_machines.h"
#include "test_support.h"

namespace test {
namespace {

namespace fs = std::filesystem;

// The lines of a failure: the machine, then each difference or the fault.
std::string failure(const std::string &machine, const std::vector<std::string> &lines) {
    std::string text = machine + ":";
    for (const std::string &l : lines) {
        text += "\n    " + l;
    }
    return text;
}

template <typename Cases, typename Run>
std::vector<std::string> equivalence(const Cases &cases, Run run) {
    std::vector<std::string> failures(cases.size());
    for_each_machine(
        cases.size(),
        [&](size_t i, sim::ImageEngine &engine) {
            try {
                const Observed host = run(cases[i].second, nullptr);
                const Observed image = run(cases[i].second, &engine);
                if (auto d = differences(host, image); !d.empty()) {
                    failures[i] = failure(cases[i].first, d);
                }
            } catch (const std::exception &e) {
                failures[i] = failure(cases[i].first, {e.what()});
            }
        },
        sim::ImageMode::fast);
    std::erase(failures, std::string());
    return failures;
}

std::string first_few(const std::vector<std::string> &failures) {
    std::string text;
    for (size_t i = 0; i < std::min<size_t>(failures.size(), 5); ++i) {
        text += "\n  " + failures[i];
    }
    return text;
}

TEST(ImageEquivalence, EveryDescribedMachineRunsAsOnTheHost) {
    const auto cases = described_machines();
    ASSERT_GE(cases.size(), 20u);
    const auto failures = equivalence(cases, run_description);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases.size()
                                  << " machines differ:" << first_few(failures);
}

TEST(ImageEquivalence, FuzzInputsAndRandomMachinesRunAsOnTheHost) {
    constexpr size_t RANDOM = 1000;
    const auto cases = fuzz_machines(RANDOM);
    ASSERT_GE(cases.size(), RANDOM + 6);  // the seed corpus, then the random machines
    const auto failures = equivalence(cases, run_fuzz_case);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases.size()
                                  << " machines differ:" << first_few(failures);
}

// ---- Guarded memory, shown on small objects ----------------------------------

HtBool answer_bus_range(uint8_t, uint8_t, uint8_t *secondary, uint8_t *subordinate) {
    *secondary = 0x40;
    *subordinate = 0x4F;
    return 1;
}

TEST(ImageEngineGuards, EveryFaultStopsTheRunNamingAddressAndInstruction) {
    struct Case {
        const char *name;
        const char *body;  // of fabric_init(const HostParams *p)
        const char *message;
    };
    const Case cases[] = {
        {"null_write", "*(volatile unsigned *)0x10 = 1;",
         "a write to unmapped memory, 4 bytes at 0x00000010 (outside every mapped region), by "
         "the instruction at"},
        {"write_into_code", "*(volatile unsigned char *)(void *)fabric_init = 0;",
         "a write to read-only memory, 1 bytes at 0x00100"},
        {"read_past_host_block", "(void)*(volatile const unsigned char *)((const char *)p + 55);",
         "a read of unmapped memory, 1 bytes at 0x01001000"},
        {"stack_overflow", "volatile char big[70000]; big[0] = 1; (void)big[0];",
         "bytes past its 64 KiB)"},
        {"jump_to_stack", "char code[4] = {0}; ((void (*)(void))(void *)code)();",
         "a jump to memory that is not code"},
        {"invalid_instruction", "__asm__ volatile(\"ud2\");", "ud2"},
        {"byte_port_read", "unsigned char v; __asm__ volatile(\"inb $0x80, %0\" : \"=a\"(v));",
         "a 1-byte port read of port 0x00000080"},
        {"endless_loop", "for (;;) { __asm__ volatile(\"\"); }", "the run passed the limit of"},
        {"clobbered_ebx", "__asm__ volatile(\"movl $1, %%ebx\" ::: );",
         "did not restore a callee-saved register: 0x00000001 where the caller had 0xB0B0B0B0"},
        {"hook_pointer_outside_frame",
         "p->hook_bus_range(0, 0, (uint8_t *)0x01000010, (uint8_t *)0x01000011);",
         "hook_bus_range was called with argument 3 = 0x01000010 (in the host block), outside "
         "the caller's stack frame"},
    };
    Scratch scratch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(
            scratch.compile(c.name, std::string("#include \"htfabric/htfabric.h\"\n"
                                                "void HT_CDECL fabric_init(const HostParams *p) {"
                                                "(void)p; ") +
                                        c.body + " }\n"),
            "");
        const auto object = std::make_shared<const sim::ImageObject>(
            sim::ImageObject::load({scratch.object(c.name)}));
        // The fast mode replays the faulted run in the exact mode: the same
        // message. Its own bound is the time limit (the endless loop's).
        std::string exact_message;
        for (const sim::ImageMode mode : {sim::ImageMode::exact, sim::ImageMode::fast}) {
            SCOPED_TRACE(mode == sim::ImageMode::fast ? "fast" : "exact");
            sim::ImageEngine engine(
                object, sim::ImageOptions{
                            .mode = mode, .instruction_limit = 1'000'000, .time_limit_ms = 1000});
            sim::Machine machine(single_socket());
            HostParams params{};
            params.hook_bus_range = answer_bus_range;
            try {
                engine.run(machine, params);
                ADD_FAILURE() << "the run was not stopped";
            } catch (const sim::ImageFault &e) {
                const std::string what = e.what();
                EXPECT_NE(what.find(c.message), std::string::npos) << what;
                // The instruction, by function and offset and as disassembled.
                if (std::string(c.name) != "clobbered_ebx") {
                    EXPECT_NE(what.find("(fabric_init+0x"), std::string::npos) << what;
                }
                if (mode == sim::ImageMode::exact) {
                    exact_message = what;
                } else {
                    EXPECT_EQ(what, exact_message);
                }
            }
        }
    }
}

// A unit-ID list the host hands back goes into as many guest pages as it
// needs, its end bytes past the first 4 KiB; one with no end bytes in the
// first MiB is a limit of the engine's own (ImageLimit), named as such.
std::vector<uint8_t> host_list;

HtBool answer_unit_id_list(uint8_t, uint8_t, const uint8_t **list) {
    *list = host_list.data();
    return 1;
}

TEST(ImageEngineGuards, UnitIdListsOfAnyLengthReachTheGuestWhole) {
    Scratch scratch;
    // The guest checks the list's last byte and the byte before it, then
    // faults on purpose when either is not what the host handed over.
    ASSERT_EQ(scratch.compile("list_reader",
                              "#include \"htfabric/htfabric.h\"\n"
                              "void HT_CDECL fabric_init(const HostParams *p) {\n"
                              "  const uint8_t *l = 0;\n"
                              "  p->hook_unit_id_list(0, 0, &l);\n"
                              "  if (l[4999] != 0xFF || l[4998] != 0x7E || l[4997] != 0xFF)\n"
                              "    *(volatile unsigned *)0x10 = 1;\n"
                              "}\n"),
              "");
    sim::ImageEngine engine(std::make_shared<const sim::ImageObject>(
        sim::ImageObject::load({scratch.object("list_reader")})));
    HostParams params{};
    params.hook_unit_id_list = answer_unit_id_list;
    host_list.assign(5000, 0x01);
    host_list[4997] = 0xFF;
    host_list[4998] = 0x7E;
    host_list[4999] = 0xFF;
    sim::Machine machine(single_socket());
    EXPECT_NO_THROW(engine.run(machine, params));

    host_list.assign(2 * 1024 * 1024, 0x01);
    try {
        engine.run(machine, params);
        ADD_FAILURE() << "the run was not stopped";
    } catch (const sim::ImageLimit &e) {
        EXPECT_EQ(std::string(e.what()),
                  "image engine: hook_unit_id_list handed back a list without two 0xFF end bytes "
                  "in its first 1024 KiB, the most the engine copies into the guest");
    }
}

// The wall-clock limit stops a run that no instruction limit bounds, in
// either mode, naming the limit and the instruction it stopped at.
TEST(ImageEngineGuards, TheTimeLimitStopsARunInEitherMode) {
    Scratch scratch;
    ASSERT_EQ(scratch.compile("loop",
                              "void fabric_init(void) { for (;;) { __asm__ volatile(\"\"); } }\n"),
              "");
    const auto object =
        std::make_shared<const sim::ImageObject>(sim::ImageObject::load({scratch.object("loop")}));
    for (const sim::ImageMode mode : {sim::ImageMode::exact, sim::ImageMode::fast}) {
        SCOPED_TRACE(mode == sim::ImageMode::fast ? "fast" : "exact");
        sim::ImageEngine engine(
            object,
            sim::ImageOptions{.mode = mode, .instruction_limit = UINT64_MAX, .time_limit_ms = 200});
        sim::Machine machine(single_socket());
        const auto start = std::chrono::steady_clock::now();
        try {
            engine.run(machine, HostParams{});
            ADD_FAILURE() << "the run was not stopped";
        } catch (const sim::ImageFault &e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("image engine: the run passed the time limit of 200 ms at 0x", 0),
                      0u)
                << what;
            EXPECT_NE(what.find(" (fabric_init+0x"), std::string::npos) << what;
        }
        // The fast run, then its replay.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

TEST(ImageEngineGuards, RefusesAnObjectItCannotRunWithOneMessage) {
    Scratch scratch;
    ASSERT_EQ(scratch.compile("host_object", "void fabric_init(void) {}\n", "-m64"), "");
    ASSERT_EQ(scratch.compile("needs_symbol",
                              "void platform_missing(void);\n"
                              "void fabric_init(void) { platform_missing(); }\n"),
              "");
    ASSERT_EQ(scratch.compile("no_entry", "void other_entry(void) {}\n"), "");
    const fs::path text = scratch.dir / "notes.txt";
    std::ofstream(text) << "not an object\n";
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {(scratch.dir / "missing.o").string(),
         (scratch.dir / "missing.o").string() +
             ": cannot read the firmware object: No such file or directory"},
        {text.string(), text.string() + ": not an ELF object"},
        {scratch.object("host_object"),
         scratch.object("host_object") +
             ": not an i386 object (ELF32, little-endian, machine 386)"},
        {scratch.object("needs_symbol"),
         scratch.object("needs_symbol") +
             ": needs the symbol platform_missing, which neither the engine nor a linked object "
             "provides"},
        {scratch.object("no_entry"), scratch.object("no_entry") + ": does not define fabric_init"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        try {
            sim::ImageEngine engine(
                std::make_shared<const sim::ImageObject>(sim::ImageObject::load({c.path})));
            ADD_FAILURE() << "accepted";
        } catch (const sim::ImageError &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// ---- Hostile objects end in bounded time and memory ---------------------------

// The tool run as a child process, with the time it took and the most
// memory it held.
struct Bounded {
    int status = -1;
    std::string err;
    double seconds = 0;
    long max_rss_kb = 0;
};

Bounded run_tool_bounded(const std::string &object, const fs::path &dir) {
    const std::string err = (dir / "stderr").string();
    const std::vector<std::string> args = {HTFABRIC_TOOL, "run",     "--engine",
                                           "image",       "--image", object};
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Bounded b;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, HTFABRIC_TOOL, &files, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
            b.status = WEXITSTATUS(status);
        }
        b.max_rss_kb = usage.ru_maxrss;
    }
    b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&files);
    std::ifstream in(err);
    b.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return b;
}

// Objects made to hang or swell the engine: code that jumps into the middle
// of an instruction (a block whose start the disassembly does not know) and
// loops there, fabric_init placed on the engine's start stub, forty large
// empty sections, four large code sections, four code sections that fit,
// and a tight loop. Each is refused or stopped with one message within a
// few seconds and 100 MB, the tool's own start included.
TEST(ImageEngineGuards, HostileObjectsEndInBoundedTimeAndMemory) {
    std::string forty_empty, four_large_code, four_code;
    for (int k = 0; k < 40; ++k) {
        forty_empty += "__asm__(\".section .bss.hostile" + std::to_string(k) +
                       ",\\\"aw\\\",@nobits\\n.zero 16000000\\n.previous\");\n";
    }
    for (int k = 0; k < 4; ++k) {
        four_large_code += "__asm__(\".section .hostile_code" + std::to_string(k) +
                           ",\\\"ax\\\",@nobits\\n.zero 4000000\\n.previous\");\n";
        four_code += "__asm__(\".section .hostile_code" + std::to_string(k) +
                     ",\\\"ax\\\",@nobits\\n.zero 200000\\n.previous\");\n";
    }
    struct Case {
        const char *name;
        std::string source;
        int status;
        std::string message;  // in standard error
    };
    const Case cases[] = {
        {"mid_instruction_loop",
         "void fabric_init(void) { __asm__ volatile(\"jmp 1f\\n.byte 0xB8\\n1: jmp 1b\\n"
         ".byte 0, 0, 0\"); }\n",
         1,
         "the run passed the limit of 14000000 instructions (about ten times what the module "
         "needs on the largest fabric) at "},
        {"entry_on_the_stub",
         "__asm__(\".globl fabric_init\\n.set fabric_init, 0x1000\");\nvoid other(void) {}\n", 2,
         ": fabric_init is at 0x00001000, outside the object's code sections"},
        {"forty_empty_sections", forty_empty + "void fabric_init(void) {}\n", 2,
         "(16000000 bytes, section 2 placed) does not fit the engine's room for the objects' "
         "sections: 1024 KiB from 0x00100000"},
        {"four_large_code_sections", four_large_code + "void fabric_init(void) {}\n", 2,
         ".hostile_code0 (4000000 bytes, section 2 placed) does not fit the engine's room"},
        {"four_code_sections_that_fit", four_code + "void fabric_init(void) {}\n", 0, ""},
        {"tight_loop", "void fabric_init(void) { for (;;) { __asm__ volatile(\"\"); } }\n", 1,
         "the run passed the limit of 14000000 instructions (about ten times what the module "
         "needs on the largest fabric) at "},
    };
    Scratch scratch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(scratch.compile(c.name, c.source), "");
        const Bounded b = run_tool_bounded(scratch.object(c.name), scratch.dir);
        EXPECT_EQ(b.status, c.status) << b.err;
        EXPECT_NE(b.err.find(c.message), std::string::npos) << b.err;
        EXPECT_EQ(std::count(b.err.begin(), b.err.end(), '\n'), c.status == 0 ? 0 : 1) << b.err;
        EXPECT_LT(b.seconds, 4.0);
        EXPECT_LT(b.max_rss_kb, 100 * 1024);
        std::cout << c.name << ": exit " << b.status << " in " << b.seconds << " s, "
                  << b.max_rss_kb / 1024 << " MB\n";
    }
}

// ---- A faulted object is caught -----------------------------------------------

// The image with one HostParams field read at the wrong offset: fabric_init's
// read of bus_start (offset 4 from its argument) made a read of bus_max
// (offset 5), as a header out of step with the object would make it. The
// read is found by disassembly: the first byte load at displacement 4 from
// the register that fabric_init loads its argument into.
std::string faulted_image(const fs::path &out, std::string &problem) {
    std::ifstream in(HTFABRIC_IMAGE, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    elf_version(EV_CURRENT);
    Elf *elf = elf_memory(reinterpret_cast<char *>(bytes.data()), bytes.size());
    size_t names = 0;
    elf_getshdrstrndx(elf, &names);
    uint64_t text_offset = 0, entry = 0, entry_size = 0;
    size_t text_index = 0;
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr h;
        gelf_getshdr(scn, &h);
        if (std::string(elf_strptr(elf, names, h.sh_name)) == ".text") {
            text_offset = h.sh_offset;
            text_index = elf_ndxscn(scn);
        }
        if (h.sh_type == SHT_SYMTAB) {
            Elf_Data *d = elf_getdata(scn, nullptr);
            for (size_t i = 0; i < h.sh_size / h.sh_entsize; ++i) {
                GElf_Sym s;
                gelf_getsym(d, static_cast<int>(i), &s);
                if (std::string(elf_strptr(elf, h.sh_link, s.st_name)) == "fabric_init") {
                    entry = s.st_value;
                    entry_size = s.st_size;
                }
            }
        }
    }
    elf_end(elf);
    if (text_index == 0 || entry_size == 0) {
        problem = "no .text or no fabric_init in the image";
        return "";
    }
    csh cs;
    cs_open(CS_ARCH_X86, CS_MODE_32, &cs);
    cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn *insn = nullptr;
    const size_t n = cs_disasm(cs, bytes.data() + text_offset + entry, entry_size, entry, 0, &insn);
    x86_reg argument = X86_REG_INVALID;
    for (size_t i = 0; i < n && problem.empty(); ++i) {
        const cs_x86 &x = insn[i].detail->x86;
        if (x.op_count != 2 || x.operands[1].type != X86_OP_MEM) {
            continue;
        }
        const x86_op_mem &m = x.operands[1].mem;
        if (argument == X86_REG_INVALID && x.operands[0].type == X86_OP_REG &&
            m.base == X86_REG_EBP && m.disp == 8) {
            argument = x.operands[0].reg;  // mov reg, [ebp + 8]: the HostParams pointer
        } else if (argument != X86_REG_INVALID && m.base == argument && m.disp == 4 &&
                   x.operands[1].size == 1 && x.encoding.disp_size == 1) {
            bytes[text_offset + insn[i].address + x.encoding.disp_offset] = 5;
            problem = "patched";
        }
    }
    cs_free(insn, n);
    cs_close(&cs);
    if (problem != "patched") {
        problem =
            "fabric_init no longer reads bus_start as a byte at [reg + 4] of the register "
            "it loads its argument into: update faulted_image()";
        return "";
    }
    problem.clear();
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return out.string();
}

TEST(ImageEquivalence, CatchesAnObjectThatReadsAHostParamsFieldAtTheWrongOffset) {
    Scratch scratch;
    std::string problem;
    const std::string path = faulted_image(scratch.dir / "faulted.o", problem);
    ASSERT_EQ(problem, "");
    const auto faulted = std::make_shared<const sim::ImageObject>(sim::ImageObject::load({path}));
    const auto cases = described_machines();
    std::vector<std::string> failures;
    sim::ImageEngine engine(faulted);
    for (const auto &[name, scenario] : cases) {
        const auto d =
            differences(run_description(scenario, nullptr), run_description(scenario, &engine));
        if (!d.empty()) {
            failures.push_back(failure(name, d));
        }
    }
    // Every machine with a chain numbers its buses from bus_start: the run
    // differs at the first access to the chain's bus.
    ASSERT_FALSE(failures.empty());
    const std::string &first = failures.front();
    EXPECT_NE(first.find(".yaml:\n    configuration access "), std::string::npos) << first;
    EXPECT_NE(first.find("; image {"), std::string::npos) << first;
}

// ---- The measured stack --------------------------------------------------------

// Every machine above and the topology sweep's sample on the image engine:
// the deepest stack any run used must stay within the figure the firmware
// build works out from the compiler's frames. Both go into footprint.txt
// beside the object.
TEST(ImageStack, MeasuredDepthStaysWithinTheStaticFigure) {
    const uint32_t figure = static_stack_figure();
    // The sweep's sample: the machines the sanitizer build's sweep runs (468
    // today), every shape of up to eight sockets that has a template, and
    // others of every size.
    const Corpus corpus;
    std::vector<std::pair<std::string, uint32_t>> depths(corpus.size());
    std::vector<uint64_t> instructions(corpus.size());
    ASSERT_GE(corpus.sweep_size(), 400u);
    for_each_machine(depths.size(), [&](size_t i, sim::ImageEngine &engine) {
        try {
            const sim::ImageRun run = corpus.run(i, engine).image;
            depths[i] = {corpus.name(i), run.stack_depth};
            instructions[i] = run.instructions;
        } catch (const std::exception &e) {
            ADD_FAILURE() << corpus.name(i) << ": " << e.what();
        }
    });
    const auto deepest = *std::max_element(depths.begin(), depths.end(),
                                           [](auto &a, auto &b) { return a.second < b.second; });
    // Beyond what any run needs for its own frames: a fabric_init frame at least.
    EXPECT_GT(deepest.second, 3000u);
    EXPECT_LE(deepest.second, figure)
        << "the deepest run, " << deepest.first << ", used " << deepest.second
        << " bytes of stack, more than the " << figure << " bytes the firmware build works out";
    // The instruction limit: about ten times the longest run (its message
    // says so), so that no machine comes near it and a runaway loop stops
    // within a second.
    const size_t longest = static_cast<size_t>(
        std::max_element(instructions.begin(), instructions.end()) - instructions.begin());
    constexpr uint64_t LIMIT = sim::ImageOptions::DEFAULT_INSTRUCTION_LIMIT;
    std::cout << "longest run: " << depths[longest].first << ", " << instructions[longest]
              << " instructions; the limit " << LIMIT << "\n";
    EXPECT_GE(LIMIT, 8 * instructions[longest]) << depths[longest].first;
    EXPECT_LE(LIMIT, 12 * instructions[longest]) << depths[longest].first;

    // footprint.txt: the measured figure after the static one, replacing
    // what an earlier run of this test wrote.
    Footprint footprint = read_footprint();
    std::istringstream in(footprint.block);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  stack measured", 0) != 0 &&
            line.rfind("      by the image engine", 0) != 0) {
            text += line + "\n";
        }
    }
    std::ostringstream measured;
    measured << "  stack measured        " << std::setw(7) << deepest.second << " bytes   "
             << (deepest.second <= figure ? "within the static figure of "
                                          : "OVER the static figure of ")
             << figure << "; deepest run: " << deepest.first << "\n"
             << "      by the image engine over the " << depths.size() << " test machines ("
             << corpus.text() << ")\n";
    const size_t at = text.find("      deepest call of");
    const size_t line_end = at == std::string::npos ? text.size() : text.find('\n', at) + 1;
    text.insert(line_end, measured.str());
    footprint.block = text;
    write_footprint(footprint);
}

// ---- The generated hooks linked into the image ----------------------------------

bool names_hooks(const sim::HostConfig &h) {
    return h.topology || h.link_excluded || h.bus_range || h.unit_id_list || h.device_caps ||
           h.cpu_link_limits || h.io_link_limits || h.regang_veto || h.traffic_custom ||
           h.buffers_custom || h.device_port_set || h.cpu_port_set;
}

// The events the generated hooks pass to the platform, with the number of
// configuration accesses made before each.
thread_local Observed *platform_run = nullptr;

void platform_event(uint8_t event_class, uint16_t code, const uint8_t *record) {
    std::ostringstream t;
    t << "after access " << platform_run->accesses.size() << ": class " << unsigned{event_class}
      << " code 0x" << std::uppercase << std::hex << code << " data";
    for (uint8_t i = 1; i < record[0]; ++i) {
        t << " 0x" << unsigned{record[i]};
    }
    platform_run->events.push_back(t.str());
}

// The object linked into a firmware built with -mregparm=3, which passes the
// first arguments of its own functions in EAX, EDX and ECX: its call of
// fabric_init (made through the header, in a caller of its own) and the
// generated hooks still pass every argument on the stack. The engine starts
// the run in that caller with no block (0): only the caller's call through
// the header hands the object the firmware's block. The platform's event
// function is the firmware's own, in its convention; it hands each event on
// to the engine's.
const char *const REGPARM_CALLER = R"(#define fabric_init htfabric_linked_init
#include "htfabric/htfabric.h"
#undef fabric_init

extern const HostParams board_host_params;

void HT_CDECL fabric_init(const HostParams *engine_block) {
    (void)engine_block;
    htfabric_linked_init(&board_host_params);
}

void HT_CDECL engine_event(uint8_t event_class, uint16_t code, const uint8_t *record);

void board_fabric_event(uint8_t event_class, uint16_t code, const uint8_t *record) {
    engine_event(event_class, code, record);
}
)";

// For every description that names hooks: the C that gen-hooks writes for
// it, compiled for i386 and linked with the image, its HostParams block the
// one fabric_init gets. Its hooks run in the emulator with the module, and
// give the run the declarative rules give the host build: in a firmware
// built as usual, and in one built with -mregparm=3 (above).
TEST(ImageEquivalence, GeneratedHooksLinkedIntoTheImageRunAsTheDeclarativeRules) {
    Scratch scratch;
    const std::string renamed = (scratch.dir / "renamed.o").string();
    ASSERT_EQ(std::system(("objcopy --redefine-sym fabric_init=htfabric_linked_init '" +
                           std::string(HTFABRIC_IMAGE) + "' '" + renamed + "'")
                              .c_str()),
              0);
    ASSERT_EQ(scratch.compile("regparm_caller", REGPARM_CALLER, "-m32 -mregparm=3 -std=c99 -Os"),
              "");
    size_t linked = 0;
    for (const bool regparm : {false, true}) {
        for (const auto &[name, scenario] : described_machines()) {
            if (!names_hooks(scenario.host)) {
                continue;
            }
            SCOPED_TRACE(name + (regparm ? ", firmware built with -mregparm=3" : ""));
            const std::string stem = "hooks" + std::to_string(linked++);
            ASSERT_EQ(scratch.compile(stem, sim::generate_hooks_c(scenario),
                                      regparm ? "-m32 -mregparm=3 -std=c99 -Os -Werror"
                                              : "-m32 -std=c99 -Os -Werror"),
                      "");
            const auto object = std::make_shared<const sim::ImageObject>(
                regparm ? sim::ImageObject::load(
                              {renamed, scratch.object(stem), scratch.object("regparm_caller")},
                              {{"engine_event", sim::ImageEngine::PLATFORM_EVENT_ENTRY}})
                        : sim::ImageObject::load({HTFABRIC_IMAGE, scratch.object(stem)},
                                                 {{sim::GENERATED_EVENT_FUNCTION,
                                                   sim::ImageEngine::PLATFORM_EVENT_ENTRY}}));
            const auto block = object->symbol(sim::GENERATED_PARAMS);
            ASSERT_TRUE(block.has_value());
            sim::ImageEngine engine(object);

            Observed host = run_description(scenario, nullptr);
            host.calls.clear();  // the generated hooks run inside the guest: not recorded
            Observed image;
            sim::Machine m(scenario.machine);
            m.set_trace([&](const sim::TraceEntry &e) { image.accesses.push_back(e); });
            platform_run = &image;
            try {
                engine.run_linked(m, regparm ? 0 : *block, platform_event);
            } catch (const sim::ImageFault &e) {
                ADD_FAILURE() << e.what();
            }
            platform_run = nullptr;
            m.set_trace(nullptr);
            image.registers = final_state(m);
            const auto d = differences(host, image);
            EXPECT_TRUE(d.empty()) << failure(name, d);
        }
    }
    EXPECT_GE(linked, 10u);
}

// ---- What the engine counts -----------------------------------------------------

// Instructions and stack depth, exact on code whose every instruction is
// known: the count of a block cut short by an emulated RDMSR or WRMSR, and
// the deepest stack reached by a stack pointer or by a write.
TEST(ImageEngineFigures, InstructionsAndStackDepthAreExact) {
    struct Case {
        const char *name;
        const char *code;  // the whole of fabric_init
        uint64_t instructions;
        uint32_t stack_depth;  // bytes below the caller's stack pointer
    };
    const Case cases[] = {
        {"ret", "ret", 1, 4},
        {"loop", "mov $100, %ecx\\n1: dec %ecx\\njnz 1b\\nret", 202, 4},
        {"msr_mid_block", "mov $0x1b, %ecx\\nrdmsr\\nnop\\nwrmsr\\nnop\\nnop\\nret", 7, 4},
        {"pushes", "push %ebx\\npush %esi\\npop %esi\\npop %ebx\\nret", 5, 12},
        {"frame_written",
         "sub $100, %esp\\nmovl $0, 96(%esp)\\nmovl $0, (%esp)\\nadd $100, %esp\\nret", 5, 104},
        {"frame_entered", "sub $200, %esp\\njmp 1f\\n1: add $200, %esp\\nret", 4, 204},
    };
    Scratch scratch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(
            scratch.compile(c.name, std::string("__attribute__((naked)) void fabric_init(void) "
                                                "{ __asm__(\"") +
                                        c.code + "\"); }\n"),
            "");
        sim::ImageEngine engine(std::make_shared<const sim::ImageObject>(
            sim::ImageObject::load({scratch.object(c.name)})));
        sim::Machine machine(single_socket());
        const sim::ImageRun run = engine.run(machine, HostParams{});
        EXPECT_EQ(run.instructions, c.instructions);
        EXPECT_EQ(run.stack_depth, c.stack_depth);
    }
}

}  // namespace
}  // namespace test
