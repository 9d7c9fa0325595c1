// The simulated machine: processor nodes, their coherent links and the I/O
// chains behind them, answering the configuration accesses the module makes
// through 0xCF8/0xCFC. A Machine is a value: build one from a description,
// bind it to the current thread with ActiveMachine, and run the module.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/deadlock_check.h"
#include "model/desc.h"
#include "model/registers.h"

namespace sim {

struct AccessCounts {
    uint64_t index_writes = 0;  // 0xCF8 writes
    uint64_t data_reads = 0;    // 0xCFC reads
    uint64_t data_writes = 0;   // 0xCFC writes
    uint64_t other_port_accesses = 0;
    uint64_t cpuid = 0;
    uint64_t rdmsr = 0;
    uint64_t wrmsr = 0;
    uint64_t no_response = 0;  // configuration accesses that nobody answered
    uint64_t config_accesses() const { return data_reads + data_writes; }
};

// Who answered one configuration access.
struct Responder {
    enum class Kind : uint8_t { Node, Device, NoResponse } kind = Kind::NoResponse;
    uint8_t socket = 0;  // Node: the socket; Device: the socket at the root of its chain
    size_t chain = 0;    // Device only: index into MachineDesc::chains
    size_t device = 0;   // Device only: index into ChainDesc::devices
};

struct TraceEntry {
    uint32_t address = 0;  // bus << 20 | device << 15 | function << 12 | register, as decoded
    bool write = false;
    uint32_t value = 0;  // value written, or value read
    Responder responder;
};

// A register whose value was written during the run, with its final value.
struct RegisterValue {
    uint8_t function = 0;
    uint16_t offset = 0;
    uint32_t value = 0;
};

// The post-run check of the fabric the module left.
struct PathCheck {
    uint8_t from_node = 0;
    uint8_t to_node = 0;
    bool request_ok = false;
    bool response_ok = false;
    std::string problem;  // empty when both are fine
};

struct BroadcastCheck {
    uint8_t from_node = 0;
    bool ok = false;
    std::string problem;
};

// One chain: its bus range, its maps and its devices.
struct ChainCheck {
    size_t chain = 0;
    bool enumerated = false;  // a map of socket 0 sends buses to the chain
    std::vector<std::string> problems;
    std::vector<std::string> notes;  // what was left alone, and why that is sound
    bool ok() const { return problems.empty(); }
};

// One link, coherent or of a chain: whether it can come up at the next warm
// reset with the widths and frequency written to its two ends.
struct LinkCheck {
    bool coherent = true;
    size_t index = 0;   // coherent: into MachineDesc::links; chain: the chain
    size_t device = 0;  // chain links: the device at the far end of the link
    std::string name;   // "socket 0 link 1 <-> socket 1 link 0"
    std::vector<std::string> problems;
    std::string ends;  // with problems: both ends' values and capabilities
    std::string note;  // a link the check leaves alone, and why
    bool ok() const { return problems.empty(); }
};

struct FabricCheck {
    std::vector<PathCheck> paths;            // every ordered pair of numbered nodes
    std::vector<BroadcastCheck> broadcasts;  // every numbered node
    std::vector<DeadlockCheck> deadlocks;    // per virtual channel: requests, responses
    std::vector<std::string> maps;           // configuration maps of the nodes: problems
    std::vector<ChainCheck> chains;          // every chain
    std::vector<LinkCheck> links;            // every coherent link, then every chain link
    // Writes that reached a register no phase of the module owns, and owned
    // registers whose final value breaks their rule: problems.
    std::vector<std::string> registers;
    bool ok() const;
};

class Machine {
  public:
    explicit Machine(MachineDesc desc);

    const MachineDesc &desc() const { return desc_; }

    // The processor as the module's platform seam sees it.
    void port_write32(uint16_t port, uint32_t value);
    uint32_t port_read32(uint16_t port);
    std::array<uint32_t, 4> cpuid(uint32_t leaf);  // eax, ebx, ecx, edx
    uint64_t rdmsr(uint32_t msr, uint32_t edi);
    void wrmsr(uint32_t msr, uint64_t value);

    // Configuration access through the full decode, as the module makes it
    // (index write and data access, counted and traced like the module's own).
    uint32_t config_read(uint32_t address);
    void config_write(uint32_t address, uint32_t value);

