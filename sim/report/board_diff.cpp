// The comparison of a run with a board's dump: which dump register stands
// for each register the module wrote, the renumbering of node-valued fields,
// and the field-by-field comparison by the declared rows.
#include "report/board_diff.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "model/registers.h"
#include "report/json_value.h"
#include "report/view.h"

namespace sim {

std::string FieldDifference::text() const {
    return where + " " + field + ": module " + module + ", board " + board;
}

namespace {

using report::hex;

// Capabilities in a function's list, by kind: the slave capability, Retry
// Mode, Gen3. The same kinds the model lays out.
enum class Capability { Slave, Retry, Gen3 };

std::optional<Capability> capability_kind(uint32_t header) {
    if ((header & 0xFF) != 0x08) {
        return std::nullopt;
    }
    if ((header >> 29) == 0) {
        return Capability::Slave;
    }
    if ((header >> 27) == 0x18) {
        return Capability::Retry;
    }
    if ((header >> 27) == 0x1A) {
        return Capability::Gen3;
    }
    return std::nullopt;
}

// Where each kind sits in a capability list read by `read` (offsets below 256).
template <typename Read>
std::array<std::optional<uint16_t>, 3> capability_offsets(Read read) {
    std::array<std::optional<uint16_t>, 3> found;
    const auto status = read(regs::DEVICE_STATUS);
    if (!status || !regs::CAPABILITY_LIST.get(*status)) {
        return found;
    }
    std::set<uint16_t> seen;
    auto pointer = read(regs::CAPABILITY_POINTER);
    uint16_t p = pointer ? static_cast<uint16_t>(*pointer & 0xFC) : 0;
    while (p >= 0x40 && seen.insert(p).second) {
        const auto header = read(p);
        if (!header) {
            break;
        }
        if (auto kind = capability_kind(*header)) {
            auto &slot = found[static_cast<size_t>(*kind)];
            if (!slot) {
                slot = p;
            }
        }
        p = static_cast<uint16_t>(regs::NEXT_CAPABILITY.get(*header) & 0xFC);
    }
    return found;
}

// A device name the importer writes: "BB:DD.F" or "DDDD:BB:DD.F".
std::optional<std::array<unsigned, 4>> parse_address(const std::string &name) {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    char end = 0;
    if (std::sscanf(name.c_str(), "%x:%x:%x.%u%c", &domain, &bus, &device, &function, &end) == 4 ||
        (domain = 0, std::sscanf(name.c_str(), "%x:%x.%u%c", &bus, &device, &function, &end) == 3)) {
        if (bus < 256 && device < 32 && function < 8) {
            return std::array<unsigned, 4>{domain, bus, device, function};
        }
    }
    return std::nullopt;
}

class Comparer {
  public:
    Comparer(const LspciDump &dump, const std::string &dump_name, const Scenario &scenario,
             const Machine &machine)
        : dump_(dump), scenario_(scenario), machine_(machine), reset_(scenario.machine) {
        diff_.dump = dump_name;
    }

    BoardDiff run() {
        diff_.board = scenario_.source;
        number_nodes();
        for (size_t s = 0; s < machine_.desc().sockets.size(); ++s) {
            compare_socket(s);
        }
        for (size_t c = 0; c < machine_.desc().chains.size(); ++c) {
            for (size_t d = 0; d < machine_.desc().chains[c].devices.size(); ++d) {
                compare_device(c, d);
            }
        }
        return std::move(diff_);
    }

  private:
    const DumpFunction *northbridge(size_t socket, uint8_t function) const {
        return dump_.find(0, 0, static_cast<uint8_t>(24 + socket), function);
    }

