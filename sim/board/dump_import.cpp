// The description written from what the dump tells of the board: the sockets,
// the coherent links, the chains with their devices and the host's bus ranges,
// every value with the register it came from, or marked assumed.
#include "board/dump_import.h"

#include <algorithm>
#include <map>
#include <set>

#include "board/dump_board.h"
#include "board/printable.h"

namespace sim {

namespace dump {
namespace {

// Returns the text as a double-quoted YAML scalar. Quotes and backslashes get a backslash before
// them, so the text cannot end the string early: a"b becomes "a\"b". An empty text gives "".
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        // Control characters become a space, so a line break or tab cannot split the line. The
        // cast matters where char is signed: without it a byte of 0x80 or more would compare as
        // negative and be blanked too, damaging UTF-8 text.
        out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    }
    return out + "\"";
}

// Text of the dump (a device line, the file's name) as the description's
// comments show it: escaped as the messages escape it, so that no control
// character reaches a terminal or a YAML reader (a CR would end the comment
// and start a key of its own), and quoted.
std::string copied(const std::string &text) { return "\"" + printable(text) + "\""; }

// Turns a link width code into a key with the width in bits. A code outside the table keeps its
// raw number under a different key, so nothing is lost or invented: with width_in, code 1 gives
// "width_in: 16" and code 7 gives "width_in_code: 7".
std::string width_key(const char *key, uint32_t code) {
    static const std::map<uint32_t, int> bits = {{0, 8}, {1, 16}, {4, 2}, {5, 4}};
    const auto it = bits.find(code);
    if (it != bits.end()) {
        return std::string(key) + ": " + std::to_string(it->second);
    }
    return std::string(key) + "_code: " + std::to_string(code);
}

// width_in, width_out and freq_cap of a link from its control and frequency registers.
std::string caps_keys(uint32_t control, uint32_t frequency) {
    // The result is a bare run of keys without braces, so that callers can put keys before it and
    // append faults_keys behind it. A control of 0x00110000 has code 1 in both width fields and
    // gives 16 bits each way. Only the upper half of the frequency register is used.
    return width_key("width_in", field(control, 18, 16)) + ", " +
           width_key("width_out", field(control, 22, 20)) +
           ", freq_cap: " + hex(field(frequency, 31, 16), 4);
}

// Lines of YAML with their comments lined up.
class Yaml {
  public:
    // The comment sign lands at offset 33 when the text is shorter than that. "    cores: 4" has
    // 12 characters and gets 21 spaces. Longer text gets two spaces, because YAML takes # as a
    // comment only after white space. Neither argument is escaped here, so callers pass dump text
    // through quoted() or copied().
    void line(const std::string &text, const std::string &comment = "") {
        std::string out = text;
        if (!comment.empty()) {
            out += std::string(out.size() < 33 ? 33 - out.size() : 2, ' ') + "# " + comment;
        }
        text_ += out + "\n";
    }
    void comment(const std::string &indent, const std::string &text) {
        text_ += indent + "# " + text + "\n";
    }
    void blank() { text_ += "\n"; }
    const std::string &text() const { return text_; }

  private:
    std::string text_;
};

// Writes the description in one pass over an inferred board. write() calls the section writers in
// document order. They append to out_, and some also add to the board's warnings, so the result is
// put together after them. The writer keeps references to the board and its dump, which must both
// outlive it. It is meant for one run: a second would append the text and the warnings again.
class DescriptionWriter {
  public:
    explicit DescriptionWriter(DumpBoard &board)
        : board_(board), dump_(*board.dump), file_(board.file) {}

    // write() has to come first, since it fills the text and adds warnings to the board; reading
    // either earlier would give an incomplete result.
    ImportResult run() {
        write();
        return {out_.text(), board_.warnings, board_.notes};
    }

