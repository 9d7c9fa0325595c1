// Descriptions and dumps written to hurt: a message shows control characters
// of the input escaped.
#include <gtest/gtest.h>

#include <string>

#include "board/description.h"
#include "board/dump_import.h"
#include "board/printable.h"

namespace sim {
namespace {

std::string refusal(const std::string &text, const std::string &name = "bad.yaml") {
    try {
        load_scenario_text(text, name);
    } catch (const DescriptionError &e) {
        return e.what();
    }
    return "accepted";
}

TEST(HostileInput, PrintableEscapesControlsAndStrayBytesOnly) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text: [x], {y}, \\ and ~", "plain text: [x], {y}, \\ and ~"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0tab\tcr\rlf\ndel\x7f", 18), "nul\\x00tab\\x09cr\\x0dlf\\x0adel\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5"},
        // C1 controls in UTF-8 (U+009B is CSI), U+00A0 is not one.
        {"\xc2\x9b"
         "31m \xc2\x85 \xc2\xa0",
         "\\xc2\\x9b31m \\xc2\\x85 \xc2\xa0"},
        // A lone continuation byte, a cut character, overlong forms of '/',
        // a surrogate, past U+10FFFF, a byte no character starts with.
        {"\x80 \xc3", "\\x80 \\xc3"},
        {"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff",
         "\\xc0\\xaf \\xe0\\x80\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xff"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(printable(c.text), c.shown) << c.shown;
    }
}

// Every message about an input goes through printable(): a key, a value, a
// file name or a dump line holding an escape sequence reaches the terminal
// as text.
TEST(HostileInput, MessagesShowControlCharactersEscaped) {
    EXPECT_EQ(refusal("sockets:\n  - {\"\\e[2Jcores\": 2}\n"),
              "bad.yaml:2: sockets[0].\\x1b[2Jcores: unknown key");
    EXPECT_EQ(refusal("sockets:\n  - {family: \"1\\u009b0h\\n\"}\n"),
              "bad.yaml:2: sockets[0].family: expected 10h or 0Fh, found '1\\xc2\\x9b0h\\x0a'");
    EXPECT_EQ(refusal("sockets: 1\n", "\x1b[2J.yaml"), "\\x1b[2J.yaml:1: sockets: expected a list");
    try {
        load_scenario_text("sockets:\n  - {cores: 0}\n", "parts.yaml\x07");
        FAIL() << "accepted";
    } catch (const DescriptionError &e) {
        EXPECT_EQ(e.file(), "parts.yaml\\x07");
    }
    try {
        parse_lspci("00:18.0 Host bridge: x\n00: 22 10 \x1b[2J\n", "dump\x1b.txt");
        FAIL() << "accepted";
    } catch (const DumpError &e) {
        EXPECT_EQ(std::string(e.what()), "dump\\x1b.txt:2: '\\x1b[2J' is not a hex byte");
        EXPECT_EQ(e.problem(), "'\\x1b[2J' is not a hex byte");
    }
}

}  // namespace
}  // namespace sim
