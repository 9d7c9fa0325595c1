// Text from the input as a message shows it. Every message about an input
// (a description, a dump) passes through printable() once, where it is built,
// so that a key or a line holding an escape sequence reaches the terminal as
// text and never as a command to it.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// `text` with every control character (0x00 to 0x1F, 0x7F, and U+0080 to
// U+009F) and every byte that is not part of a well-formed UTF-8 character
// written as \xNN, one per byte, in lower-case hex ("\x1b[2J"). All other
// text, UTF-8 letters included, stays as it is.
std::string printable(std::string_view text);

}  // namespace sim