  private:
    // Gives one phrase for each of functions 1 to 4 that the node lacks, with what is assumed in
    // its place. The phrases repeat defaults that are applied elsewhere, so a change to such a
    // default needs a change here as well.
    std::vector<std::string> missing_functions(const Node &n) const {
        std::vector<std::string> out;
        const bool f10 = n.family == Fam::F10h;
        // Both tables are indexed by function number. Entry 0 is an empty placeholder: the loop
        // starts at 1, because function 0 must be there for the rest of the writer to work.
        static const char *what_10h[5] = {
            "", "configuration maps: the automatic bus numbering assumed",
            "the module reads nothing there",
            "assumed: 4 cores, none disabled, MP capability 8, model/stepping 0x02",
            "assumed: links 4 to 7 unconnected, northbridge clock not halved"};
        static const char *what_0fh[5] = {"",
                                          "configuration maps: the automatic bus numbering assumed",
                                          "the module reads nothing there",
                                          "assumed: 4 cores, MP capability 8, model/stepping 0x02",
                                          "the module reads nothing there on family 0Fh"};
        for (int i = 1; i < 5; ++i) {
            if (!n.f(i)) {
                out.push_back("F" + std::to_string(i) + " (" + (f10 ? what_10h[i] : what_0fh[i]) +
                              ")");
            }
        }
        return out;
    }

    // Returns the fault keys of a link, each with a leading comma so that they can follow
    // caps_keys directly, or an empty string for a link without faults. A control of 0x00000310
    // has bit 4 set and 3 in bits 9:8, which gives ", failure: persistent, crc_errors: 3". Remarks
    // go into notes, because a comment placed inside the flow map would swallow the closing brace.
    std::string faults_keys(const LinkEndRegs &e, std::vector<std::string> &notes) const {
        std::string out;
        if (e.failed()) {
            out += ", failure: persistent";
            notes.push_back("link " + std::to_string(e.link) +
                            ": B+0x04[4] link failure still set after the firmware ran: "
                            "persistent assumed");
        }
        if (field(e.control, 9, 8) != 0) {
            out += ", crc_errors: " + std::to_string(field(e.control, 9, 8));
        }
        return out;
    }

    // Builds the flow map of one end of a coherent link. The socket is used as an index into the
    // board's nodes, and the link must be among that node's links, as the lookup is dereferenced
    // without a check.
    std::string end_text(const End &end, std::vector<std::string> &notes) const {
        const Node &n = board_.nodes[static_cast<size_t>(end.socket)];
        const LinkEndRegs &e = *n.link(end.link);
        std::string text = "{socket: " + std::to_string(end.socket) +
                           ", link: " + std::to_string(end.link) + ", " +
                           caps_keys(e.control, e.frequency) + faults_keys(e, notes);
        // The type is written only when its low five bits differ from 0x03, that is, when more or
        // less than bits 0 and 1 is set. 0x03 is left out, 0x0B is written. Higher bits do not
        // decide this, but they are part of the value written.
        if (field(e.type, 4, 0) != 0x03) {
            text += ", link_type: " + hex(e.type, 8);
        }
        return text + "}";
    }

    void write_header() {
        // A set, so that each size is named once and in rising order: nodes dumped partly with 256
        // and partly with 4096 bytes give "256 and 4096".
        std::set<size_t> sizes;
        for (const Node &n : board_.nodes) {
            for (const DumpFunction *f : n.fn) {
                if (f) {
                    sizes.insert(f->bytes.size());
                }
            }
        }
        std::string size_text;
        for (size_t s : sizes) {
            size_text += (size_text.empty() ? "" : " and ") + std::to_string(s);
        }
        out_.comment(
            "", "Imported from " + copied(file_) + " (lspci hex dump, " + size_text +
                    " bytes per northbridge function): " + std::to_string(board_.nodes.size()) +
                    (board_.nodes.size() == 1 ? " node." : " nodes."));
        out_.comment("", "What the board's firmware programmed (routing, node IDs, maps, widths,");
        out_.comment("", "frequencies) is left to the module; the dump gives what the parts are");
        out_.comment("", "and how they are wired. Review every line marked assumed or inferred.");
        out_.comment("", "Assumed for every socket: CPUID 0x80000008 ECX of the family's default.");
        write_build_setting();
    }