    // board_of_[m]: the board's number of the module's node m. Nodes the
    // module did not number keep their number where it is free.
    void number_nodes() {
        const report::FabricView view = report::analyze(scenario_, machine_, RunLog{});
        std::array<bool, 8> taken{};
        board_of_.fill(-1);
        for (const report::SocketView &sv : view.sockets) {
            NodeNumber n;
            n.socket = sv.index;
            // The board's number is where the board answers: device 24 + n.
            // Its F0x60 node ID is compared like any other field.
            n.board = static_cast<uint8_t>(sv.index & 7);
            n.module = sv.node;
            if (sv.node && board_of_[*sv.node] < 0 && !taken[n.board]) {
                board_of_[*sv.node] = n.board;
                taken[n.board] = true;
                diff_.renumbered = diff_.renumbered || *sv.node != n.board;
            }
            diff_.numbering.push_back(n);
        }
        for (unsigned m = 0; m < 8; ++m) {
            if (board_of_[m] < 0 && !taken[m]) {
                board_of_[m] = static_cast<int>(m);
                taken[m] = true;
            }
        }
        for (unsigned m = 0, b = 0; m < 8; ++m) {
            while (board_of_[m] < 0) {
                if (!taken[b]) {
                    board_of_[m] = static_cast<int>(b);
                    taken[b] = true;
                }
                ++b;
            }
        }
    }

    uint32_t board_node(uint32_t module_node) const {
        return static_cast<uint32_t>(board_of_[module_node & 7]);
    }

    // The module's value with its node-number fields in the board's numbering.
    uint32_t renumbered(uint8_t function, uint16_t offset, uint32_t value) const {
        if (function == 0 && offset == regs::NODE_ID_REGISTER) {
            return regs::NODE_ID.put(value, board_node(regs::NODE_ID.get(value)));
        }
        if (function == 1 && offset >= regs::CONFIG_MAP && offset < regs::CONFIG_MAP + 16) {
            return regs::MAP_NODE.put(value, board_node(regs::MAP_NODE.get(value)));
        }
        return value;
    }

    // The board's offset of the module's register: a routing entry is the
    // entry for the same node in the board's numbering.
    uint16_t board_offset(uint8_t function, uint16_t offset) const {
        if (function == 0 && offset >= regs::ROUTE_ENTRY && offset < regs::ROUTE_ENTRY + 32) {
            return static_cast<uint16_t>(regs::ROUTE_ENTRY +
                                         4 * board_node((offset - regs::ROUTE_ENTRY) / 4u));
        }
        return offset;
    }

    void compare_socket(size_t s) {
        const std::vector<RegisterValue> written = machine_.written_registers(s);
        if (written.empty()) {
            return;
        }
        const NodeNumber &n = diff_.numbering[s];
        const std::string node = "node " + std::to_string(n.board);
        if (!northbridge(s, 0) && !northbridge(s, 3)) {
            diff_.not_compared.push_back(
                {"socket " + std::to_string(s),
                 "no northbridge 00:" + hex_byte(24 + s) + " in the dump (" +
                     std::to_string(written.size()) + " registers written)"});
            return;
        }
        std::array<size_t, 8> missing_function{};
        for (const RegisterValue &r : written) {
            const DumpFunction *f = northbridge(s, r.function);
            if (!f) {
                ++missing_function[r.function & 7];
                continue;
            }
            const uint16_t offset = board_offset(r.function, r.offset);
            const std::string where = node + " " + report::register_name(r.function, offset);
            const auto board = f->dword(offset);
            if (!board) {
                diff_.not_compared.push_back(
                    {where, "not in the dump (" + std::to_string(f->bytes.size()) +
                                " bytes of 00:" + hex_byte(24 + s) + "." +
                                std::to_string(r.function) + " shown)"});
                continue;
            }
            const auto info = machine_.register_info(s, r.function, r.offset);
            compare(where, info ? info->row : nullptr, renumbered(r.function, r.offset, r.value),
                    *board, reset_.peek(s, r.function, r.offset));
        }
        for (unsigned function = 0; function < 8; ++function) {
            if (missing_function[function] != 0) {
                diff_.not_compared.push_back(
                    {node + " F" + std::to_string(function),
                     "00:" + hex_byte(24 + s) + "." + std::to_string(function) +
                         " is not in the dump (" + std::to_string(missing_function[function]) +
                         " registers written)"});
            }
        }
    }

