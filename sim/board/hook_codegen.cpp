/*
 * Turns the host block of a Scenario into one C source text. generate_hooks_c() runs a Generator,
 * whose steps append to a single string in a fixed order: the leading comment and includes, the
 * topology tables, the hook functions and last the HostParams initialiser. A step whose part of
 * the block is unset writes nothing; one that writes a hook notes its slot in installed_, which
 * params() reads at the end. Function and Match build the rule-based hooks: Match turns a rule's
 * set fields into a C condition, and Function orders the resulting if-blocks and closes the body.
 */
#include "board/hook_codegen.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "board/printable.h"
#include "coherent/topology.h"

namespace sim {

namespace {

// The u suffix makes the C constant unsigned: 255 gives "0xFFu". The longest result,
// "0xFFFFFFFFu", takes 12 bytes with its terminator, so the buffer holds any value.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%Xu", value);
    return text;
}

std::string number(uint32_t value) { return std::to_string(value) + "u"; }

// Text of the description inside a C comment (its file name, a template's
// name): shown as messages show it, with control characters and stray bytes
// as \xNN, and each slash next to a '*' as \x2f, so that the text can neither
// end the comment ("*/") nor open another one ("/*").
std::string comment_text(const std::string &text) {
    // The slashes are replaced after printable() has run, so that the loop judges the characters
    // that will stand in the C file.
    const std::string shown = printable(text);
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
        const bool star_next =
            (i > 0 && shown[i - 1] == '*') || (i + 1 < shown.size() && shown[i + 1] == '*');
        out += shown[i] == '/' && star_next ? std::string("\\x2f") : std::string(1, shown[i]);
    }
    return out;
}

// The match of one rule: "node == 0u && link == 2u"; empty matches every call.
class Match {
  public:
    // An unset field adds no term, so the rule then matches any value of that parameter. The name
    // goes into the C condition as it stands and must be spelled as in the generated signature.
    Match &on(const char *name, const std::optional<uint8_t> &value) {
        if (value) {
            add(std::string(name) + " == " + number(*value));
        }
        return *this;
    }
    // Separate from on(), whose optional<uint8_t> would cut a 32-bit value to its low byte.
    Match &on32(const char *name, const std::optional<uint32_t> &value) {
        if (value) {
            add(std::string(name) + " == " + hex(*value));
        }
        return *this;
    }
    bool always() const { return text_.empty(); }
    const std::string &text() const { return text_; }

  private:
    // The first term stands alone and later ones are joined by " && ", so text_ is either empty or
    // a complete C condition.
    void add(const std::string &term) { text_ += (text_.empty() ? "" : " && ") + term; }
    std::string text_;
};

// The header's mark of the hooks' calling convention.
constexpr const char *CONVENTION = "HT_CDECL";