    // Which module build the board needs: F3xFC that names no family on a
    // node whose northbridge device ID names one is what
    // HTFABRIC_FAMILY_FROM_DEVICE_ID=1 is for.
    void write_build_setting() {
        // unusable lists nodes whose F3xFC is present but names no family, unread those where it
        // is absent. A board can have both kinds, and then both texts are written.
        std::string unusable, unread;
        for (const Node &n : board_.nodes) {
            if (n.key_unusable) {
                unusable += (unusable.empty() ? "" : ", ") + std::to_string(n.index);
            }
            if (!n.f3xfc) {
                unread += (unread.empty() ? "" : ", ") + std::to_string(n.index);
            }
        }
        if (!unread.empty()) {
            // The module reads each node's family in F3xFC, which the dump
            // does not hold here: the build the board needs is not told.
            out_.comment("", "Module build: not told by the dump. F3xFC, where the module reads");
            out_.comment("", "the family, is not in it for node(s) " + unread +
                                 " (no function 3). Read it on");
            out_.comment("", "the board: where it names the family, the default");
            out_.comment("", "HTFABRIC_FAMILY_FROM_DEVICE_ID=0 serves; where it reads 0 (older");
            out_.comment("",
                         "family 0Fh parts), the board needs HTFABRIC_FAMILY_FROM_DEVICE_ID=1.");
            out_.comment("", "The simulation takes the family the description gives.");
            // nodes.front() is valid here, because unread has text only if the loop above saw at
            // least one node.
            board_.warn(board_.nodes.front().line(),
                        "node(s) " + unread +
                            ": F3xFC is not in the dump (no function 3): the module reads the "
                            "family there, so the dump does not tell whether the default build "
                            "serves the board (F3xFC names the family) or it needs "
                            "HTFABRIC_FAMILY_FROM_DEVICE_ID=1 (F3xFC reads 0, as on older family "
                            "0Fh parts)");
            // Stops here so that the text below, which says F3xFC of every node names its family,
            // is not written for a board where some node's register is unknown. With unusable
            // nodes as well, the need for the other build is certain and is still stated.
            if (unusable.empty()) {
                return;
            }
        }
        if (unusable.empty()) {
            out_.comment("",
                         "Module build: the default HTFABRIC_FAMILY_FROM_DEVICE_ID=0 serves this");
            out_.comment("", "board (F3xFC of every node names its family).");
            return;
        }
        out_.comment("",
                     "Module build: this board needs HTFABRIC_FAMILY_FROM_DEVICE_ID=1: F3xFC of");
        out_.comment("", "node(s) " + unusable +
                             " names no family (older family 0Fh parts), the northbridge device");
        out_.comment("", "ID does. Without it the module stops at node 0, or leaves the node out;");
        out_.comment("", "the commented-out F3xFC lines below stand in for it in a simulation.");
    }