    void compare_device(size_t c, size_t d) {
        const std::vector<RegisterValue> written = machine_.written_device_registers(c, d);
        if (written.empty()) {
            return;
        }
        const DeviceDesc &desc = machine_.desc().chains[c].devices[d];
        const std::string who = "chain " + std::to_string(c) + " device " + std::to_string(d) +
                                (desc.name.empty() ? "" : " \"" + desc.name + "\"");
        const auto address = parse_address(desc.name);
        const DumpFunction *f =
            address ? dump_.find((*address)[0], static_cast<uint8_t>((*address)[1]),
                                 static_cast<uint8_t>((*address)[2]),
                                 static_cast<uint8_t>((*address)[3]))
                    : nullptr;
        if (!f) {
            diff_.not_compared.push_back(
                {who, std::string(address ? "its address is not in the dump"
                                          : "its name is no dump address (BB:DD.F)") +
                          " (" + std::to_string(written.size()) + " registers written)"});
            return;
        }
        const auto in_model = capability_offsets([&](uint16_t o) -> std::optional<uint32_t> {
            return machine_.peek_device(c, d, o);
        });
        const auto in_dump = capability_offsets([&](uint16_t o) { return f->dword(o); });
        for (const RegisterValue &r : written) {
            // The register's place relative to its capability, moved to where
            // the real device has that capability.
            uint16_t offset = r.offset;
            bool placed = true;
            for (size_t k = 0; k < in_model.size(); ++k) {
                if (in_model[k] && r.offset >= *in_model[k] && r.offset < *in_model[k] + 0x20 &&
                    capability_at(c, d, r.offset) == static_cast<int>(k)) {
                    placed = in_dump[k].has_value();
                    offset = static_cast<uint16_t>(in_dump[k].value_or(0) + (r.offset - *in_model[k]));
                }
            }
            const std::string where = "device " + f->address();
            if (!placed) {
                diff_.not_compared.push_back(
                    {where + " " + hex(r.offset, 2), "the dump's device has no such capability"});
                continue;
            }
            const auto board = f->dword(offset);
            if (!board) {
                diff_.not_compared.push_back({where + " " + hex(offset, 2),
                                              "not in the dump (" +
                                                  std::to_string(f->bytes.size()) + " bytes shown)"});
                continue;
            }
            const auto info = machine_.device_register_info(c, d, r.offset);
            compare(where + " " + hex(offset, 2), info ? info->row : nullptr, r.value, *board,
                    reset_.peek_device(c, d, r.offset));
        }
    }

    // Which capability of the model's device a register belongs to, by its row.
    int capability_at(size_t c, size_t d, uint16_t offset) const {
        const auto info = machine_.device_register_info(c, d, offset);
        if (!info) {
            return -1;
        }
        const regs::RegisterSet *sets[] = {&regs::slave_capability(), &regs::retry_capability(),
                                           &regs::gen3_capability()};
        for (int k = 0; k < 3; ++k) {
            for (const regs::RegisterRow &row : sets[k]->rows) {
                if (&row == info->row) {
                    return k;
                }
            }
        }
        return -1;
    }

    // Field by field by the row; the bits no field covers only where the
    // module changed them from their reset value. A register without a row
    // or without fields is one value.
    void compare(const std::string &where, const regs::RegisterRow *row, uint32_t module,
                 uint32_t board, uint32_t reset) {
        ++diff_.compared;
        if (!row || row->fields.empty()) {
            if (module != board) {
                diff_.differences.push_back({where, "value", hex(module, 8), hex(board, 8), module, board});
            }
            return;
        }
        uint32_t declared = 0;
        for (const regs::Field &field : row->fields) {
            declared |= field.mask();
            // A read-only field is the part's, not the module's: where it
            // differs, the description differs from the board.
            if ((field.mask() & ~row->read_only) == 0) {
                continue;
            }
            if (field.get(module) != field.get(board)) {
                diff_.differences.push_back({where, field.name, report::field_value_text(field, module),
                                             report::field_value_text(field, board),
                                             field.get(module), field.get(board)});
            }
        }
        const uint32_t other = ~declared & ~row->read_only & (module ^ reset);
        if (((module ^ board) & other) != 0) {
            diff_.differences.push_back({where, "bits " + hex(other, 8) + " (no declared field)",
                                         hex(module & other, 8), hex(board & other, 8),
                                         module & other, board & other});
        }
    }

