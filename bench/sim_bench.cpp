// Speed of the simulated machine: configuration accesses through the full
// 0xCF8/0xCFC decode, and whole module runs on eight-node machines, by the
// host build and by the firmware object on the image engine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "htfabric/htfabric.h"
#include "model/machine.h"
#include "run/image_engine.h"

namespace {

using sim::Family;
using sim::MachineDesc;

uint32_t index_of(unsigned bus, unsigned device, unsigned function, unsigned reg) {
    return 0x80000000u | (reg & 0xF00u) << 16 | bus << 16 | device << 11 | function << 8 |
           (reg & 0xFCu);
}

sim::LinkEnd end(unsigned socket, unsigned link) {
    sim::LinkEnd e;
    e.socket = static_cast<uint8_t>(socket);
    e.link = static_cast<uint8_t>(link);
    e.caps.freq_cap = 0x0FFF;
    return e;
}

sim::ChainDesc southbridge_chain(unsigned socket, unsigned link) {
    sim::ChainDesc chain;
    chain.socket = static_cast<uint8_t>(socket);
    chain.link = static_cast<uint8_t>(link);
    for (unsigned i = 0; i < 3; ++i) {
        sim::DeviceDesc d;
        d.vendor_device_id = 0x74500022u + i;
        d.unit_count = static_cast<uint8_t>(i == 0 ? 2 : 1);
        d.retry_capability = true;
        d.gen3_capability = i == 0;
        chain.devices.push_back(d);
    }
    return chain;
}

MachineDesc sockets(unsigned count) {
    MachineDesc desc;
    for (unsigned i = 0; i < count; ++i) {
        sim::SocketDesc s;
        s.family = Family::F10h;
        s.name = "cpu" + std::to_string(i);
        desc.sockets.push_back(s);
    }
    return desc;
}

// Eight nodes, every pair joined: links 0 to 6 of each socket, link 7 of
// socket 0 carries the southbridge chain.
MachineDesc fully_connected_8() {
    MachineDesc desc = sockets(8);
    for (unsigned i = 0; i < 8; ++i) {
        for (unsigned j = i + 1; j < 8; ++j) {
            desc.links.push_back({end(i, j - 1), end(j, i)});
        }
    }
    desc.sockets[0].sb_link = 7;
    desc.chains.push_back(southbridge_chain(0, 7));
    return desc;
}

// Eight nodes as a ladder: rails 0-2-4-6 and 1-3-5-7, rungs 0-1, 2-3, 4-5,
// 6-7; a chain on link 3 of sockets 0 and 7.
MachineDesc ladder_8() {
    MachineDesc desc = sockets(8);
    for (unsigned r = 0; r < 4; ++r) {
        desc.links.push_back({end(2 * r, 0), end(2 * r + 1, 0)});  // rung
    }
    for (unsigned s = 0; s + 2 < 8; ++s) {
        desc.links.push_back({end(s, 1), end(s + 2, 2)});  // rail
    }
    desc.sockets[0].sb_link = 3;
    desc.chains.push_back(southbridge_chain(0, 3));
    desc.chains.push_back(southbridge_chain(7, 3));
    return desc;
}

// Accesses through the decode: node 0 itself, a node two hops away, and a
// device on a chain, each one index write and one data read.
void BM_ConfigAccess(benchmark::State &state) {
    MachineDesc desc = sockets(3);
    desc.links.push_back({end(0, 0), end(1, 1)});
    desc.links.push_back({end(1, 0), end(2, 1)});
    desc.chains.push_back(southbridge_chain(0, 2));
    sim::Machine m(desc);
    m.poke(0, 0, 0x6C, 0);
    m.poke(0, 0, 0x48, 0x00000402);  // target 2 out of link 0
    m.poke(1, 0, 0x6C, 0);
    m.poke(1, 0, 0x48, 0x00000402);
    m.poke(1, 0, 0x40, 0x00000804);  // node 0 out of link 1
    m.poke(0, 1, 0xE0, 0x10100203);  // bus 0x10 to link 2 of node 0
    m.poke(0, 0, 0xD4, 0x1000);      // link 2 holds bus 0x10
    const uint32_t indices[3] = {index_of(0, 24, 0, 0x60), index_of(0, 26, 3, 0xE8),
                                 index_of(0x10, 0, 0, 0x40)};
    for (const uint32_t index : indices) {
        m.port_write32(0xCF8, index);
        if (m.port_read32(0xCFC) == 0xFFFFFFFFu) {
            state.SkipWithError("the benchmark machine does not answer");
            return;
        }
    }
    const auto which = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        m.port_write32(0xCF8, indices[which]);
        benchmark::DoNotOptimize(m.port_read32(0xCFC));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["no_response"] = static_cast<double>(m.counts().no_response);
}
BENCHMARK(BM_ConfigAccess)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"target"});

