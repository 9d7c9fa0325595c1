// The host block of a machine description: the HostParams options, the
// topology list, and every hook as rules. See docs/machine-format.md.
#include "board/yaml_reader.h"

namespace sim::yaml {

namespace {

// Turns the host block of a machine description into a HostConfig. host() walks the known keys;
// each hook key goes through rules() or a similar loop, which hands one map at a time to a small
// parser built from match, link, set8, set_mask and answer. Those helpers leave their slot
// untouched when the key is missing, and that keeps "matches any value" and "leave unchanged"
// apart from a given zero. Problems are reported through the loader with the field at fault. The
// parser holds only a reference to the loader and the link range worked out from the machine, so
// the loader must outlive it.
class HostParser {
  public:
    HostParser(const Loader &loader, const MachineDesc &machine)
        : loader_(loader), links_(rules::hook_links(machine)) {}

    // Builds the rules in the order written, which matters because the first match answers a call.
    // The shared name with the rules namespace is harmless: a name before :: is looked up without
    // regard to functions.
    template <typename Rule, typename Parse>
    std::vector<Rule> rules(const Field &field, Parse parse) {
        std::vector<Rule> list;
        // A key with no value could mean either no hook or a hook without rules, so it is refused.
        // [] passes and returns an empty list, which installs the hook.
        if (field.node.IsNull()) {
            loader_.fail(field, "expected a list of rules ([] installs the hook with no rule)");
        }
        for (const Field &item : sequence(loader_, field)) {
            Map map(loader_, item);
            list.push_back(parse(map));
            // Runs after parse, once the keys this kind of rule knows have been taken.
            map.finish();
        }
        return list;
    }

    // Match fields are bounded by what the module can pass, so that a rule
    // that could never match is refused (docs/machine-format.md).
    void match(Map &map, const char *key, std::optional<uint8_t> &slot, rules::Range range) {
        if (auto f = map.take(key)) {
            slot = byte(loader_, *f, range);
        }
    }

    // A processor link, at most `hi` and one that node 0's family has.
    void link(Map &map, const char *key, std::optional<uint8_t> &slot,
              uint64_t hi = rules::links(Family::F10h).hi) {
        if (auto f = map.take(key)) {
            // The tighter of the caller's bound and the board's bound wins. If hi were 7 and
            // links_.hi 2, the accepted range would be 0 to 2.
            const rules::Range range{0, std::min(hi, links_.hi)};
            const auto value = parse_number_text(scalar_text(loader_, *f, "a number"));
            // This branch only improves the message, for when the board rather than the caller
            // sets the limit. Text that does not parse as a number skips it and is left to byte()
            // below.
            if (value && *value > range.hi && links_.hi < hi) {
                loader_.fail(*f, rules::out_of_range(f->node.Scalar(), range) +
                                     " on a board whose socket 0 is family 0Fh");
            }
            slot = byte(loader_, *f, range);
        }
    }

    // The two ends of a coherent link: node_a, link_a, node_b, link_b. The
    // ends are never on one node.
    template <typename Rule>
    void link_ends(Map &map, Rule &r, uint64_t link_hi = rules::links(Family::F10h).hi) {
        // A rule may name just some of the four fields; the others match any value.
        match(map, "node_a", r.node_a, rules::HOOK_NODES);
        link(map, "link_a", r.link_a, link_hi);
        match(map, "node_b", r.node_b, rules::HOOK_NODES);
        link(map, "link_b", r.link_b, link_hi);
        // Compared only when both nodes are given, since an empty one is a wildcard and may still
        // match a different node. match() has already taken node_b, so the error path relies on
        // take() handing out the same field a second time.
        if (r.node_a && r.node_b && *r.node_a == *r.node_b) {
            loader_.fail(*map.take("node_b"), "a link joins two different nodes (node_a is " +
                                                  std::to_string(*r.node_a) + " too)");
        }
    }

    // For values a hook writes rather than matches, so no narrower range is passed than byte()
    // applies itself. An empty slot means the hook leaves that value alone.
    void set8(Map &map, const char *key, std::optional<uint8_t> &slot) {
        if (auto f = map.take(key)) {
            slot = byte(loader_, *f);
        }
    }

    void set_mask(Map &map, const char *key, std::optional<uint16_t> &slot) {
        if (auto f = map.take(key)) {
            slot = frequency_mask(loader_, *f);
        }
    }