    // Direct register access for tests and reports: no routing, not counted.
    uint32_t peek(size_t socket, uint8_t function, uint16_t offset) const;
    void poke(size_t socket, uint8_t function, uint16_t offset, uint32_t value);
    uint32_t peek_device(size_t chain, size_t device, uint16_t offset) const;
    void poke_device(size_t chain, size_t device, uint16_t offset, uint32_t value);
    // A register's value at reset, before the run wrote anything. Link widths
    // and frequencies take effect at the next warm reset: until then the link
    // runs as at reset, and the written value waits.
    uint32_t peek_reset(size_t socket, uint8_t function, uint16_t offset) const;
    uint32_t peek_device_reset(size_t chain, size_t device, uint16_t offset) const;
    uint8_t device_unit_id(size_t chain, size_t device) const;

    // Registers written during the run (by any access that reached them).
    std::vector<RegisterValue> written_registers(size_t socket) const;
    std::vector<RegisterValue> written_device_registers(size_t chain, size_t device) const;

    const AccessCounts &counts() const { return counts_; }
    void set_trace(std::function<void(const TraceEntry &)> sink) { trace_ = std::move(sink); }
    const std::function<void(const TraceEntry &)> &trace() const { return trace_; }

    // The check of the fabric as the run left it; chain bus ranges must lie
    // within `buses`, the host's bus_start to bus_max.
    FabricCheck check_fabric(BusBounds buses) const;

    // The declared row a register was built from, and which instance of it;
    // nullopt for plain storage.
    struct RegisterInfo {
        const regs::RegisterRow *row = nullptr;
        unsigned instance = 0;
        unsigned link = 0;  // link block and device link rows: the link
    };
    std::optional<RegisterInfo> register_info(size_t socket, uint8_t function,
                                              uint16_t offset) const;
    std::optional<RegisterInfo> device_register_info(size_t chain, size_t device,
                                                     uint16_t offset) const;
    // Offset of a device's slave capability; nullopt when it has none.
    std::optional<uint16_t> slave_capability_offset(size_t chain, size_t device) const;
    // Offset of the first capability of that kind in a device's list; nullopt
    // when it has none.
    std::optional<uint16_t> capability_offset(size_t chain, size_t device,
                                              CapabilityDesc::Kind kind) const;
    // The capability a device register belongs to, and its offset there: the
    // first capability of its kind in the list (the one a walk finds), when
    // the register is that capability's own (not another's header where two
    // overlap) and lies in the function's 256 bytes; nullopt otherwise, or
    // for a foreign capability.
    struct CapabilityRegister {
        CapabilityDesc::Kind kind;
        uint16_t offset;
    };
    std::optional<CapabilityRegister> capability_register(size_t chain, size_t device,
                                                          uint16_t offset) const;

  private:
    // A register file: every dword's value, and its behaviour: which bits are
    // read-only and which a written 1 clears. Behaviours are few, so each
    // dword holds an index into the file's own list of them.
    struct Behaviour {
        uint32_t read_only = 0;
        uint32_t write_one_clears = 0;
    };
    static constexpr unsigned FUNCTION_BYTES = 0x1000;
    struct RegisterFile {
        explicit RegisterFile(size_t dwords = 0) : value(dwords), kind(dwords), behaviours(1) {}
        std::vector<uint32_t> value;
        std::vector<uint32_t> reset;  // every dword's value once the machine is built
        std::vector<uint8_t> kind;    // [6:0] behaviour, [7] reached by a write
        std::vector<Behaviour> behaviours;
        std::map<uint32_t, RegisterInfo> rows;  // dword -> its declared row
        void set_reset(size_t dword, uint32_t reset, uint32_t ro = 0, uint32_t w1c = 0);
        // Builds the rows of `set` at offset `base` of `function`, their reset
        // values derived from `in`, and records each dword's row.
        // Registers at or past byte `end` of the function are not placed.
        void place(const regs::RegisterSet &set, unsigned function, unsigned base,
                   regs::ResetInput in, unsigned link = 0, unsigned end = FUNCTION_BYTES);
        void write(size_t dword, uint32_t data);
        bool written(size_t dword) const { return (kind[dword] & 0x80) != 0; }
    };

    // The far end of one of a node's coherent links.
    struct LinkPeer {
        int socket = -1;  // -1: the link is no connected coherent link
        uint8_t link = 0;
    };

    struct SocketState {
        Family family = Family::F10h;
        unsigned functions = 0;  // the functions it answers in, 0 to functions - 1
        RegisterFile regs;       // functions 0 to 4, 1024 dwords each
        std::array<LinkPeer, 8> peer;
        std::array<int, 8> chain;  // index into chains_, -1: no chain on that link
    };

