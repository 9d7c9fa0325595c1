#include "run/image_engine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

namespace {

constexpr uint32_t PAGE = ImageObject::PAGE;
constexpr uint32_t STACK_BASE = ImageEngine::STACK_END - ImageEngine::STACK_SIZE;
// The host block and the hook data: each thing the host hands the guest (the
// HostParams block first, then the topology list and each template; a
// unit-ID list each in the hook data) at the end of a run of read-only pages
// of its own, an unmapped page after it. The pages are mapped when a run
// first needs them and kept for later runs (mapping them per run would cost
// the emulator its translated code); one page of each is mapped at the
// start. Few regions keep the emulator's lookup of the region of each store
// short (64 pages mapped up front cost a tenth of a run). The hook data ends
// 1 MiB below the stack, where a message names an access "below the stack".
constexpr uint32_t FIRST_PAGES = 1;
constexpr uint32_t BELOW_STACK = 0x100000;
constexpr uint32_t HOST_BLOCK_END = ImageEngine::HOOK_DATA;
constexpr uint32_t HOOK_DATA_END = STACK_BASE - BELOW_STACK;
static_assert(ImageObject::IMAGE_END < ImageEngine::HOST_BLOCK, "the objects lie below the host");
// The caller's stack pointer at the call of fabric_init: the block's address
// is the one argument, above it the stack ends.
constexpr uint32_t CALL_ESP = ImageEngine::STACK_END - 4;
// The stub: mov esp, STACK_END; push the block's address (the first word of
// the first host page); call fabric_init; hlt. The hook entries follow, one
// `ret` each, answered before it runs: one per hook of HostParams, then the
// platform's event function of the generated hooks.
constexpr uint32_t STUB_HLT = ImageEngine::STUB + 16;
constexpr uint32_t HOOK_ENTRIES = ImageEngine::STUB + 0x100;
constexpr uint32_t HOOK_SPACING = 16;
// Unused stack is painted with this word: the lowest word that no longer
// holds it is the deepest the run wrote.
constexpr uint32_t STACK_PAINT = 0x5A5AA5A5u;
// Callee-saved registers hold these at the call; fabric_init must give them back.
constexpr std::array<std::pair<int, uint32_t>, 4> CALLEE_SAVED{{{UC_X86_REG_EBX, 0xB0B0B0B0u},
                                                                {UC_X86_REG_ESI, 0x51515151u},
                                                                {UC_X86_REG_EDI, 0xD1D1D1D1u},
                                                                {UC_X86_REG_EBP, 0xB9B9B9B9u}}};

// The hooks in HostParams order, as the guest block holds them.
enum HookSlot : uint32_t {
    LINK_EXCLUDED,
    BUS_RANGE,
    UNIT_ID_LIST,
    DEVICE_CAPS,
    CPU_LINK_LIMITS,
    IO_LINK_LIMITS,
    REGANG_VETO,
    TRAFFIC_CUSTOM,
    BUFFERS_CUSTOM,
    DEVICE_PORT_SET,
    CPU_PORT_SET,
    NOTIFY,
    HOOK_COUNT,
    PLATFORM_EVENT = HOOK_COUNT,
    ENTRY_COUNT
};
// The arguments of each hook, in 4-byte slots.
constexpr uint32_t HOOK_ARITY[ENTRY_COUNT] = {2, 4, 3, 11, 7, 6, 4, 0, 1, 7, 5, 3, 3};
constexpr const char *HOOK_NAMES[ENTRY_COUNT] = {
    "hook_link_excluded",   "hook_bus_range",       "hook_unit_id_list", "hook_device_caps",
    "hook_cpu_link_limits", "hook_io_link_limits",  "hook_regang_veto",  "hook_traffic_custom",
    "hook_buffers_custom",  "hook_device_port_set", "hook_cpu_port_set", "hook_notify",
    "board_fabric_event"};

// HostParams as the i386 build lays it out: byte-packed, 4-byte pointers.
#pragma pack(push, 1)
struct GuestHostParams {
    uint32_t topology_list;
    uint8_t bus_start;
    uint8_t bus_max;
    uint8_t bus_increment;
    uint32_t hooks[HOOK_COUNT];
};
#pragma pack(pop)
static_assert(sizeof(GuestHostParams) == 55, "the i386 HostParams is 55 bytes");
// The host block's hooks in the same order, one pointer apart.
static_assert(offsetof(HostParams, hook_notify) - offsetof(HostParams, hook_link_excluded) ==
              (HOOK_COUNT - 1) * sizeof(void *));
static_assert(ImageEngine::PLATFORM_EVENT_ENTRY == HOOK_ENTRIES + PLATFORM_EVENT * HOOK_SPACING);

std::string hex32(uint64_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(value));
    return text;
}

// What a host hook hands back as a unit-ID list runs to its second 0xFF byte
// (the end of the renumbering pairs, then the end of the chain part); the
// engine looks for them in the first MiB.
constexpr size_t MAX_HOOK_LIST = 0x100000;

// Guest pages for what the host hands over: extents of pages, each with an
// unmapped page after it, reused from run to run.
struct Pool {
    uint32_t begin = 0, end = 0;
    const char *name = "";
    struct Extent {
        uint32_t address = 0, pages = 0;
        bool used = false;
    };
    std::vector<Extent> extents;
    uint32_t cursor = 0;  // where the next extent is mapped