// Writes one hook function: its rules in order as if-blocks; the first that
// matches answers. A rule that matches every call ends the list (the rules
// after it are never reached, as in the declarative host).
class Function {
  public:
    // Writes the head of the function to out at once, while the rules collect in body_ until
    // end(). A static table that the function refers to must therefore be in out before the
    // Function is made, and nothing else may be appended to out until end() has run. The signature
    // starts with the return type and a space, without "static"; params must spell the parameter
    // names as the signature does.
    Function(std::string &out, const std::string &signature, std::vector<std::string> params)
        : out_(out), params_(std::move(params)) {
        // "HtBool HT_CDECL board_...(...)": the module calls every hook by the
        // header's convention, whatever the firmware is built with.
        std::string wrapped = signature;
        // The first space is the one after the return type: "HtBool board_bus_range(" becomes
        // "HtBool HT_CDECL board_bus_range(".
        wrapped.insert(wrapped.find(' '), " " + std::string(CONVENTION));
        // Each continuation line moves right by what the head gained: 7 characters for "static "
        // and 9 for " HT_CDECL", 16 in all, which is 8 plus the 8 characters of the name. The
        // search resumes at at + 1, so the same line break isn't found again.
        for (size_t at = wrapped.find('\n'); at != std::string::npos;
             at = wrapped.find('\n', at + 1)) {
            // Under the first parameter, past "static " and the convention.
            wrapped.insert(at + 1, std::string(8 + std::strlen(CONVENTION), ' '));
        }
        out_ += "static " + wrapped + "\n{\n";
    }
    // Adds a rule, unless one before it matched every call.
    void rule(const Match &match, const std::vector<std::string> &body) {
        if (done_) {
            return;
        }
        const std::string indent = match.always() ? "    " : "        ";
        if (!match.always()) {
            body_ += "    if (" + match.text() + ") {\n";
        }
        // The lines are taken as they are. A body must end in a return, since the if-blocks aren't
        // joined by else and control would otherwise run on into the next rule.
        for (const std::string &line : body) {
            body_ += indent + line + "\n";
        }
        if (!match.always()) {
            body_ += "    }\n";
        }
        done_ = match.always();
    }
    // Ends the function with the answer when no rule matched; parameters no
    // rule reads are marked unused.
    void end(const std::string &last_line) {
        // The last line is left out after a match-all rule, which has already returned, and when
        // it is empty, as the void hooks pass it: running off their end leaves the values
        // untouched.
        if (!done_ && !last_line.empty()) {
            body_ += "    " + last_line + "\n";
        }
        // Only now is body_ complete, so only now can it be told which parameters it reads. The
        // casts go out ahead of body_, where no early return can make them unreachable.
        for (const std::string &p : params_) {
            if (!mentions(p)) {
                out_ += "    (void)" + p + ";\n";
            }
        }
        out_ += body_ + "}\n\n";
    }

  private:
    // Looks for the name as a whole word. A plain search would find "link" inside "host_link" and
    // leave an unused link without its cast. A hit with a letter, digit or underscore on either
    // side is passed over, and the search goes on one character further.
    bool mentions(const std::string &name) const {
        for (size_t at = body_.find(name); at != std::string::npos; at = body_.find(name, at + 1)) {
            auto word = [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
            };
            const size_t after = at + name.size();
            if ((at == 0 || !word(body_[at - 1])) &&
                (after >= body_.size() || !word(body_[after]))) {
                return true;
            }
        }
        return false;
    }

    std::string &out_;
    std::vector<std::string> params_;
    std::string body_;
    bool done_ = false;
};

// How a value reads in the C: a bit mask (the frequency masks and
// capabilities, a bit per frequency code) in hex, a width or a code in decimal.
enum class Shown { Decimal, Mask };

// Adds the line that overwrites one output of the hook, such as "*width_in = 8u;" for a width of
// 8. An unset value adds no line, so what the caller put into that output stays.
template <typename T>
void replace(std::vector<std::string> &body, const char *slot, const std::optional<T> &value,
             Shown shown = Shown::Decimal) {
    if (value) {
        body.push_back("*" + std::string(slot) + " = " +
                       (shown == Shown::Mask ? hex(*value) : number(*value)) + ";");
    }
}

// Lays the bytes out twelve to a row: byte 0 begins with the indent alone, byte 12 with a line
// break and the indent, byte 1 with a space. So 13 bytes give two rows, the second with one byte.
// C allows the comma after the last one. Size 0 gives a line break and no element.
std::string bytes_text(const uint8_t *bytes, size_t size, const std::string &indent) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i % 12 == 0) {
            out += (i ? "\n" : "") + indent;
        } else {
            out += " ";
        }
        char b[8];
        std::snprintf(b, sizeof b, "0x%02X,", bytes[i]);
        out += b;
    }
    return out + "\n";
}

class Generator {
  public:
    // Keeps references to the scenario and its host block and copies neither, so the scenario must
    // outlive the generator.
    explicit Generator(const Scenario &s) : s_(s), h_(s.host) {}