    // Writes one entry per node. Keys whose register is not in the dump are either left out or
    // written with an "assumed" comment, so a reader can tell a read value from a default. Nodes
    // without a usable family key are collected on the way, for a single warning at the end.
    void write_sockets() {
        out_.blank();
        out_.line("sockets:");
        std::vector<const Node *> keyless;
        for (const Node &n : board_.nodes) {
            const std::string who = "node " + std::to_string(n.index);
            // By its address alone: the module may give it another number.
            out_.line("  - name: " +
                      quoted("00:" + lower_hex(static_cast<uint32_t>(24 + n.index), 2)));
            out_.line(std::string("    family: ") + family_name(n.family), n.family_source);
            const auto e8 = n.reg(3, 0xE8);
            if (e8) {
                // The field holds the number of cores less one, so 3 stands for four cores.
                out_.line("    cores: " + std::to_string(field(*e8, 13, 12) + 1),
                          "F3xE8[13:12] = " + std::to_string(field(*e8, 13, 12)));
                int mp;
                std::string from;
                if (n.family == Fam::F10h) {
                    const uint32_t v = field(*e8, 18, 16);
                    // The capability halves with each step of the low two bits: 0 gives 8, 1 gives
                    // 4, 2 gives 2 and 3 gives 1. Bit 18 is shown in the comment but does not
                    // change the result.
                    mp = 8 >> (v & 3);
                    from = "F3xE8[18:16] = " + std::to_string(v);
                } else {
                    const uint32_t v = field(*e8, 2, 1);
                    // Family 0Fh has a two-bit field with another coding: 0 gives 1, 1 gives 2,
                    // and both 2 and 3 give 8.
                    mp = v == 0 ? 1 : v == 1 ? 2 : 8;
                    from = "F3xE8[2:1] = " + std::to_string(v);
                }
                out_.line("    mp_capability: " + std::to_string(mp), from);
            }
            // Without function 3 no line is written here, as missing_functions already reports the
            // function. The assumed line is for a function 3 that is present but too short to
            // reach 0x190.
            if (n.family == Fam::F10h && n.f(3)) {
                if (const auto f190 = n.reg(3, 0x190)) {
                    out_.line("    disabled_cores: " + hex(field(*f190, 3, 0), 1), "F3x190[3:0]");
                } else {
                    out_.line("    disabled_cores: 0x0", "assumed: F3x190 is not in the dump");
                }
            }
            if (n.f3xfc) {
                out_.line("    model_stepping: " + hex(field(*n.f3xfc, 7, 0), 2), "F3xFC[7:0]");
            }
            if (n.family == Fam::F10h) {
                write_nb_clock(n);
            }
            const uint8_t sb = sb_link(n);
            // The field has three bits, so on family 10h each value from 0 to 7 passes. The other
            // branch is reached only on family 0Fh with 3 to 7, which is why its warning can name
            // that family outright.
            if (sb < (n.family == Fam::F10h ? 8 : 3)) {
                out_.line("    sb_link: " + std::to_string(sb), "F0x64[10:8]");
            } else {
                board_.warn(n.line(),
                            who + ": F0x64[10:8] = " + std::to_string(sb) +
                                " is no link of a family 0Fh node: left out, link 0 assumed");
                out_.line("    sb_link: 0",
                          "assumed: F0x64[10:8] = " + std::to_string(sb) + " is no link");
            }
            if (n.key_unusable) {
                const uint32_t fixed = keyed(n);
                out_.line("    registers:");
                out_.line("      F3xFC: " + hex(*n.f3xfc, 8),
                          "the dump's value: no family key, the module " +
                              std::string(n.index == 0 ? "stops at node 0"
                                                       : "takes this node for another family") +
                              " unless built with HTFABRIC_FAMILY_FROM_DEVICE_ID=1");
                // The text itself begins with a comment sign, so YAML ignores this line until
                // someone swaps it for the one above. The description thus keeps what the dump
                // holds and still offers a value to run with.
                out_.line("      # F3xFC: " + hex(fixed, 8),
                          "to run on: this line in place of the one above");
                keyless.push_back(&n);
            }
            const auto missing = missing_functions(n);
            for (const std::string &m : missing) {
                out_.comment("    ", "not in the dump: " + m);
            }
            write_extended_warning(n);
        }
        warn_keyless(keyless);
    }

    // Gives F3xFC with the family key put in and the other bits kept. The mask clears bits 27:20
    // and 11:8; then 11:8 becomes 0xF, and family 10h also gets bit 20. 0x00000048 becomes
    // 0x00000F48 for family 0Fh and 0x00100F48 for 10h. The node's f3xfc must hold a value.
    static uint32_t keyed(const Node &n) {
        return (*n.f3xfc & ~0x0FF00F00u) | 0x00000F00u | (n.family == Fam::F10h ? 0x00100000u : 0u);
    }