    size_t pages_in_use() const {
        size_t n = 0;
        for (const Extent &e : extents) {
            n += e.used ? e.pages : 0;
        }
        return n;
    }
};

// Stops the emulator when a run passes its wall-clock limit: a thread of the
// engine's own, asleep between runs (the emulator's own time limit starts a
// thread for every run that wakes every few microseconds).
class Watchdog {
  public:
    using Clock = std::chrono::steady_clock;

    ~Watchdog() { stop(); }

    // Ends the thread; the emulator may be closed after it.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void arm(uc_engine *uc, std::chrono::milliseconds limit) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { watch(); });
        }
        uc_ = uc;
        deadline_ = Clock::now() + limit;
        armed_ = true;
        fired_ = false;
        wake_.notify_one();
    }

    // Ends the watch of a run; true when the limit stopped it.
    bool disarm() {
        std::lock_guard lock(mutex_);
        armed_ = false;
        return fired_;
    }

  private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            if (!armed_) {
                wake_.wait(lock);
            } else if (Clock::now() >= deadline_) {
                fired_ = true;
                armed_ = false;
                uc_emu_stop(uc_);
            } else {
                wake_.wait_until(lock, deadline_);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    uc_engine *uc_ = nullptr;
    Clock::time_point deadline_{};
    bool armed_ = false, fired_ = false, quit_ = false;
};

}  // namespace

struct ImageEngine::State {
    uc_engine *uc = nullptr;
    const ImageObject *object = nullptr;
    ImageMode mode = ImageMode::exact;
    uint64_t limit = 0;
    uint32_t time_limit_ms = 0;
    Pool host{ImageEngine::HOST_BLOCK, HOST_BLOCK_END, "the host block", {}, 0};
    Pool data{ImageEngine::HOOK_DATA, HOOK_DATA_END, "the hook data", {}, 0};

    State(const ImageObject &image, const ImageOptions &options, ImageMode run_mode);
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    // The run in progress.
    Machine *machine = nullptr;
    const HostParams *params = nullptr;  // null: the guest's own block (run_linked)
    HookNotify platform_event = nullptr;
    uint64_t instructions = 0;
    uint64_t other_blocks = 0;  // of the stub and the hook entries: bounded, not counted
    uint32_t lowest_esp = CALL_ESP;
    uint32_t block_begin = 0;
    uint32_t block_end = 0;
    std::string fault;
    bool fault_is_limit = false;

    Watchdog watchdog;

    ~State() {
        watchdog.stop();
        if (uc != nullptr) {
            uc_close(uc);
        }
    }

    uint32_t reg(int id) const {
        uint32_t v = 0;
        uc_reg_read(uc, id, &v);
        return v;
    }
    void set_reg(int id, uint32_t v) { uc_reg_write(uc, id, &v); }

    // Where an address lies, for a message.
    std::string region(uint64_t address) const {
        for (const ImageSection &s : object->sections()) {
            if (address >= s.address && address < s.address + s.bytes.size()) {
                char offset[16];
                std::snprintf(offset, sizeof offset, "+0x%X",
                              static_cast<uint32_t>(address - s.address));
                return "in " + s.name + offset;
            }
        }
        if (address >= STACK_BASE && address < STACK_END) {
            return "in the stack";
        }
        if (address < STACK_BASE && address >= STACK_BASE - 0x100000) {
            return "below the stack (" + std::to_string(STACK_BASE - address) + " bytes past its " +
                   std::to_string(STACK_SIZE / 1024) + " KiB)";
        }
        uint8_t byte = 0;
        const bool mapped = uc_mem_read(uc, address, &byte, 1) == UC_ERR_OK;
        if (address >= HOST_BLOCK && address < HOST_BLOCK_END) {
            return mapped ? "in the host block" : "in the host block's region, between its pages";
        }
        if (address >= HOOK_DATA && address < HOOK_DATA_END) {
            return mapped ? "in the hook data" : "in the hook data's region, between its pages";
        }
        return "outside every mapped region";
    }

    std::string here() const { return object->describe(reg(UC_X86_REG_EIP)); }

    // Stops the run; the first fault is the one reported.
    void stop(const std::string &what, bool is_limit = false) {
        if (fault.empty()) {
            fault = what;
            fault_is_limit = is_limit;
        }
        uc_emu_stop(uc);
    }

    void map(uint32_t address, uint32_t size, uint32_t prot, const char *what) {
        if (uc_err e = uc_mem_map(uc, address, size, prot); e != UC_ERR_OK) {
            throw ImageError(std::string("image engine: cannot map ") + what + " at " +
                             hex32(address) + ": " + uc_strerror(e));
        }
    }