    // The order matters in C: tables and functions must be declared before the initialiser names
    // them, and header() brings the includes and the event function's declaration that notify()
    // relies on. The steps append to out_ and installed_ without clearing them, so one Generator
    // serves one run().
    std::string run() {
        header();
        topology();
        link_excluded();
        bus_range();
        unit_id_list();
        device_caps();
        cpu_link_limits();
        io_link_limits();
        regang_veto();
        traffic_custom();
        buffers_custom();
        device_port_set();
        cpu_port_set();
        notify();
        params();
        return out_;
    }

  private:
    void header() {
        out_ += "/*\n * Host hooks of " + comment_text(s_.source) +
                ", generated by htfabric-sim gen-hooks.\n"
                " *\n"
                " * Freestanding C99 for the platform firmware: the HostParams block " +
                GENERATED_PARAMS +
                "\n * and one function per hook that the description's host block names, each\n"
                " * answering from the block's rules: the first rule whose fields all match\n"
                " * answers; when none does, a boolean hook answers false and the others leave\n"
                " * the values as they are. Call fabric_init(&" +
                GENERATED_PARAMS +
                ") once, on the boot processor.\n */\n"
                "#include <stdint.h>\n\n#include \"htfabric/htfabric.h\"\n\n";
        // notify() writes its call of this function under the same condition, so the declaration
        // and its use appear together or not at all.
        if (h_.notify) {
            out_ +=
                std::string("/* Supplied by the platform: every event the module reports. */\n") +
                "extern void " + GENERATED_EVENT_FUNCTION +
                "(uint8_t event_class, uint16_t code, const uint8_t *record);\n\n";
        }
    }

    void topology() {
        if (!h_.topology) {
            return;
        }
        // Parallel lists: the name at an index belongs to the built-in template at the same index,
        // which is how the search below gets from a name to its bytes.
        const TopologyGraph *const *builtin = nullptr;
        htfabric::builtin_topology_list(&builtin);
        const auto &names = builtin_topology_names();
        std::vector<std::string> entries;
        for (size_t i = 0; i < h_.topology->size(); ++i) {
            const TopologyEntry &entry = (*h_.topology)[i];
            const uint8_t *bytes = entry.bytes.data();
            size_t size = entry.bytes.size();
            std::string what = "a template of the host's own";
            if (!entry.builtin.empty()) {
                size_t index = 0;
                while (index < names.size() && names[index] != entry.builtin) {
                    ++index;
                }
                if (index == names.size()) {
                    continue;  // the loader refuses unknown names
                }
                bytes = builtin[index];
                // A built-in template comes as a bare pointer, so its length is worked out from
                // the node count in its first byte.
                size = HT_TOPOLOGY_SIZE(bytes[0]);
                what = "the module's built-in " + comment_text(entry.builtin);
            }
            // The number is the entry's place in the description, while entries keeps the names
            // really written: a skipped entry leaves a gap in the numbering but not in the list.
            const std::string name = "board_topology_" + std::to_string(i);
            out_ += "/* " + what + ": " + std::to_string(bytes[0]) + " nodes */\n";
            out_ += "static const TopologyGraph " + name + "[" + std::to_string(size) + "] = {\n" +
                    bytes_text(bytes, size, "    ") + "};\n\n";
            entries.push_back(name);
        }
        out_ += "static const TopologyGraph *const board_topology_list[] = {";
        for (const std::string &e : entries) {
            out_ += e + ", ";
        }
        // The closing 0 is the null pointer that ends the list; it also keeps the initialiser from
        // being empty when there are no entries.
        out_ += "0};\n\n";
    }

    void link_excluded() {
        // Unset and empty differ: an unset rule list installs no hook, while an empty one still
        // yields a function, which answers false to every call.
        if (!h_.link_excluded) {
            return;
        }
        // params() turns this pair into ".hook_link_excluded = board_link_excluded"; the second
        // name must be the one in the signature below.
        installed_.push_back({"hook_link_excluded", "board_link_excluded"});
        Function f(out_, "HtBool board_link_excluded(uint8_t node, uint8_t link)",
                   {"node", "link"});
        for (const LinkExcludedRule &r : *h_.link_excluded) {
            f.rule(Match().on("node", r.node).on("link", r.link),
                   {"return " + hex(r.result) + ";"});
        }
        f.end("return 0;");
    }