    // One warning for every node whose F3xFC names no family.
    void warn_keyless(const std::vector<const Node *> &nodes) {
        if (nodes.empty()) {
            return;
        }
        // Joins one text per node, dropping repeats and keeping the order of first appearance:
        // three nodes give "0, 1 and 2", while three equal register values give that value once.
        auto list = [&](auto text) {
            std::vector<std::string> items;
            for (const Node *n : nodes) {
                if (std::find(items.begin(), items.end(), text(*n)) == items.end()) {
                    items.push_back(text(*n));
                }
            }
            std::string out;
            for (size_t i = 0; i < items.size(); ++i) {
                out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
            }
            return out;
        };
        const bool one = nodes.size() == 1;
        const std::string who = (one ? "node " : "nodes ") +
                                list([](const Node &n) { return std::to_string(n.index); });
        // Node 0 gets its own wording, because the module stops there, whereas it goes on without
        // a later node. Only the first node in the list is looked at.
        const bool node_0 = nodes.front()->index == 0;
        // The warning points at the line of function 3, where the register was read; line_of falls
        // back to function 0 if there is none.
        board_.warn(
            nodes.front()->line_of(3),
            who + ": F3xFC reads " + list([](const Node &n) { return hex(*n.f3xfc, 8); }) +
                ", which names neither family 0Fh nor 10h (older family 0Fh parts read 0 "
                "there): " +
                (node_0 ? "the module takes node 0 for a processor of neither family and "
                          "stops"
                        : "the module takes " + who + " for " + (one ? "a node" : "nodes") +
                              " of another family and goes on without " + (one ? "it" : "them")) +
                ", unless it is built with HTFABRIC_FAMILY_FROM_DEVICE_ID=1, which takes "
                "the family from the northbridge device ID (" +
                list([](const Node &n) { return hex(field(*n.reg(0, 0x00), 31, 16), 4); }) +
                " here). The description keeps the dump's value; the commented-out "
                "F3xFC: " +
                list([](const Node &n) { return hex(keyed(n), 8); }) + " under " +
                (one ? "it" : "each") + " lets the run go on");
    }

    // Writes the clock registers as one flow map. Each register that cannot be read gets a default
    // and its name goes into assumed, so the line's comment tells whether the values come from the
    // dump or which of them do not.
    void write_nb_clock(const Node &n) {
        std::vector<std::string> assumed;
        std::string text = "    nb_clock: {";
        if (const auto d4 = n.reg(3, 0xD4)) {
            text += "f3xd4_fid: " + hex(field(*d4, 4, 0), 2);
        } else {
            text += "f3xd4_fid: 0x0A";
            assumed.push_back("F3xD4");
        }
        if (const auto a0 = n.reg(3, 0xA0)) {
            text += std::string(", f3xa0_bit8: ") + (field(*a0, 8, 8) ? "true" : "false");
        } else {
            text += ", f3xa0_bit8: false";
            assumed.push_back("F3xA0");
        }
        // The FID and offset keys appear only when the register was read. Otherwise f3x1fc_valid:
        // false stands alone.
        if (const auto fc = n.reg(3, 0x1FC)) {
            text += std::string(", f3x1fc_valid: ") + (field(*fc, 0, 0) ? "true" : "false") +
                    ", f3x1fc_fid: " + std::to_string(field(*fc, 6, 2)) +
                    ", f3x1fc_offset: " + std::to_string(field(*fc, 16, 14));
        } else {
            text += ", f3x1fc_valid: false";
            assumed.push_back("F3x1FC");
        }
        bool halved = false;
        bool seen = false;
        // Looks at the five registers 0x1E0, 0x1E4, 0x1E8, 0x1EC and 0x1F0. Bit 16 set in one of
        // them is enough for halved. One readable register is enough for the value to count as
        // read, and only if none is does the comment call it assumed.
        for (uint16_t r = 0x1E0; r <= 0x1F0; r += 4) {
            if (const auto v = n.reg(4, r)) {
                seen = true;
                halved = halved || field(*v, 16, 16) != 0;
            }
        }
        if (!seen) {
            assumed.push_back("F4x1E0-F4x1F0");
        }
        text += std::string(", halved: ") + (halved ? "true" : "false") + "}";
        out_.line(
            text, assumed.empty() ? "F3xD4, F3xA0, F3x1FC, F4x1E0-F4x1F0"
                                  : "assumed, not in the dump: " + [&] {
                                        std::string s;
                                        for (const auto &a : assumed) {
                                            s += (s.empty() ? "" : ", ") + a;
                                        }
                                        return s;
                                    }());
    }