    // Places `bytes` at the end of the first free extent of `pool` that holds
    // them, mapping a new one when none does; nullopt when the region has no
    // room left.
    std::optional<uint32_t> place(Pool &pool, const std::vector<uint8_t> &bytes) {
        const auto pages =
            static_cast<uint32_t>(std::max<size_t>(1, (bytes.size() + PAGE - 1) / PAGE));
        Pool::Extent *extent = nullptr;
        for (Pool::Extent &e : pool.extents) {
            if (!e.used && e.pages >= pages) {
                extent = &e;
                break;
            }
        }
        if (extent == nullptr) {
            if (pool.cursor > pool.end || pages + 1 > (pool.end - pool.cursor) / PAGE) {
                return std::nullopt;
            }
            map(pool.cursor, pages * PAGE, UC_PROT_READ, pool.name);
            extent = &pool.extents.emplace_back(Pool::Extent{pool.cursor, pages, false});
            pool.cursor += (pages + 1) * PAGE;
        }
        extent->used = true;
        const std::vector<uint8_t> zeros(size_t{extent->pages} * PAGE, 0);
        uc_mem_write(uc, extent->address, zeros.data(), zeros.size());
        const uint32_t address =
            extent->address + extent->pages * PAGE - static_cast<uint32_t>(bytes.size());
        uc_mem_write(uc, address, bytes.data(), bytes.size());
        return address;
    }

    std::string room(const Pool &pool) const {
        return std::string(pool.name) + " region's " +
               std::to_string((pool.end - pool.begin) / 1024) + " KiB at " + hex32(pool.begin) +
               " (each thing in pages of its own, an unmapped page after it; " +
               std::to_string(pool.pages_in_use()) + " pages in use)";
    }

    uint32_t place_host(const std::vector<uint8_t> &bytes, const std::string &what) {
        const auto at = place(host, bytes);
        if (!at) {
            throw ImageLimit("image engine: " + what + " (" + std::to_string(bytes.size()) +
                             " bytes) does not fit " + room(host));
        }
        return *at;
    }

    void end_run() {
        for (Pool *pool : {&host, &data}) {
            for (Pool::Extent &e : pool->extents) {
                e.used = false;
            }
        }
        machine = nullptr;
        params = nullptr;
        platform_event = nullptr;
    }

    ImageRun run(Machine &machine, const HostParams &params);
    ImageRun run_linked(Machine &machine, uint32_t block, HookNotify platform_event);
    ImageRun execute(Machine &machine, uint32_t block);

    // ---- Hooks -------------------------------------------------------------

    // The guest's arguments of a hook call, read by the i386 calling
    // convention: 4-byte slots above the return address.
    struct Call {
        State &s;
        HookSlot slot;
        uint32_t esp;
        std::array<uint32_t, 11> words{};
        bool ok = true;

        uint32_t word(size_t i) const { return words[i]; }
        uint8_t u8(size_t i) const { return static_cast<uint8_t>(words[i]); }
        uint16_t u16(size_t i) const { return static_cast<uint16_t>(words[i]); }

        // A pointer argument must name `width` bytes of the caller's own
        // stack: above the hook's return address, below the caller's caller.
        bool in_frame(size_t i, uint32_t width) {
            const uint32_t p = words[i];
            if (p >= esp + 4 && p <= CALL_ESP && width <= CALL_ESP - p) {
                return true;
            }
            s.stop(std::string("image engine: ") + HOOK_NAMES[slot] + " was called with argument " +
                   std::to_string(i + 1) + " = " + hex32(p) + " (" + s.region(p) +
                   "), outside the caller's stack frame " + hex32(esp + 4) + " to " +
                   hex32(CALL_ESP) + "; the call returns to " + s.object->describe(s.ret_address));
            ok = false;
            return false;
        }
        template <typename T>
        T read(size_t i) {
            T v{};
            if (ok && in_frame(i, sizeof(T))) {
                uc_mem_read(s.uc, words[i], &v, sizeof(T));
            }
            return v;
        }
        template <typename T>
        void write(size_t i, T v) {
            if (ok) {
                uc_mem_write(s.uc, words[i], &v, sizeof(T));
            }
        }
    };
    uint32_t ret_address = 0;

