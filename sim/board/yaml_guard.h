// A guard in front of the YAML library, which builds the whole tree of a
// text before the loader sees any of it. The guard parses the text once more
// cheaply, without a tree, and refuses what the library or the loader could
// not get through in bounded time and memory:
// - malformed texts (a ',' where no value can start, outside any flow
//   collection) that send the library's document loader into a loop that
//   allocates until memory runs out: a text of n bytes yields at most a few
//   events per byte, so a parse that goes past a generous bound is one that
//   would never end, and it is refused as a syntax error;
// - texts that hold more values than any machine needs, each alias counted
//   as all the values it repeats: the library shares an aliased value, but
//   the loader reads it once per alias, so a short text of nested aliases
//   would otherwise become millions of devices;
// - an alias inside the value it names, which the library turns into a value
//   that contains itself;
// - texts the library must read far ahead in before it can hand on a value:
//   it keeps every token of a flow collection ([...] or {...}) that might
//   be a map key (at the top, in a list, inside another flow collection)
//   until the collection ends, some hundred bytes for each byte of text.
#pragma once

#include <yaml-cpp/mark.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace sim {

// The most values (map keys, map values, list items, each alias counted as
// the values it repeats) a text may hold. The largest example board holds
// 333; 64 chains of 32 devices of 9 values each fit. The costliest texts at
// this bound (a list of 20,000 items, a topology list of 20,000 built-in
// templates that do not match) take some 20 MB and a third of a second to
// load and run, 45 MB to turn into C.
inline constexpr size_t MAX_YAML_VALUES = 20000;

// How far the parser may read past the last value it handed on. Block
// texts need one read buffer (2 KiB); a flow collection that might be a key
// is read whole, so this is also the longest such collection (a description
// written as JSON included), at some 20 MB of tokens.
inline constexpr size_t MAX_YAML_LOOKAHEAD = 128 * 1024;

// A text refused for its size or shape rather than its syntax: `mark` is
// where the guard stopped.
class YamlTooLarge : public std::runtime_error {
  public:
    YamlTooLarge(const YAML::Mark &mark, const std::string &problem)
        : std::runtime_error(problem), mark_(mark) {}
    const YAML::Mark &mark() const { return mark_; }

  private:
    YAML::Mark mark_;
};

// Throws YAML::ParserException, at the line where the parser stalled, for a
// text the YAML library would not finish loading, and YamlTooLarge for one
// past MAX_YAML_VALUES or MAX_YAML_LOOKAHEAD, or with an alias inside the
// value it names.
void refuse_unbounded_yaml(const std::string &text);

}  // namespace sim
