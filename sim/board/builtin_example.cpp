// The machine that `htfabric-sim run` uses when no file is given.
#include "board/description.h"

namespace sim {

// Hands out a complete machine description, host settings included, as text held in the program
// itself, so a caller needs no file on disk to get one.
const std::string &builtin_example_text() {
    // Built on the first call and kept until the program exits, so the returned reference stays
    // valid between calls. Everything inside the raw literal is data, including its # lines and
    // indentation. In the host block, a bus_increment of 0x40 over buses 0x00 to 0xFF gives four
    // steps, starting at 0x00, 0x40, 0x80 and 0xC0.
    static const std::string text =
        R"(# Built-in example: two family 10h sockets joined by link 0 of socket 0 and
# link 1 of socket 1; the southbridge chain (a tunnel, then the southbridge)
# on link 2 of socket 0.
boot_processor: true
sockets:
  - name: cpu0
    family: 10h
    cores: 4
    sb_link: 2
  - name: cpu1
    family: 10h
    cores: 4
    disabled_cores: 0b1000
links:
  - a: {socket: 0, link: 0, freq_cap: [200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2000]}
    b: {socket: 1, link: 1, freq_cap: [200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2000]}
chains:
  - socket: 0
    link: 2
    host: {width_in: 16, width_out: 16, freq_cap: [200, 400, 600, 800, 1000, 1200, 1600]}
    devices:
      - name: tunnel
        vendor_device_id: 0x74581022
        unit_count: 2
        upstream_link: 0
        link0: {width_in: 16, width_out: 16, freq_cap: [200, 400, 600, 800, 1000, 1200, 1600]}
        link1: {width_in: 8, width_out: 8, freq_cap: [200, 400, 600, 800]}
        retry_capability: true
        gen3_capability: true
      - name: southbridge
        vendor_device_id: 0x43751002
        unit_count: 1
        upstream_link: 0
        link0: {width_in: 8, width_out: 8, freq_cap: [200, 400, 600, 800, 1000]}
host:
  bus_start: 0x00
  bus_max: 0xFF
  bus_increment: 0x40
)";
    return text;
}

}  // namespace sim