    void hook_entry(uint32_t address) {
        const auto slot = static_cast<HookSlot>((address - HOOK_ENTRIES) / HOOK_SPACING);
        const uint32_t esp = reg(UC_X86_REG_ESP);
        Call c{*this, slot, esp};
        if (slot >= ENTRY_COUNT || (address - HOOK_ENTRIES) % HOOK_SPACING != 0 ||
            (slot == PLATFORM_EVENT ? platform_event == nullptr : params == nullptr)) {
            stop("image engine: a jump into the hook entries at " + hex32(address));
            return;
        }
        if (esp < STACK_BASE || esp + 4 + 4 * HOOK_ARITY[slot] > STACK_END) {
            stop(std::string("image engine: ") + HOOK_NAMES[slot] + " was called with ESP " +
                 hex32(esp) + ", outside the stack");
            return;
        }
        uc_mem_read(uc, esp, &ret_address, 4);
        uc_mem_read(uc, esp + 4, c.words.data(), 4 * HOOK_ARITY[slot]);
        static const HostParams none{};
        const HostParams &p = params != nullptr ? *params : none;
        uint32_t eax = reg(UC_X86_REG_EAX);
        switch (slot) {
            case LINK_EXCLUDED:
                eax = p.hook_link_excluded(c.u8(0), c.u8(1));
                break;
            case BUS_RANGE: {
                uint8_t secondary = c.read<uint8_t>(2), subordinate = c.read<uint8_t>(3);
                if (!c.ok) return;
                eax = p.hook_bus_range(c.u8(0), c.u8(1), &secondary, &subordinate);
                c.write(2, secondary);
                c.write(3, subordinate);
                break;
            }
            case UNIT_ID_LIST: {
                const uint32_t guest = c.read<uint32_t>(2);
                if (!c.ok) return;
                // The host's pointer starts as the guest's: null, or a marker
                // that says the hook left it alone.
                static const uint8_t untouched = 0;
                const uint8_t *list = guest == 0 ? nullptr : &untouched;
                eax = p.hook_unit_id_list(c.u8(0), c.u8(1), &list);
                if (list != &untouched) {
                    uint32_t placed = 0;
                    if (list != nullptr && !place_list(list, placed)) {
                        return;
                    }
                    c.write(2, placed);
                }
                break;
            }
            case DEVICE_CAPS: {
                uint8_t in = c.read<uint8_t>(8), out = c.read<uint8_t>(9);
                uint16_t freq = c.read<uint16_t>(10);
                if (!c.ok) return;
                p.hook_device_caps(c.u8(0), c.u8(1), c.u8(2), c.u8(3), c.u8(4), c.u8(5), c.word(6),
                                   c.u8(7), &in, &out, &freq);
                c.write(8, in);
                c.write(9, out);
                c.write(10, freq);
                break;
            }
            case CPU_LINK_LIMITS: {
                uint8_t a_to_b = c.read<uint8_t>(4), b_to_a = c.read<uint8_t>(5);
                uint16_t mask = c.read<uint16_t>(6);
                if (!c.ok) return;
                p.hook_cpu_link_limits(c.u8(0), c.u8(1), c.u8(2), c.u8(3), &a_to_b, &b_to_a, &mask);
                c.write(4, a_to_b);
                c.write(5, b_to_a);
                c.write(6, mask);
                break;
            }
            case IO_LINK_LIMITS: {
                uint8_t down = c.read<uint8_t>(3), up = c.read<uint8_t>(4);
                uint16_t mask = c.read<uint16_t>(5);
                if (!c.ok) return;
                p.hook_io_link_limits(c.u8(0), c.u8(1), c.u8(2), &down, &up, &mask);
                c.write(3, down);
                c.write(4, up);
                c.write(5, mask);
                break;
            }
            case REGANG_VETO:
                eax = p.hook_regang_veto(c.u8(0), c.u8(1), c.u8(2), c.u8(3));
                break;
            case TRAFFIC_CUSTOM:
                eax = p.hook_traffic_custom();
                break;
            case BUFFERS_CUSTOM:
                eax = p.hook_buffers_custom(c.u8(0));
                break;
            case DEVICE_PORT_SET: {
                uint8_t in = c.read<uint8_t>(4), out = c.read<uint8_t>(5),
                        freq = c.read<uint8_t>(6);
                if (!c.ok) return;
                p.hook_device_port_set(c.u8(0), c.u8(1), c.u8(2), c.u8(3), &in, &out, &freq);
                c.write(4, in);
                c.write(5, out);
                c.write(6, freq);
                break;
            }
            case CPU_PORT_SET: {
                uint8_t in = c.read<uint8_t>(2), out = c.read<uint8_t>(3),
                        freq = c.read<uint8_t>(4);
                if (!c.ok) return;
                p.hook_cpu_port_set(c.u8(0), c.u8(1), &in, &out, &freq);
                c.write(2, in);
                c.write(3, out);
                c.write(4, freq);
                break;
            }
            case NOTIFY:
            case PLATFORM_EVENT: {
                // The record: its length byte, then the data bytes.
                const uint8_t length = c.read<uint8_t>(2);
                if (!c.ok) return;
                std::array<uint8_t, 256> record{};
                record[0] = length;
                if (length > 1) {
                    if (!c.in_frame(2, length)) return;
                    uc_mem_read(uc, c.word(2), record.data(), length);
                }
                (slot == NOTIFY ? p.hook_notify : platform_event)(c.u8(0), c.u16(1), record.data());
                break;
            }
            case ENTRY_COUNT:
                return;
        }
        // The hook's return: EAX, then back to the caller, its return address
        // slot painted again (the hook's stack is the host's, not the image's).
        set_reg(UC_X86_REG_EAX, eax);
        set_reg(UC_X86_REG_ESP, esp + 4);
        set_reg(UC_X86_REG_EIP, ret_address);
        uc_mem_write(uc, esp, &STACK_PAINT, 4);
    }

    // Copies a unit-ID list the host handed back into the hook data; false
    // when the run was stopped.
    bool place_list(const uint8_t *list, uint32_t &placed) {
        size_t length = 0;
        for (int ends = 0; ends < 2; ++length) {
            if (length == MAX_HOOK_LIST) {
                stop(
                    "image engine: hook_unit_id_list handed back a list without two 0xFF end "
                    "bytes in its first " +
                        std::to_string(MAX_HOOK_LIST / 1024) +
                        " KiB, the most the engine copies into the guest",
                    true);
                return false;
            }
            ends += list[length] == 0xFF;
        }
        const auto at = place(data, std::vector<uint8_t>(list, list + length));
        if (!at) {
            stop("image engine: a unit-ID list of " + std::to_string(length) +
                     " bytes does not fit " + room(data),
                 true);
            return false;
        }
        placed = *at;
        return true;
    }
};