    void bus_range() {
        if (!h_.bus_range) {
            return;
        }
        installed_.push_back({"hook_bus_range", "board_bus_range"});
        Function f(out_,
                   "HtBool board_bus_range(uint8_t node, uint8_t link, uint8_t *secondary_bus,\n"
                   "                       uint8_t *subordinate_bus)",
                   {"node", "link", "secondary_bus", "subordinate_bus"});
        for (const BusRangeRule &r : *h_.bus_range) {
            // Both bus numbers are written before the hook answers true; with no matching rule it
            // answers false and touches neither.
            f.rule(Match().on("node", r.node).on("link", r.link),
                   {"*secondary_bus = " + hex(r.secondary) + ";",
                    "*subordinate_bus = " + hex(r.subordinate) + ";", "return 1;"});
        }
        f.end("return 0;");
    }

    void unit_id_list() {
        if (!h_.unit_id_list) {
            return;
        }
        installed_.push_back({"hook_unit_id_list", "board_unit_id_list"});
        // The tables come first, since making the Function below already writes the function's
        // opening brace. Each is numbered by its rule's index, and the rule loop uses the same
        // index to point *list at it.
        for (size_t i = 0; i < h_.unit_id_list->size(); ++i) {
            const std::vector<uint8_t> &list = (*h_.unit_id_list)[i].list;
            // C99 has neither zero-length arrays nor empty initialisers, so an empty list becomes
            // an array of one element, 0xFF. A list of three bytes gets [3] and its own bytes.
            out_ += "static const uint8_t board_unit_ids_" + std::to_string(i) + "[" +
                    std::to_string(list.empty() ? 1 : list.size()) + "] = {\n" +
                    (list.empty() ? "    0xFF,\n" : bytes_text(list.data(), list.size(), "    ")) +
                    "};\n";
        }
        out_ += "\n";
        Function f(out_,
                   "HtBool board_unit_id_list(uint8_t node, uint8_t link, const uint8_t **list)",
                   {"node", "link", "list"});
        for (size_t i = 0; i < h_.unit_id_list->size(); ++i) {
            const UnitIdListRule &r = (*h_.unit_id_list)[i];
            f.rule(Match().on("node", r.node).on("link", r.link),
                   {"*list = board_unit_ids_" + std::to_string(i) + ";", "return 1;"});
        }
        f.end("return 0;");
    }

    void device_caps() {
        if (!h_.device_caps) {
            return;
        }
        installed_.push_back({"hook_device_caps", "board_device_caps"});
        // No rule can name segment, bus or device, so end() casts these three to void, along with
        // any other parameter that the written rules don't read.
        Function f(out_,
                   "void board_device_caps(uint8_t node, uint8_t host_link, uint8_t depth, "
                   "uint8_t segment,\n"
                   "                       uint8_t bus, uint8_t device, uint32_t vendor_device_id, "
                   "uint8_t link,\n"
                   "                       uint8_t *width_in_cap, uint8_t *width_out_cap, "
                   "uint16_t *freq_cap)",
                   {"node", "host_link", "depth", "segment", "bus", "device", "vendor_device_id",
                    "link", "width_in_cap", "width_out_cap", "freq_cap"});
        for (const DeviceCapsRule &r : *h_.device_caps) {
            std::vector<std::string> body;
            replace(body, "width_in_cap", r.width_in);
            replace(body, "width_out_cap", r.width_out);
            replace(body, "freq_cap", r.freq_cap, Shown::Mask);
            // Needed even when the rule sets no value. With a first rule for node 0 that sets
            // nothing and a second that matches all and sets a width, node 0 keeps its width only
            // because the first one returns.
            body.push_back("return;");
            f.rule(Match()
                       .on("node", r.node)
                       .on("host_link", r.host_link)
                       .on("depth", r.depth)
                       .on("link", r.link)
                       .on32("vendor_device_id", r.vendor_device_id),
                   body);
        }
        f.end("");
    }