    struct DeviceState {
        RegisterFile regs;                         // function 0, 1024 dwords
        uint16_t slave_offset = 0;                 // 0: no slave capability
        std::vector<CapabilityDesc> capabilities;  // in list order
        uint8_t unit_count = 1;
        uint8_t upstream_link = 0;
        // The slave capability as the module finds it: its offset, or 0 where
        // there is none, where its link registers (up to link 1's frequency
        // register) would pass the function's 256 bytes, or where they hold
        // another header of the list: the module takes such a one as absent.
        // The check reads a device's links through this.
        uint16_t usable_slave() const {
            const unsigned last = regs::device_link_frequency(1);
            if (slave_offset + last + 4u > 0x100u) {
                return 0;
            }
            for (const CapabilityDesc &c : capabilities) {
                if (c.offset > slave_offset && c.offset <= slave_offset + last) {
                    return 0;
                }
            }
            return slave_offset;
        }
    };

    struct ChainState {
        size_t socket = 0;
        uint8_t link = 0;
        size_t reachable = 0;  // devices that answer, nearest first
        std::vector<DeviceState> devices;
    };

    // Where a request ended up.
    struct Delivery {
        bool delivered = false;
        size_t socket = 0;
        unsigned crossings = 0;
        int arrival_link = -1;  // -1: it never left socket 0
    };

    // Where a request for a device number on a bus goes: the map of socket
    // 0 that holds the bus, the request's delivery to the node it names, the
    // chain at that node's link, and the device that claims the number.
    struct ChainRoute {
        int map = -1;  // -1: no enabled map holds the bus
        Delivery delivery;
        int chain = -1;   // -1: no chain there, or not the chain's own bus
        int device = -1;  // -1: no device claims the number
    };

    struct AccessResult {
        bool answered = false;
        uint32_t value = 0xFFFFFFFF;
        Responder responder;
    };

    // CPUID 8000_0008 ECX of the caller: [19:12] non-zero reports extended
    // configuration space.
    uint32_t address_sizes_ecx() const;
    void build_socket(size_t index);
    void build_link_blocks(size_t index);
    void build_chain(size_t index);

    uint32_t data_access(bool write, uint32_t value);
    AccessResult config_access(uint32_t address, bool write, uint32_t value);
    AccessResult northbridge_access(uint8_t target, uint8_t function, uint16_t offset, bool write,
                                    uint32_t value);
    AccessResult chain_access(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset,
                              bool write, uint32_t value);
    Delivery route_request(uint8_t target) const;
    ChainRoute route_chain_request(uint8_t bus, uint8_t device) const;
    void latch_arrival_link(const Delivery &delivery);
    bool route_answer(size_t socket, unsigned crossings) const;
    std::optional<std::pair<size_t, uint8_t>> cross_link(size_t socket, unsigned link) const;

    std::string check_route(const std::vector<int> &socket_of, uint8_t from, uint8_t to,
                            bool response) const;
    std::string check_broadcast(const std::vector<int> &socket_of, uint8_t from) const;
    std::string node_name(const std::vector<int> &socket_of, size_t socket) const;
    void check_chains(const std::vector<int> &socket_of, BusBounds buses, FabricCheck &check) const;
    void check_links(FabricCheck &check) const;
    void check_registers(const std::vector<int> &socket_of, FabricCheck &check) const;
    void check_totals(const std::vector<int> &socket_of, FabricCheck &check) const;

    const DeviceState &device_state(size_t chain, size_t device) const;

    MachineDesc desc_;
    AccessCounts counts_;
    std::function<void(const TraceEntry &)> trace_;
    std::vector<SocketState> sockets_;
    std::vector<ChainState> chains_;
    uint32_t index_ = 0;            // last value written to 0xCF8
    uint64_t extended_config_ = 0;  // MSR C001_001F
    uint64_t apic_base_ = 0;        // MSR 0x1B
    std::map<uint32_t, uint64_t> msrs_;
};

// Binds a machine to the calling thread for the duration of a scope: the
// platform seam of the module then reaches that machine.
class ActiveMachine {
  public:
    explicit ActiveMachine(Machine &machine);
    ~ActiveMachine();
    ActiveMachine(const ActiveMachine &) = delete;
    ActiveMachine &operator=(const ActiveMachine &) = delete;

  private:
    Machine *previous_;
};

Machine *active_machine();

}  // namespace sim