namespace {

using State = ImageEngine::State;

// Every callback catches: nothing may unwind through the emulator.
template <typename F>
void guarded(State *s, F &&f) {
    try {
        f();
    } catch (const std::exception &e) {
        s->stop(std::string("image engine: ") + e.what() + " at " + s->here());
    }
}

// Every block counts towards the limit: one of the object's by the
// instructions the disassembly knows to start in it, at least one (a jump
// into the middle of an instruction starts a block of none it knows); one
// of the stub or the hook entries as one, kept out of the object's count.
void on_block(uc_engine *, uint64_t address, uint32_t size, void *user) {
    auto *s = static_cast<State *>(user);
    const auto a = static_cast<uint32_t>(address);
    s->block_begin = a;
    s->block_end = a + size;
    if (a >= ImageEngine::STUB && a < ImageEngine::STUB + PAGE) {
        ++s->other_blocks;
    } else {
        s->instructions += std::max<uint64_t>(1, s->object->instructions_in(a, a + size));
        s->lowest_esp = std::min(s->lowest_esp, s->reg(UC_X86_REG_ESP));
    }
    if (s->instructions + s->other_blocks > s->limit) {
        s->stop("image engine: the run passed the limit of " + std::to_string(s->limit) +
                " instructions" +
                (s->limit == ImageOptions::DEFAULT_INSTRUCTION_LIMIT
                     ? " (about ten times what the module needs on the largest fabric)"
                     : "") +
                " at " + s->object->describe(a));
    }
}

// After an emulated instruction the block goes on at the next one: the rest
// of the block, counted at its start, is counted again from there.
void skip_instruction(State *s, uint32_t address) {
    if (s->mode == ImageMode::exact && address >= s->block_begin && address < s->block_end) {
        s->instructions -= s->object->instructions_in(address + 2, s->block_end);
    }
    s->set_reg(UC_X86_REG_EIP, address + 2);
}

void on_rdmsr(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *s = static_cast<State *>(user);
    guarded(s, [&] {
        const uint64_t v = s->machine->rdmsr(s->reg(UC_X86_REG_ECX), s->reg(UC_X86_REG_EDI));
        s->set_reg(UC_X86_REG_EAX, static_cast<uint32_t>(v));
        s->set_reg(UC_X86_REG_EDX, static_cast<uint32_t>(v >> 32));
        skip_instruction(s, static_cast<uint32_t>(address));
    });
}

void on_wrmsr(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *s = static_cast<State *>(user);
    guarded(s, [&] {
        const uint64_t v =
            static_cast<uint64_t>(s->reg(UC_X86_REG_EDX)) << 32 | s->reg(UC_X86_REG_EAX);
        s->machine->wrmsr(s->reg(UC_X86_REG_ECX), v);
        skip_instruction(s, static_cast<uint32_t>(address));
    });
}

void on_hook_entry(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *s = static_cast<State *>(user);
    guarded(s, [&] { s->hook_entry(static_cast<uint32_t>(address)); });
}

bool port_size_ok(State *s, uint32_t port, int size, const char *what) {
    if (size == 4) {
        return true;
    }
    s->stop("image engine: a " + std::to_string(size) + "-byte port " + what + " of port " +
            hex32(port) + " at " + s->here() + ": the platform makes 32-bit accesses only");
    return false;
}

uint32_t on_in(uc_engine *, uint32_t port, int size, void *user) {
    auto *s = static_cast<State *>(user);
    uint32_t value = 0xFFFFFFFF;
    guarded(s, [&] {
        if (port_size_ok(s, port, size, "read")) {
            value = s->machine->port_read32(static_cast<uint16_t>(port));
        }
    });
    return value;
}

void on_out(uc_engine *, uint32_t port, int size, uint32_t value, void *user) {
    auto *s = static_cast<State *>(user);
    guarded(s, [&] {
        if (port_size_ok(s, port, size, "write")) {
            s->machine->port_write32(static_cast<uint16_t>(port), value);
        }
    });
}

int on_cpuid(uc_engine *, void *user) {
    auto *s = static_cast<State *>(user);
    guarded(s, [&] {
        const auto r = s->machine->cpuid(s->reg(UC_X86_REG_EAX));
        s->set_reg(UC_X86_REG_EAX, r[0]);
        s->set_reg(UC_X86_REG_EBX, r[1]);
        s->set_reg(UC_X86_REG_ECX, r[2]);
        s->set_reg(UC_X86_REG_EDX, r[3]);
    });
    return 1;  // the instruction is answered: not executed
}

bool on_bad_memory(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
    auto *s = static_cast<State *>(user);
    const char *what = "an access";
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
            what = "a read of unmapped memory";
            break;
        case UC_MEM_WRITE_UNMAPPED:
            what = "a write to unmapped memory";
            break;
        case UC_MEM_FETCH_UNMAPPED:
            what = "a jump to unmapped memory";
            break;
        case UC_MEM_WRITE_PROT:
            what = "a write to read-only memory";
            break;
        case UC_MEM_READ_PROT:
            what = "a read of unreadable memory";
            break;
        case UC_MEM_FETCH_PROT:
            what = "a jump to memory that is not code";
            break;
        default:
            break;
    }
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    s->stop("image engine: " + std::string(what) + ", " + std::to_string(size) + " bytes at " +
            hex32(address) + " (" + s->region(address) + "), " +
            (fetch ? "reached from the block at " + s->object->describe(s->block_begin)
                   : "by the instruction at " + s->here()));
    return false;
}