    // Without the key the rule keeps its default of 1, so a rule holding only match fields answers
    // true.
    void answer(Map &map, HtBool &result) {
        if (auto f = map.take("result")) {
            result = hook_answer(loader_, *f);
        }
    }

    // Bytes of a unit-ID list, given raw or as renumbering pairs and chain
    // entries. A raw list must end as the module reads it, or the module
    // would read past it.
    std::vector<uint8_t> unit_id_list(Map &map) {
        // All three keys are taken before any check, so that the map knows them whichever form is
        // used.
        auto raw = map.take("list");
        auto renumber = map.take("renumber");
        auto chain_part = map.take("chain");
        if (raw && (renumber || chain_part)) {
            loader_.fail(*raw, "give list, or renumber and chain, not both");
        }
        std::vector<uint8_t> bytes;
        if (raw) {
            for (const Field &item : sequence(loader_, *raw)) {
                bytes.push_back(byte(loader_, item));
            }
            // Read as the module reads it: a device byte followed by 0xFF is
            // a pair cut short, and that 0xFF ends the renumbering part.
            size_t i = 0;
            while (i < bytes.size() && bytes[i] != 0xFF) {
                // Steps over a whole pair, or over a lone device byte so that the 0xFF after it is
                // seen. For 00 01 FF 41 FF, i goes 0, 2 and stops at the first mark; for 05 FF FF
                // it goes 0, 1 and stops there.
                i += i + 1 < bytes.size() && bytes[i + 1] == 0xFF ? 1 : 2;
            }
            // Steps past the first mark to the chain part. If no mark was found, i is already at
            // or past the end and the check below refuses the list.
            ++i;
            while (i < bytes.size() && bytes[i] != 0xFF) {
                ++i;
            }
            // 05 01 FF fails here: the first mark is at 2, i becomes 3, and no second mark is
            // left. Bytes after the second mark are accepted and kept.
            if (i >= bytes.size()) {
                loader_.fail(*raw,
                             "the list must end its renumbering pairs and its chain part "
                             "each with 0xFF");
            }
            return bytes;
        }
        // One of the two parts is enough; the other is then written as empty. The field is made up
        // by hand so that the message names the list key that is absent from the map.
        if (!renumber && !chain_part) {
            loader_.fail({map.field().node, map.field().path + ".list", map.field().line},
                         "missing (give list, or renumber and chain)");
        }
        if (renumber) {
            for (const Field &pair : sequence(loader_, *renumber)) {
                Map entry(loader_, pair);
                // The limit of 31 keeps a device or unit ID from being mistaken for the 0xFF mark.
                bytes.push_back(byte(loader_, entry.need("device"), 0, 31));
                bytes.push_back(byte(loader_, entry.need("unit_id"), 0, 31));
                entry.finish();
            }
        }
        // Written even with no pairs, because the reader finds the chain part by this mark.
        bytes.push_back(0xFF);
        if (chain_part) {
            for (const Field &item : sequence(loader_, *chain_part)) {
                Map entry(loader_, item);
                uint8_t b = byte(loader_, entry.need("device"), 0, 31);
                if (auto f = entry.take("upstream_link")) {
                    // Bit 6 says that an upstream link was given and bit 7 holds its number, so
                    // link 0 differs from no link at all. Device 1 with link 1 gives 0x01 | 0x40 |
                    // 0x80 = 0xC1; without the key it stays 0x01. The largest result is 0xDF,
                    // which cannot collide with the end mark.
                    b = static_cast<uint8_t>(b | 0x40 | (byte(loader_, *f, 0, 1) << 7));
                }
                bytes.push_back(b);
                entry.finish();
            }
        }
        bytes.push_back(0xFF);
        return bytes;
    }