    // Reports registers above 0xFF that a present function is too short to hold; wholly absent
    // functions are left to missing_functions, so nothing is reported twice. Family 0Fh returns at
    // once, because disabled_cores and nb_clock, the keys that use these registers, are written
    // for family 10h only.
    void write_extended_warning(const Node &n) {
        if (n.family != Fam::F10h) {
            return;
        }
        std::vector<std::string> missing;
        if (n.f(3) && !n.f(3)->has(0x190)) {
            missing.push_back("F3x190 (disabled cores: none assumed)");
        }
        if (n.f(3) && !n.f(3)->has(0x1FC)) {
            missing.push_back("F3x1FC (northbridge clock: not valid assumed)");
        }
        // 0x1E0, the first of the five, stands for the whole group in this test.
        if (n.f(4) && !n.f(4)->has(0x1E0)) {
            missing.push_back("F4x1E0-F4x1F0 (northbridge clock: not halved assumed)");
        }
        if (missing.empty()) {
            return;
        }
        std::string text;
        for (const auto &m : missing) {
            text += (text.empty() ? "" : ", ") + m;
        }
        board_.warn(n.line_of(3),
                    "node " + std::to_string(n.index) +
                        ": extended registers are not in the dump (lspci -xxx shows 256 "
                        "bytes, -xxxx 4096): " +
                        text);
        out_.comment("    ", "not in the dump (256 bytes): " + text);
    }

    // Writes the pairs as data and the unpaired ends as comments only, so a link whose far end is
    // unknown does not become part of the simulated board. With neither kind the section is left
    // out, blank line included.
    void write_links() {
        if (board_.pairs.empty() && board_.unpaired.empty()) {
            return;
        }
        out_.blank();
        // Without pairs the heading is a comment, since a links key with nothing under it would be
        // read as null.
        if (board_.pairs.empty()) {
            out_.comment("", "links: none that both ends of are in the dump");
        } else {
            out_.line("links:");
        }
        if (!board_.pairing_note.empty()) {
            out_.comment("  ", "inferred: " + board_.pairing_note);
        }
        for (const Pair &p : board_.pairs) {
            // One list serves both ends. Its remarks are printed after the b line, so they do not
            // come between the two halves of an entry.
            std::vector<std::string> notes;
            out_.line("  - a: " + end_text(p.a, notes));
            out_.line("    b: " + end_text(p.b, notes));
            out_.comment("    ", p.why);
            for (const std::string &note : notes) {
                out_.comment("    ", note);
            }
        }
        for (const End &e : board_.unpaired) {
            out_.comment("  ", "left out: node " + std::to_string(e.socket) + " link " +
                                   std::to_string(e.link) +
                                   " is connected and coherent, its far end is not in the dump");
        }
    }

    void write_chains() {
        if (board_.chains.empty()) {
            return;
        }
        out_.blank();
        out_.line("chains:");
        for (const Chain &c : board_.chains) {
            // The chain's socket and link must name a link end in the dump, as the result of the
            // lookup is used unchecked.
            const LinkEndRegs &e = *board_.nodes[static_cast<size_t>(c.socket)].link(c.link);
            std::vector<std::string> notes;
            out_.line("  - socket: " + std::to_string(c.socket));
            out_.line("    link: " + std::to_string(c.link),
                      "B+0x18 = " + hex(e.type, 8) + ": non-coherent" +
                          (c.bus ? ", bus " + hex(*c.bus, 2) : ""));
            out_.line("    host: {" + caps_keys(e.control, e.frequency) + faults_keys(e, notes) +
                      "}");
            for (const std::string &note : notes) {
                out_.comment("    ", note);
            }
            // An empty chain means different things. If the dump shows I/O devices elsewhere, the
            // absence here is evidence and no devices key is written. If it shows none at all,
            // nothing can be concluded, and one default device is assumed below. any_io_ must be
            // set before this runs.
            if (c.devices.empty() && any_io_) {
                out_.comment("    ",
                             "devices: none; the dump holds I/O devices, none on this "
                             "chain's bus: no device answered there");
                continue;
            }
            out_.line("    devices:", c.devices.empty()
                                          ? "assumed: the dump holds no device of this chain"
                                          : c.order);
            if (c.devices.empty()) {
                out_.line("      - name: \"assumed device\"",
                          "one device with the default capabilities");
                continue;
            }
            for (const DumpFunction *d : c.devices) {
                write_device(*d);
            }
        }
    }