// The exact mode's memory hook (below): it does nothing.
void on_no_access(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *) {}

bool on_invalid_instruction(uc_engine *, void *user) {
    auto *s = static_cast<State *>(user);
    s->stop("image engine: an invalid instruction at " + s->here());
    return false;
}

void on_interrupt(uc_engine *, uint32_t number, void *user) {
    auto *s = static_cast<State *>(user);
    s->stop("image engine: processor exception or interrupt " + std::to_string(number) + " at " +
            s->here());
}

}  // namespace

ImageEngine::State::State(const ImageObject &image, const ImageOptions &options, ImageMode run_mode)
    : object(&image),
      mode(run_mode),
      limit(options.instruction_limit),
      time_limit_ms(options.time_limit_ms) {
    State &s = *this;
    const auto entry = image.symbol("fabric_init");
    if (!entry) {
        throw ImageError(image.path() + ": does not define fabric_init");
    }
    if (!image.in_code(*entry)) {
        throw ImageError(image.path() + ": fabric_init is at " + hex32(*entry) +
                         ", outside the object's code sections");
    }
    if (uc_err e = uc_open(UC_ARCH_X86, UC_MODE_32, &s.uc); e != UC_ERR_OK) {
        throw ImageError(std::string("image engine: the emulator cannot be opened: ") +
                         uc_strerror(e));
    }
    for (const ImageSection &section : image.sections()) {
        const uint32_t first = section.address / PAGE * PAGE;
        const uint32_t end =
            (section.address + static_cast<uint32_t>(section.bytes.size()) + PAGE - 1) / PAGE *
            PAGE;
        const uint32_t prot = UC_PROT_READ | (section.writable ? UC_PROT_WRITE : 0) |
                              (section.executable ? UC_PROT_EXEC : 0);
        s.map(first, end - first, prot, section.name.c_str());
        uc_mem_write(s.uc, section.address, section.bytes.data(), section.bytes.size());
    }

    std::vector<uint8_t> stub = {0xBC, 0,    0, 0, 0,     // mov esp, STACK_END
                                 0xFF, 0x35, 0, 0, 0, 0,  // push dword [HOST_BLOCK]
                                 0xE8, 0,    0, 0, 0,     // call fabric_init
                                 0xF4};                   // hlt
    static_assert(STUB_HLT == STUB + 16);
    const uint32_t rel = *entry - STUB_HLT;
    std::memcpy(&stub[1], &STACK_END, 4);
    std::memcpy(&stub[7], &HOST_BLOCK, 4);
    std::memcpy(&stub[12], &rel, 4);
    stub.resize(HOOK_ENTRIES - STUB + ENTRY_COUNT * HOOK_SPACING, 0xCC);
    for (uint32_t k = 0; k < ENTRY_COUNT; ++k) {
        stub[HOOK_ENTRIES - STUB + k * HOOK_SPACING] = 0xC3;  // ret
    }
    s.map(STUB, PAGE, UC_PROT_READ | UC_PROT_EXEC, "the start stub");
    uc_mem_write(s.uc, STUB, stub.data(), stub.size());
    s.map(STACK_BASE, STACK_SIZE, UC_PROT_READ | UC_PROT_WRITE, "the stack");
    for (Pool *pool : {&s.host, &s.data}) {
        pool->cursor = pool->begin;
        for (uint32_t k = 0; k < FIRST_PAGES; ++k) {
            s.map(pool->cursor, PAGE, UC_PROT_READ, pool->name);
            pool->extents.push_back({pool->cursor, 1, false});
            pool->cursor += 2 * PAGE;
        }
    }

    uc_hook h;
    bool ok = true;
    if (mode == ImageMode::exact) {
        ok &= uc_hook_add(s.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), &s, 1, 0) ==
              UC_ERR_OK;
        // A memory hook on a range nothing uses: with one installed the
        // emulator keeps the instruction pointer exact at every access, so
        // that a fault names the instruction that made it and not the start
        // of its block; it also takes every load off the emulator's fast path.
        ok &= uc_hook_add(s.uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void *>(on_no_access), &s, 0xFFFFF000u,
                          0xFFFFF001u) == UC_ERR_OK;
    }
    ok &= uc_hook_add(s.uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(on_hook_entry), &s,
                      HOOK_ENTRIES, HOOK_ENTRIES + ENTRY_COUNT * HOOK_SPACING - 1) == UC_ERR_OK;
    for (uint32_t at : image.rdmsr_sites()) {
        ok &= uc_hook_add(s.uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(on_rdmsr), &s, at, at) ==
              UC_ERR_OK;
    }
    for (uint32_t at : image.wrmsr_sites()) {
        ok &= uc_hook_add(s.uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(on_wrmsr), &s, at, at) ==
              UC_ERR_OK;
    }
    ok &= uc_hook_add(s.uc, &h, UC_HOOK_INSN, reinterpret_cast<void *>(on_in), &s, 1, 0,
                      UC_X86_INS_IN) == UC_ERR_OK;
    ok &= uc_hook_add(s.uc, &h, UC_HOOK_INSN, reinterpret_cast<void *>(on_out), &s, 1, 0,
                      UC_X86_INS_OUT) == UC_ERR_OK;
    ok &= uc_hook_add(s.uc, &h, UC_HOOK_INSN, reinterpret_cast<void *>(on_cpuid), &s, 1, 0,
                      UC_X86_INS_CPUID) == UC_ERR_OK;
    ok &= uc_hook_add(s.uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_bad_memory), &s, 1,
                      0) == UC_ERR_OK;
    ok &= uc_hook_add(s.uc, &h, UC_HOOK_INSN_INVALID,
                      reinterpret_cast<void *>(on_invalid_instruction), &s, 1, 0) == UC_ERR_OK;
    ok &= uc_hook_add(s.uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), &s, 1, 0) ==
          UC_ERR_OK;
    if (!ok) {
        throw ImageError("image engine: the emulator's hooks cannot be installed");
    }
}