    void cpu_link_limits() {
        if (!h_.cpu_link_limits) {
            return;
        }
        installed_.push_back({"hook_cpu_link_limits", "board_cpu_link_limits"});
        Function f(
            out_,
            "void board_cpu_link_limits(uint8_t node_a, uint8_t link_a, uint8_t node_b, "
            "uint8_t link_b,\n"
            "                           uint8_t *width_a_to_b, uint8_t *width_b_to_a, "
            "uint16_t *freq_mask)",
            {"node_a", "link_a", "node_b", "link_b", "width_a_to_b", "width_b_to_a", "freq_mask"});
        for (const CpuLinkLimitsRule &r : *h_.cpu_link_limits) {
            std::vector<std::string> body;
            replace(body, "width_a_to_b", r.width_a_to_b);
            replace(body, "width_b_to_a", r.width_b_to_a);
            replace(body, "freq_mask", r.freq_mask, Shown::Mask);
            body.push_back("return;");
            // The ends are compared as the caller orders them: a rule for node_a 0 and node_b 1
            // doesn't match a call that passes node 1 as node_a and node 0 as node_b.
            f.rule(Match()
                       .on("node_a", r.node_a)
                       .on("link_a", r.link_a)
                       .on("node_b", r.node_b)
                       .on("link_b", r.link_b),
                   body);
        }
        f.end("");
    }

    void io_link_limits() {
        if (!h_.io_link_limits) {
            return;
        }
        installed_.push_back({"hook_io_link_limits", "board_io_link_limits"});
        Function f(
            out_,
            "void board_io_link_limits(uint8_t node, uint8_t host_link, uint8_t depth,\n"
            "                          uint8_t *width_downstream, uint8_t *width_upstream, "
            "uint16_t *freq_mask)",
            {"node", "host_link", "depth", "width_downstream", "width_upstream", "freq_mask"});
        for (const IoLinkLimitsRule &r : *h_.io_link_limits) {
            std::vector<std::string> body;
            // The slot strings are the C parameter names, which here differ from the rule's field
            // names.
            replace(body, "width_downstream", r.width_down);
            replace(body, "width_upstream", r.width_up);
            replace(body, "freq_mask", r.freq_mask, Shown::Mask);
            body.push_back("return;");
            f.rule(Match().on("node", r.node).on("host_link", r.host_link).on("depth", r.depth),
                   body);
        }
        f.end("");
    }

    void regang_veto() {
        if (!h_.regang_veto) {
            return;
        }
        installed_.push_back({"hook_regang_veto", "board_regang_veto"});
        Function f(out_,
                   "HtBool board_regang_veto(uint8_t node_a, uint8_t link_a, uint8_t node_b, "
                   "uint8_t link_b)",
                   {"node_a", "link_a", "node_b", "link_b"});
        for (const RegangVetoRule &r : *h_.regang_veto) {
            // The rule's own result is written out, so a rule can also answer false: placed ahead
            // of a broader one, it exempts a pair of ends from it.
            f.rule(Match()
                       .on("node_a", r.node_a)
                       .on("link_a", r.link_a)
                       .on("node_b", r.node_b)
                       .on("link_b", r.link_b),
                   {"return " + hex(r.result) + ";"});
        }
        f.end("return 0;");
    }

    void traffic_custom() {
        if (!h_.traffic_custom) {
            return;
        }
        installed_.push_back({"hook_traffic_custom", "board_traffic_custom"});
        Function f(out_, "HtBool board_traffic_custom(void)", {});
        // An empty Match matches every call, so the answer stands without an if and end() adds
        // nothing after it: for a value of 1 the whole body is "return 0x1u;".
        f.rule(Match(), {"return " + hex(*h_.traffic_custom) + ";"});
        f.end("");
    }