// The host block of every whole run: no hooks, every bus, 32 buses a chain.
HostParams bench_host() {
    HostParams host;
    std::memset(&host, 0, sizeof host);
    host.bus_start = 0x00;
    host.bus_max = 0xFF;
    host.bus_increment = 0x20;
    return host;
}

// Whole runs of the module, a fresh machine each time.
void BM_FullRun(benchmark::State &state, MachineDesc (*make)()) {
    const MachineDesc desc = make();
    HostParams host = bench_host();
    uint64_t accesses = 0;
    for (auto _ : state) {
        sim::Machine m(desc);
        sim::ActiveMachine bound(m);
        fabric_init(&host);
        accesses = m.counts().config_accesses();
        benchmark::DoNotOptimize(accesses);
    }
    state.counters["accesses_per_run"] = static_cast<double>(accesses);
    state.counters["accesses_per_second"] =
        benchmark::Counter(static_cast<double>(accesses) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
// The firmware object of HTFABRIC_IMAGE, or the one make firmware built.
std::shared_ptr<const sim::ImageObject> bench_image(benchmark::State &state) {
    const char *path = std::getenv("HTFABRIC_IMAGE");
    try {
        return std::make_shared<const sim::ImageObject>(
            sim::ImageObject::load({path ? path : HTFABRIC_DEFAULT_IMAGE}));
    } catch (const sim::ImageError &e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

// The same runs of the firmware object on the image engine, in the exact or
// the fast mode. `fresh`: a new engine each run, as the tool makes it (the
// emulator opened, the code translated anew); otherwise one engine for every
// run, as the tests use it.
void BM_ImageRun(benchmark::State &state, MachineDesc (*make)(), sim::ImageMode mode, bool fresh) {
    const auto object = bench_image(state);
    if (!object) {
        return;
    }
    const MachineDesc desc = make();
    HostParams host = bench_host();
    auto engine = std::make_unique<sim::ImageEngine>(object, sim::ImageOptions{.mode = mode});
    uint64_t instructions = 0;
    for (auto _ : state) {
        if (fresh) {
            engine = std::make_unique<sim::ImageEngine>(object, sim::ImageOptions{.mode = mode});
        }
        sim::Machine m(desc);
        instructions = engine->run(m, host).instructions;
        benchmark::DoNotOptimize(instructions);
    }
    state.counters["instructions_per_run"] = static_cast<double>(instructions);
}

// The two engines side by side: each iteration one host run and one image
// run of the same machine, each timed; `ratio` is the image run's time over
// the host run's, both summed over every iteration.
void BM_ImageOverHost(benchmark::State &state, MachineDesc (*make)(), sim::ImageMode mode) {
    const auto object = bench_image(state);
    if (!object) {
        return;
    }
    const MachineDesc desc = make();
    HostParams host = bench_host();
    sim::ImageEngine engine(object, sim::ImageOptions{.mode = mode});
    using Clock = std::chrono::steady_clock;
    Clock::duration host_time{}, image_time{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            sim::Machine m(desc);
            sim::ActiveMachine bound(m);
            fabric_init(&host);
        }
        const auto t1 = Clock::now();
        {
            sim::Machine m(desc);
            benchmark::DoNotOptimize(engine.run(m, host));
        }
        host_time += t1 - t0;
        image_time += Clock::now() - t1;
    }
    const auto us = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["host_us"] = us(host_time);
    state.counters["image_us"] = us(image_time);
    state.counters["ratio"] = us(image_time) / us(host_time);
}

// Building a machine from its description, the fixed cost of every run.
void BM_Build(benchmark::State &state) {
    const MachineDesc desc = fully_connected_8();
    for (auto _ : state) {
        sim::Machine m(desc);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FullRun, fully_connected_8, fully_connected_8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FullRun, ladder_8, ladder_8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ImageRun, ladder_8, ladder_8, sim::ImageMode::exact, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ImageRun, ladder_8_fresh_engine, ladder_8, sim::ImageMode::exact, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ImageRun, ladder_8_fast, ladder_8, sim::ImageMode::fast, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ImageOverHost, ladder_8, ladder_8, sim::ImageMode::exact)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ImageOverHost, ladder_8_fast, ladder_8, sim::ImageMode::fast)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