ImageEngine::ImageEngine(std::shared_ptr<const ImageObject> object, ImageOptions options)
    : object_(std::move(object)),
      options_(options),
      state_(std::make_unique<State>(*object_, options_, options_.mode)) {}

ImageEngine::~ImageEngine() = default;

namespace {

// Runs `attempt` on `state`; in the fast mode a fault runs it again in the
// exact mode on the machine as it was, for the exact fault.
template <typename Attempt>
ImageRun with_replay(ImageEngine::State &state, std::unique_ptr<ImageEngine::State> &exact,
                     const ImageObject &object, const ImageOptions &options, Machine &machine,
                     Attempt attempt) {
    if (state.mode == ImageMode::exact) {
        return attempt(state);
    }
    const Machine before = machine;
    try {
        return attempt(state);
    } catch (const ImageFault &fast) {
        machine = before;
        if (!exact) {
            exact = std::make_unique<ImageEngine::State>(object, options, ImageMode::exact);
        }
        attempt(*exact);
        // The exact run went through: the fast one met its time limit alone.
        throw;
    }
}

}  // namespace

ImageRun ImageEngine::run(Machine &machine, const HostParams &params) {
    return with_replay(*state_, exact_, *object_, options_, machine,
                       [&](State &s) { return s.run(machine, params); });
}

ImageRun ImageEngine::run_linked(Machine &machine, uint32_t block, HookNotify platform_event) {
    return with_replay(*state_, exact_, *object_, options_, machine,
                       [&](State &s) { return s.run_linked(machine, block, platform_event); });
}

ImageRun ImageEngine::State::run(Machine &machine, const HostParams &params) {
    State &s = *this;
    s.params = &params;
    s.platform_event = nullptr;
    struct EndRun {
        State &s;
        ~EndRun() { s.end_run(); }
    } end_run{s};

    // The guest's host block: the numbers, a guest entry per hook, and the
    // topology list with each template in pages of its own.
    GuestHostParams guest{};
    guest.bus_start = params.bus_start;
    guest.bus_max = params.bus_max;
    guest.bus_increment = params.bus_increment;
    const void *const hooks[HOOK_COUNT] = {
        reinterpret_cast<const void *>(params.hook_link_excluded),
        reinterpret_cast<const void *>(params.hook_bus_range),
        reinterpret_cast<const void *>(params.hook_unit_id_list),
        reinterpret_cast<const void *>(params.hook_device_caps),
        reinterpret_cast<const void *>(params.hook_cpu_link_limits),
        reinterpret_cast<const void *>(params.hook_io_link_limits),
        reinterpret_cast<const void *>(params.hook_regang_veto),
        reinterpret_cast<const void *>(params.hook_traffic_custom),
        reinterpret_cast<const void *>(params.hook_buffers_custom),
        reinterpret_cast<const void *>(params.hook_device_port_set),
        reinterpret_cast<const void *>(params.hook_cpu_port_set),
        reinterpret_cast<const void *>(params.hook_notify)};
    for (uint32_t k = 0; k < HOOK_COUNT; ++k) {
        guest.hooks[k] = hooks[k] != nullptr ? HOOK_ENTRIES + k * HOOK_SPACING : 0;
    }
    std::vector<uint8_t> block(sizeof guest);
    // The first host page: the block at its end (written once the list is
    // placed), its address in the first word for the stub.
    const uint32_t block_at = s.place_host(block, "the HostParams block");
    if (params.topology_list != nullptr) {
        std::vector<uint32_t> list;
        for (const TopologyGraph *const *entry = params.topology_list; *entry != nullptr; ++entry) {
            // A record of 1 + 2 N N bytes; a node count outside 1 to 8 is
            // its first byte alone, all the module may read of it.
            const TopologyGraph *t = *entry;
            const uint8_t n = t[0];
            const size_t size = n >= 1 && n <= 8 ? HT_TOPOLOGY_SIZE(n) : 1;
            list.push_back(
                s.place_host(std::vector<uint8_t>(t, t + size),
                             "template " + std::to_string(list.size()) + " of the topology list"));
        }
        list.push_back(0);
        std::vector<uint8_t> bytes(list.size() * 4);
        std::memcpy(bytes.data(), list.data(), bytes.size());
        guest.topology_list = s.place_host(
            bytes, "the topology list of " + std::to_string(list.size() - 1) + " templates");
    }
    std::memcpy(block.data(), &guest, sizeof guest);
    uc_mem_write(s.uc, block_at, block.data(), block.size());
    return execute(machine, block_at);
}