    void buffers_custom() {
        if (!h_.buffers_custom) {
            return;
        }
        installed_.push_back({"hook_buffers_custom", "board_buffers_custom"});
        Function f(out_, "HtBool board_buffers_custom(uint8_t node)", {"node"});
        for (const BuffersCustomRule &r : *h_.buffers_custom) {
            f.rule(Match().on("node", r.node), {"return " + hex(r.result) + ";"});
        }
        f.end("return 0;");
    }

    void device_port_set() {
        if (!h_.device_port_set) {
            return;
        }
        installed_.push_back({"hook_device_port_set", "board_device_port_set"});
        Function f(
            out_,
            "void board_device_port_set(uint8_t node, uint8_t host_link, uint8_t depth, "
            "uint8_t link,\n"
            "                           uint8_t *width_in, uint8_t *width_out, uint8_t *freq)",
            {"node", "host_link", "depth", "link", "width_in", "width_out", "freq"});
        for (const DevicePortSetRule &r : *h_.device_port_set) {
            std::vector<std::string> body;
            replace(body, "width_in", r.width_in);
            replace(body, "width_out", r.width_out);
            // freq is a single code here, not a mask with a bit per code, so it stays in decimal,
            // unlike freq_cap and freq_mask above.
            replace(body, "freq", r.freq);
            body.push_back("return;");
            f.rule(Match()
                       .on("node", r.node)
                       .on("host_link", r.host_link)
                       .on("depth", r.depth)
                       .on("link", r.link),
                   body);
        }
        f.end("");
    }

    void cpu_port_set() {
        if (!h_.cpu_port_set) {
            return;
        }
        installed_.push_back({"hook_cpu_port_set", "board_cpu_port_set"});
        Function f(out_,
                   "void board_cpu_port_set(uint8_t node, uint8_t link, uint8_t *width_in, "
                   "uint8_t *width_out,\n"
                   "                        uint8_t *freq)",
                   {"node", "link", "width_in", "width_out", "freq"});
        for (const CpuPortSetRule &r : *h_.cpu_port_set) {
            std::vector<std::string> body;
            replace(body, "width_in", r.width_in);
            replace(body, "width_out", r.width_out);
            replace(body, "freq", r.freq);
            body.push_back("return;");
            f.rule(Match().on("node", r.node).on("link", r.link), body);
        }
        f.end("");
    }

    void notify() {
        if (!h_.notify) {
            return;
        }
        installed_.push_back({"hook_notify", "board_notify"});
        // Written out directly instead of through Function, as there are no rules to choose from.
        // The wrapper carries the header's convention and forwards to the platform's function,
        // which is declared without it, so the two conventions may differ.
        out_ += "static void " + std::string(CONVENTION) +
                " board_notify(uint8_t event_class, uint16_t code,\n"
                "                                  const uint8_t *record)\n"
                "{\n    " +
                std::string(GENERATED_EVENT_FUNCTION) + "(event_class, code, record);\n}\n\n";
    }

    void params() {
        // Designated initialisers make the order of the hooks irrelevant, and C sets each member
        // not named here to zero, which for a hook is a null pointer.
        out_ += "const HostParams " + std::string(GENERATED_PARAMS) + " = {\n";
        // The same test as in topology(), so the table is named only when it was written.
        out_ += std::string("    .topology_list = ") +
                (h_.topology ? "board_topology_list" : "0 /* the built-in list */") + ",\n";
        out_ += "    .bus_start = " + hex(h_.bus_start) + ",\n";
        out_ += "    .bus_max = " + hex(h_.bus_max) + ",\n";
        out_ += "    .bus_increment = " + hex(h_.bus_increment) + ",\n";
        for (const auto &[slot, function] : installed_) {
            out_ += "    ." + slot + " = " + function + ",\n";
        }
        out_ += "};\n";
    }

    const Scenario &s_;
    const HostConfig &h_;
    std::string out_;
    std::vector<std::pair<std::string, std::string>> installed_;
};

}  // namespace

std::string generate_hooks_c(const Scenario &scenario) { return Generator(scenario).run(); }

}  // namespace sim