    // A scalar is a built-in name and leaves bytes empty; a map gives the host's own record and
    // leaves builtin empty. Exactly one of the two is therefore filled in.
    TopologyEntry topology_entry(const Field &field) {
        TopologyEntry entry;
        if (field.node.IsScalar()) {
            entry.builtin = field.node.Scalar();
            const auto &names = builtin_topology_names();
            if (std::find(names.begin(), names.end(), entry.builtin) == names.end()) {
                loader_.fail(field, "'" + entry.builtin + "' is not a built-in template (" +
                                        names.front() + " ... " + names.back() + ")");
            }
            return entry;
        }
        Map map(loader_, field);
        auto rows = map.take("rows");
        auto bytes = map.take("bytes");
        if (rows && bytes) {
            loader_.fail(*bytes, "give rows or bytes, not both");
        }
        if (rows) {
            const auto list = sequence(loader_, *rows);
            const size_t n = list.size();
            if (n < 1 || n > 8) {
                loader_.fail(*rows, "a template has 1 to 8 rows, one per node (found " +
                                        std::to_string(n) + ")");
            }
            // The node count comes from the number of rows and leads the record. Two rows of four
            // cells each give 1 + 8 = 9 bytes.
            entry.bytes.push_back(static_cast<uint8_t>(n));
            for (const Field &row : list) {
                const auto cells = sequence(loader_, row);
                if (cells.size() != 2 * n) {
                    loader_.fail(row, "a row of a " + std::to_string(n) + "-node template holds " +
                                          std::to_string(2 * n) +
                                          " bytes (broadcast set, hops per node), found " +
                                          std::to_string(cells.size()));
                }
                for (const Field &cell : cells) {
                    entry.bytes.push_back(byte(loader_, cell));
                }
            }
        } else if (bytes) {
            for (const Field &item : sequence(loader_, *bytes)) {
                entry.bytes.push_back(byte(loader_, item));
            }
            // The empty test must come first, as the others read the count byte. N = 2 needs 9
            // bytes and N = 8 needs 129. Unlike rows, this form also accepts N = 0, a record of
            // the single byte 0.
            if (entry.bytes.empty() || entry.bytes[0] > 8 ||
                entry.bytes.size() != 1 + 2u * entry.bytes[0] * entry.bytes[0]) {
                loader_.fail(*bytes,
                             "a template record is its node count N (0 to 8) and then "
                             "2*N*N bytes");
            }
        } else {
            loader_.fail(field, "expected a built-in template name, {rows: ...} or {bytes: ...}");
        }
        map.finish();
        return entry;
    }