    // Writes one chain device from its slave capability. The function must have that capability
    // and reach its first dword, because both results are dereferenced. infer_board has to put
    // only such functions into a chain.
    void write_device(const DumpFunction &d) {
        const DeviceCaps caps = *device_caps(d);
        // The upper half of this dword is the capability's command register. 0x00430008 has unit
        // ID 3 in bits 20:16, a unit count of 2 in bits 25:21 and upstream link 0 in bit 26.
        const uint32_t h = *d.dword(caps.slave);
        out_.line("      - name: " + quoted(d.address()), copied(d.description.substr(0, 60)));
        out_.line("        vendor_device_id: " + hex(*d.dword(0), 8));
        out_.line("        unit_count: " + std::to_string(field(h, 25, 21)),
                  "slave capability at " + hex(caps.slave, 2) + ": unit ID " +
                      std::to_string(field(h, 20, 16)));
        out_.line("        upstream_link: " + std::to_string(field(h, 26, 26)), "Master Host [26]");
        std::vector<std::string> notes;
        for (int l = 0; l < 2; ++l) {
            // The two control dwords follow the header, and the two frequency dwords follow them.
            // For a capability at 0x80, link 0 uses 0x84 and 0x8C, link 1 uses 0x88 and 0x90. A
            // link with either one missing is left out whole.
            const auto control = d.dword(static_cast<uint16_t>(caps.slave + 4 + 4 * l));
            const auto frequency = d.dword(static_cast<uint16_t>(caps.slave + 0x0C + 4 * l));
            if (control && frequency) {
                // Only the link number and control are filled in, as faults_keys reads nothing
                // else. The other fields stay 0 and must not be relied on here.
                LinkEndRegs end;
                end.link = static_cast<uint8_t>(l);
                end.control = *control;
                out_.line("        link" + std::to_string(l) + ": {" +
                          caps_keys(*control, *frequency) + faults_keys(end, notes) + "}");
            }
        }
        for (const std::string &note : notes) {
            out_.comment("        ", note);
        }
        if (caps.retry) {
            out_.line("        retry_capability: true");
        }
        if (caps.gen3) {
            out_.line("        gen3_capability: true");
        }
    }