    static std::string hex_byte(size_t value) {
        char text[4];
        std::snprintf(text, sizeof text, "%02zx", value & 0xFF);
        return text;
    }

    const LspciDump &dump_;
    const Scenario &scenario_;
    const Machine &machine_;
    const Machine reset_;  // the same board before the run
    std::array<int, 8> board_of_{};
    BoardDiff diff_;
};

}  // namespace

BoardDiff diff_board(const LspciDump &dump, const std::string &dump_name, const Scenario &scenario,
                     const Machine &machine) {
    return Comparer(dump, dump_name, scenario, machine).run();
}

std::string diff_text(const BoardDiff &diff) {
    std::string out = "Module on " + diff.board + " against the board's firmware in " + diff.dump +
                      "\n\n";
    if (diff.renumbered) {
        out += "Node numbering: the board's firmware numbered the nodes differently; compared "
               "after renumbering, named by the board's numbers:\n";
    } else {
        out += "Node numbering: as the board's firmware numbered the nodes.\n";
    }
    for (const NodeNumber &n : diff.numbering) {
        out += "  socket " + std::to_string(n.socket) + ": board node " + std::to_string(n.board) +
               ", module " +
               (n.module ? "node " + std::to_string(*n.module) : std::string("not in the fabric")) +
               "\n";
    }
    out += "\nRegisters compared: " + std::to_string(diff.compared) + "\n";
    out += "\nDifferences (" + std::to_string(diff.differences.size()) + "):\n";
    for (const FieldDifference &d : diff.differences) {
        out += "  " + d.text() + "\n";
    }
    if (diff.differences.empty()) {
        out += "  none\n";
    }
    out += "\nNot compared (" + std::to_string(diff.not_compared.size()) + "):\n";
    for (const NotCompared &n : diff.not_compared) {
        out += "  " + n.text() + "\n";
    }
    if (diff.not_compared.empty()) {
        out += "  none\n";
    }
    if (diff.compared == 0) {
        out += "\nNothing compared: the module wrote no register that the dump holds.\n";
        return out;
    }
    out += diff.agree() ? "\nThe module and the board's firmware agree.\n"
                        : "\nThe module and the board's firmware differ in " +
                              std::to_string(diff.differences.size()) + " field(s).\n";
    return out;
}

std::string diff_json(const BoardDiff &diff) {
    using json::Value;
    Value root = Value::object();
    root.set("dump", diff.dump);
    root.set("board", diff.board);
    root.set("agree", diff.agree());
    Value numbering = Value::object();
    numbering.set("renumbered", diff.renumbered);
    Value nodes = Value::array();
    for (const NodeNumber &n : diff.numbering) {
        Value node = Value::object();
        node.set("socket", n.socket);
        node.set("board_node", static_cast<unsigned>(n.board));
        node.set("module_node", n.module ? Value(static_cast<unsigned>(*n.module)) : Value());
        nodes.push(std::move(node));
    }
    numbering.set("nodes", std::move(nodes));
    root.set("numbering", std::move(numbering));
    root.set("compared", diff.compared);
    Value differences = Value::array();
    for (const FieldDifference &d : diff.differences) {
        Value item = Value::object();
        item.set("where", d.where);
        item.set("field", d.field);
        item.set("module", d.module);
        item.set("board", d.board);
        item.set("module_value", d.module_value);
        item.set("board_value", d.board_value);
        item.set("text", d.text());
        differences.push(std::move(item));
    }
    root.set("differences", std::move(differences));
    Value not_compared = Value::array();
    for (const NotCompared &n : diff.not_compared) {
        Value item = Value::object();
        item.set("where", n.where);
        item.set("reason", n.reason);
        not_compared.push(std::move(item));
    }
    root.set("not_compared", std::move(not_compared));
    return root.dump() + "\n";
}

}  // namespace sim