    // Starts from the defaults of HostConfig and overwrites only what the description names, so a
    // hook without a key keeps its empty optional and stays null.
    HostConfig host(const Field &field) {
        Map map(loader_, field);
        HostConfig h;
        if (auto f = map.take("bus_start")) {
            h.bus_start = byte(loader_, *f);
        }
        if (auto f = map.take("bus_max")) {
            h.bus_max = byte(loader_, *f);
        }
        if (auto f = map.take("bus_increment")) {
            h.bus_increment = byte(loader_, *f);
        }
        if (auto f = map.take("topology")) {
            std::vector<TopologyEntry> list;
            for (const Field &item : sequence(loader_, *f)) {
                list.push_back(topology_entry(item));
            }
            // Assigned even when the list has no entries: a present but empty list is distinct
            // from an absent key, which selects the built-in templates.
            h.topology = std::move(list);
        }
        if (auto f = map.take("notify")) {
            h.notify = boolean(loader_, *f);
        }
        if (auto f = map.take("link_excluded")) {
            h.link_excluded = rules<LinkExcludedRule>(*f, [&](Map &m) {
                LinkExcludedRule r;
                match(m, "node", r.node, rules::HOOK_NODES);
                link(m, "link", r.link);
                answer(m, r.result);
                return r;
            });
        }
        if (auto f = map.take("bus_range")) {
            h.bus_range = rules<BusRangeRule>(*f, [&](Map &m) {
                BusRangeRule r;
                match(m, "node", r.node, rules::HOOK_NODES);
                link(m, "link", r.link);
                // Both bus numbers are required, because the rule has no empty state for them and
                // a forgotten one would hand out bus 0.
                r.secondary = byte(loader_, m.need("secondary"));
                r.subordinate = byte(loader_, m.need("subordinate"));
                return r;
            });
        }
        if (auto f = map.take("unit_id_list")) {
            h.unit_id_list = rules<UnitIdListRule>(*f, [&](Map &m) {
                UnitIdListRule r;
                match(m, "node", r.node, rules::HOOK_NODES);
                link(m, "link", r.link);
                r.list = unit_id_list(m);
                return r;
            });
        }
        if (auto f = map.take("device_caps")) {
            h.device_caps = rules<DeviceCapsRule>(*f, [&](Map &m) {
                DeviceCapsRule r;
                match(m, "node", r.node, rules::HOOK_NODES);
                // host_link is a processor link and so follows the board's limit, while link below
                // is on the device and has its own range.
                link(m, "host_link", r.host_link);
                match(m, "depth", r.depth, rules::HOOK_DEPTHS);
                match(m, "link", r.link, rules::UPSTREAM_LINK);
                if (auto g = m.take("vendor_device_id")) {
                    r.vendor_device_id = dword(loader_, *g);
                }
                set8(m, "width_in", r.width_in);
                set8(m, "width_out", r.width_out);
                set_mask(m, "freq_cap", r.freq_cap);
                return r;
            });
        }
        if (auto f = map.take("cpu_link_limits")) {
            h.cpu_link_limits = rules<CpuLinkLimitsRule>(*f, [&](Map &m) {
                CpuLinkLimitsRule r;
                link_ends(m, r);
                set8(m, "width_a_to_b", r.width_a_to_b);
                set8(m, "width_b_to_a", r.width_b_to_a);
                set_mask(m, "freq_mask", r.freq_mask);
                return r;
            });
        }
        if (auto f = map.take("io_link_limits")) {
            h.io_link_limits = rules<IoLinkLimitsRule>(*f, [&](Map &m) {
                IoLinkLimitsRule r;
                match(m, "node", r.node, rules::HOOK_NODES);
                link(m, "host_link", r.host_link);
                match(m, "depth", r.depth, rules::HOOK_DEPTHS);
                set8(m, "width_down", r.width_down);
                set8(m, "width_up", r.width_up);
                set_mask(m, "freq_mask", r.freq_mask);
                return r;
            });
        }
        if (auto f = map.take("regang_veto")) {
            h.regang_veto = rules<RegangVetoRule>(*f, [&](Map &m) {
                RegangVetoRule r;
                // Passes a bound of its own for the link numbers, in place of the wider default of
                // link_ends. The board's limit still applies on top.
                link_ends(m, r, rules::REGANG_LINKS.hi);
                answer(m, r.result);
                return r;
            });
        }
        // A single answer instead of a list, as this hook has no fields to match.
        if (auto f = map.take("traffic_custom")) {
            h.traffic_custom = hook_answer(loader_, *f);
        }
        if (auto f = map.take("buffers_custom")) {
            std::vector<BuffersCustomRule> list;
            for (const Field &item : sequence(loader_, *f)) {
                BuffersCustomRule r;
                // Read by its own loop since an entry may be a bare node number: [0, 2] makes two
                // rules that answer true for nodes 0 and 2. Only the map form can give another
                // result or leave the node open.
                if (item.node.IsScalar()) {
                    r.node = byte(loader_, item, rules::HOOK_NODES);
                } else {
                    Map m(loader_, item);
                    match(m, "node", r.node, rules::HOOK_NODES);
                    answer(m, r.result);
                    m.finish();
                }
                list.push_back(r);
            }
            h.buffers_custom = std::move(list);
        }
        if (auto f = map.take("device_port_set")) {
            h.device_port_set = rules<DevicePortSetRule>(*f, [&](Map &m) {
                DevicePortSetRule r;
                match(m, "node", r.node, rules::HOOK_NODES);
                link(m, "host_link", r.host_link);
                match(m, "depth", r.depth, rules::HOOK_DEPTHS);
                // As in device_caps, this is the device's own link, not the processor link named
                // by host_link.
                match(m, "link", r.link, rules::UPSTREAM_LINK);
                set8(m, "width_in", r.width_in);
                set8(m, "width_out", r.width_out);
                set8(m, "freq", r.freq);
                return r;
            });
        }
        if (auto f = map.take("cpu_port_set")) {
            h.cpu_port_set = rules<CpuPortSetRule>(*f, [&](Map &m) {
                CpuPortSetRule r;
                match(m, "node", r.node, rules::HOOK_NODES);
                link(m, "link", r.link);
                set8(m, "width_in", r.width_in);
                set8(m, "width_out", r.width_out);
                set8(m, "freq", r.freq);
                return r;
            });
        }
        // Comes after every key above has been tried; a new host option must be taken before this
        // point.
        map.finish();
        return h;
    }

  private:
    const Loader &loader_;
    rules::Range links_;  // the processor links the module asks hooks about
};

}  // namespace

// The parser lives for this one call, and the returned config holds its own copies of the rules
// and lists.
HostConfig parse_host(const Loader &loader, const Field &field, const MachineDesc &machine) {
    return HostParser(loader, machine).host(field);
}

}  // namespace sim::yaml
