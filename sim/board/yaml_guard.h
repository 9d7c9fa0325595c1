// A guard in front of the YAML library: some malformed texts (a ',' where no
// value can start, outside any flow collection) send its document loader
// into a loop that allocates until memory runs out. The guard parses the
// text once more cheaply, counting the parser's events: a text of n bytes
// yields at most a few events per byte, so a parse that goes past a generous
// bound is one that would never end, and it is refused as a syntax error.
#pragma once

#include <string>

namespace sim {

// Throws YAML::ParserException, at the line where the parser stalled, for a
// text the YAML library would not finish loading.
void refuse_endless_yaml(const std::string &text);

}  // namespace sim