ImageRun ImageEngine::State::run_linked(Machine &machine, uint32_t block,
                                        HookNotify platform_event) {
    State &s = *this;
    s.params = nullptr;
    s.platform_event = platform_event;
    struct EndRun {
        State &s;
        ~EndRun() { s.end_run(); }
    } end_run{s};
    s.place_host({}, "the first page");  // the first host page, for the block's address
    return execute(machine, block);
}

ImageRun ImageEngine::State::execute(Machine &machine, uint32_t block) {
    State &s = *this;
    s.machine = &machine;
    s.instructions = 0;
    s.other_blocks = 0;
    s.fault_is_limit = false;
    s.lowest_esp = CALL_ESP;
    s.block_begin = s.block_end = 0;
    s.fault.clear();
    uc_mem_write(s.uc, HOST_BLOCK, &block, 4);

    // The stack painted, the registers at known values.
    const std::vector<uint32_t> paint(STACK_SIZE / 4, STACK_PAINT);
    uc_mem_write(s.uc, STACK_BASE, paint.data(), STACK_SIZE);
    for (int r : {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESP}) {
        s.set_reg(r, 0);
    }
    for (const auto &[r, v] : CALLEE_SAVED) {
        s.set_reg(r, v);
    }
    s.set_reg(UC_X86_REG_EFLAGS, 0x2);

    s.watchdog.arm(s.uc, std::chrono::milliseconds(s.time_limit_ms));
    const uc_err e = uc_emu_start(s.uc, STUB, STUB_HLT, 0, 0);
    if (s.watchdog.disarm() && s.fault.empty()) {
        s.fault = "image engine: the run passed the time limit of " +
                  std::to_string(s.time_limit_ms) + " ms at " + s.here();
    }
    if (!s.fault.empty()) {
        if (s.fault_is_limit) {
            throw ImageLimit(s.fault);
        }
        throw ImageFault(s.fault);
    }
    if (e != UC_ERR_OK) {
        throw ImageFault(std::string("image engine: the emulator stopped: ") + uc_strerror(e) +
                         " at " + s.here());
    }
    if (s.reg(UC_X86_REG_EIP) != STUB_HLT) {
        throw ImageFault("image engine: the run stopped at " + s.here() +
                         " before fabric_init returned");
    }
    if (s.reg(UC_X86_REG_ESP) != CALL_ESP) {
        throw ImageFault("image engine: fabric_init returned with ESP " +
                         hex32(s.reg(UC_X86_REG_ESP)) + ", not the caller's " + hex32(CALL_ESP));
    }
    for (const auto &[r, v] : CALLEE_SAVED) {
        if (s.reg(r) != v) {
            throw ImageFault("image engine: fabric_init did not restore a callee-saved register: " +
                             hex32(s.reg(r)) + " where the caller had " + hex32(v));
        }
    }

    // The deepest the run reached: the lowest word written, or (exact mode)
    // the lowest stack pointer at the start of a block, whichever is lower.
    std::vector<uint32_t> stack(STACK_SIZE / 4);
    uc_mem_read(s.uc, STACK_BASE, stack.data(), STACK_SIZE);
    const auto written =
        std::find_if(stack.begin(), stack.end(), [](uint32_t w) { return w != STACK_PAINT; });
    const uint32_t lowest_written = STACK_BASE + static_cast<uint32_t>(written - stack.begin()) * 4;
    ImageRun run;
    run.instructions = s.instructions;
    run.stack_depth = CALL_ESP - std::min(s.lowest_esp, lowest_written);
    return run;
}

namespace {

void on_covered_block(uc_engine *, uint64_t address, uint32_t size, void *coverage) {
    static_cast<ImageCoverage *>(coverage)->mark(static_cast<uint32_t>(address), size);
}

}  // namespace

void ImageEngine::set_coverage(ImageCoverage *coverage) {
    uc_engine *uc = state_->uc;
    if (coverage_hook_ != 0) {
        uc_hook_del(uc, coverage_hook_);
        coverage_hook_ = 0;
    }
    if (coverage != nullptr) {
        uc_hook h = 0;
        if (uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_covered_block), coverage,
                        1, 0) != UC_ERR_OK) {
            throw ImageError("image engine: the coverage hook cannot be installed");
        }
        coverage_hook_ = h;
    }
    // Code translated before the change holds the hooks it was translated with.
    uc_ctl(uc, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0));
}

}  // namespace sim