    // Chooses how the bus ranges are described. Where the automatic numbering applies, only a
    // comment is written and the host key is left out; otherwise the host gets a start and
    // increment, or a list of explicit ranges.
    void write_host() {
        out_.blank();
        // Tested before the plan, because without F1 the plan rests on no register, and the
        // default plan's text would wrongly say that the board's ranges were read.
        if (board_.map_source == "none") {
            out_.comment("",
                         "host: F1 is not in the dump: the board's bus ranges are unknown; the "
                         "automatic numbering assumed");
            return;
        }
        switch (board_.bus_plan) {
            case BusPlan::Defaults:
                out_.comment("",
                             "host: the board's bus ranges (F1xE0-F1xEC) are the automatic ones");
                return;
            case BusPlan::StartIncrement:
                out_.line("host:",
                          "the board's bus ranges (F1xE0-F1xEC) in the automatic numbering");
                // Only values other than 0x00 and 0x40 are written; these are the same defaults
                // that DumpBoard starts with, and the two places must stay in step.
                if (board_.bus_start != 0x00) {
                    out_.line("  bus_start: " + hex(board_.bus_start, 2));
                }
                if (board_.bus_increment != 0x40) {
                    out_.line("  bus_increment: " + hex(board_.bus_increment, 2));
                }
                return;
            case BusPlan::Rules:
                break;
        }
        // An explicit plan without rules would give an empty bus_range list, so it is reported as
        // a board with no maps programmed.
        if (board_.range_rules.empty()) {
            out_.comment("",
                         "host: the board programmed no configuration map (F1xE0-F1xEC); the "
                         "automatic numbering assumed");
            return;
        }
        out_.line("host:");
        out_.line("  bus_range:", "the board's bus ranges (F1xE0-F1xEC), not the automatic ones");
        for (const RangeRule &r : board_.range_rules) {
            // Each rule must have a map of the same socket and link, as the pointer is used
            // unchecked. The map supplies the raw value and the register name for the comment:
            // index 2 is 0xE0 + 8, that is F1xE8.
            const BoardMap &m = *board_.board_map(r.socket, r.link);
            // The description's ranges go by the module's node numbers, which can differ from the
            // socket numbers the dump is indexed by. The comment names both when they differ, so
            // the line can be traced back to the board.
            const int node = board_.number[static_cast<size_t>(r.socket)];
            std::string comment = "F1x" + upper_hex(static_cast<uint32_t>(0xE0 + 4 * m.index)) +
                                  " = " + hex(m.value, 8);
            if (node != r.socket) {
                comment += "; socket " + std::to_string(r.socket) + " is the module's node " +
                           std::to_string(node);
            }
            out_.line("    - {node: " + std::to_string(node < 0 ? r.socket : node) + ", link: " +
                          std::to_string(r.link) + ", secondary: " + hex(r.secondary, 2) +
                          ", subordinate: " + hex(r.subordinate, 2) + "}",
                      comment);
        }
        // A chain without a map gets no rule above. Saying so keeps the gap from looking like an
        // oversight, since the numbering will still give that chain a range.
        for (const Chain &c : board_.chains) {
            if (!board_.board_map(c.socket, c.link)) {
                out_.comment("    ", "node " + std::to_string(c.socket) + " link " +
                                         std::to_string(c.link) +
                                         ": no configuration map on the board; the automatic "
                                         "numbering gives it a range");
            }
        }
    }

    void write() {
        write_header();
        bool any_device = false;
        for (const Chain &c : board_.chains) {
            any_device = any_device || !c.devices.empty();
        }
        // One function that is no northbridge is enough to set any_io_. This has to be done before
        // write_chains, which uses it to tell an empty chain from an unknown one.
        for (const DumpFunction &f : dump_.functions) {
            any_io_ = any_io_ || !is_northbridge(f);
        }
        if (!any_io_) {
            out_.comment("", "The dump holds no I/O device: one device per chain assumed.");
        }
        if (board_.short_devices) {
            out_.comment(
                "", "Some devices show only 64 bytes: their capabilities are not in the dump.");
        }
        write_sockets();
        write_links();
        write_chains();
        write_host();
        (void)any_device;
    }

    // Not const, because the section writers add warnings to it.
    DumpBoard &board_;
    const LspciDump &dump_;
    // Refers to the string inside the board, not to a copy.
    const std::string &file_;
    Yaml out_;
    bool any_io_ = false;  // the dump holds a function that is no northbridge
};

}  // namespace
}  // namespace dump

// Infers the board first and then writes it. A DumpError from infer_board passes through to the
// caller, so there is either a whole description or none. The board is a local that outlives the
// temporary writer, as the writer's references need.
ImportResult import_dump(const LspciDump &dump, const std::string &file_name) {
    dump::DumpBoard board = dump::infer_board(dump, file_name);
    return dump::DescriptionWriter(board).run();
}

std::vector<DumpNode> dump_nodes(const LspciDump &dump, const std::string &file_name) {
    return dump::read_nodes(dump, file_name);
}

// The parsed dump is a temporary that lives until import_dump has returned, which covers the time
// the board points to it. The file name is passed to both steps so that their messages name the
// same file.
ImportResult import_lspci(std::string_view text, const std::string &file_name) {
    return import_dump(parse_lspci(text, file_name), file_name);
}

}  // namespace sim
