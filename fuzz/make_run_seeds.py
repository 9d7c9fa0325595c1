#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the run, fabric and explained fuzz
targets (fuzz/corpus/run/, fuzz/corpus/fabric/, fuzz/corpus/explained/).

Each seed is a machine and a host encoded in the byte layout that
fuzz/fuzz_case.h decodes, field by field in the decoder's order: for the
fabric target the host is three bytes of bus settings (decode_sound_buses).
"""
import pathlib
import struct
import sys


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def caps(width_in=1, width_out=1, freq=0x007F):  # width bytes pick codes 0, 1, 4, 5 by [1:0]
    return bytes([width_in, width_out]) + u16(freq)


def socket(cores=4, mp=0, sb=0):
    # cores - 1, disabled, MP capability index (0 = 8 nodes), model, sb link, token, extras
    return bytes([cores - 1, 0, mp, 0x02, sb, 0, 0])


def link(sa, sb, la=0, lb=0, freq=0x007F):
    # sockets, free-link indices, then per end caps, faults, link type
    end = caps(freq=freq) + bytes([0, 0])
    return bytes([sa, sb, la, lb]) + end + end


def device(units=1, flags=0, freq=0x007F):
    return u32(0x00001022) + bytes([units - 1, flags]) + (caps(freq=freq) + b"\0") * 2


def chain(socket_index, link_index, devices, count=None):
    # count: the raw count byte ([7] up to 32 devices, [6] copies of the first)
    return (bytes([socket_index, link_index]) + caps() + b"\0" +
            bytes([len(devices) if count is None else count]) + b"".join(devices) + b"\0")


def machine(family_byte, sockets, links, chains):
    return (bytes([0, len(sockets) - 1, family_byte]) + b"".join(sockets) +
            bytes([len(links)]) + b"".join(links) + bytes([len(chains)]) + b"".join(chains))


def host(hooks=0x0FFF, bus_start=0x20, topo=0, rest=b"", bus_increment=0x20):
    return bytes([bus_start, 0xFF, bus_increment]) + u16(hooks) + bytes([0, topo, 0]) + rest


SEEDS = {
    # Two family 10h sockets on link 0 / link 0, a southbridge chain of two devices.
    "two_socket_10h": machine(0, [socket(), socket()], [link(0, 1)],
                              [chain(0, 1, [device(), device(units=3, flags=0x06)])]) + host(),
    # Four family 0Fh sockets in a square, a chain on socket 0.
    "square_0fh": machine(1, [socket(2), socket(2), socket(2), socket(2)],
                          [link(0, 1), link(1, 2), link(2, 3), link(3, 0)],
                          [chain(0, 0, [device()])]) + host(),
    # Eight family 10h sockets in a ladder.
    "ladder_10h": machine(0, [socket() for _ in range(8)],
                          [link(0, 1), link(2, 3), link(4, 5), link(6, 7), link(0, 2),
                           link(1, 3), link(2, 4), link(3, 5), link(4, 6), link(5, 7)],
                          []) + host(),
    # One socket, no hooks at all.
    "one_socket_no_hooks": machine(0, [socket()], [], [chain(0, 0, [device()])]) + host(hooks=0),
    # A host unit-ID list for the chain: renumber device 0 to 5, then one device.
    "unit_id_list": machine(0, [socket()], [], [chain(0, 0, [device(), device()])]) +
    host(hooks=0x0FFF, rest=bytes([0, 1, 1, 0x10, 0x00, 0x05, 0xFF, 0x05])),
    # A host unit-ID list of 264 bytes: 130 renumbering pairs for a device
    # that is not there, then a chain byte for another.
    "long_unit_id_list": machine(0, [socket()], [], [chain(0, 0, [device(), device()])]) +
    host(hooks=0x0FFF, rest=bytes([0, 1, 1, 0xF0, 100]) + bytes([0x10, 0x11]) * 130 +
         bytes([0xFF, 0x05, 0x07])),
    # Four chains numbered from bus 0x80 in steps of 0x40, events only: the
    # second range ends at 0xFF and the last two chains find no bus left.
    "bus_ranges_end_at_0xff": machine(0, [socket()], [], [chain(0, 0, [device()])] * 4) +
    host(hooks=0x0800, bus_start=0x80, bus_increment=0x40),
    # Three chains of 31 copies of one device: the port list fills up.
    "full_port_list": machine(0, [socket()], [],
                              [chain(0, 0, [device()], count=0xC4) for _ in range(3)]) + host(),
}


def sound_buses(bus_start=0x20, increment=0x20, ranges=4):
    # bus_start; increment - 1 (below 0x80); ranges - 1 (below 8)
    return bytes([bus_start, increment - 1, ranges - 1])


# The fabric target: machines the module brings up soundly, no hooks.
FABRIC_SEEDS = {
    "two_socket_10h": machine(0, [socket(sb=1), socket()], [link(0, 1)],
                              [chain(0, 0, [device(), device(units=3, flags=0x06)])]) +
    sound_buses(),
    "square_0fh": machine(1, [socket(2, sb=2), socket(2), socket(2), socket(2)],
                          [link(0, 1), link(1, 2), link(2, 3), link(3, 0)],
                          [chain(0, 0, [device()])]) + sound_buses(0x40, 0x10, 8),
    "ladder_10h": machine(0, [socket(sb=2)] + [socket() for _ in range(7)],
                          [link(0, 1), link(2, 3), link(4, 5), link(6, 7), link(0, 2),
                           link(1, 3), link(2, 4), link(3, 5), link(4, 6), link(5, 7)],
                          [chain(0, 0, [device()]), chain(7, 0, [device(), device()])]) +
    sound_buses(0x80, 0x40, 2),
    "one_socket_bus_0": machine(0, [socket()], [], [chain(0, 0, [device(units=8)] * 3)]) +
    sound_buses(0, 0x10, 8),
}


def failed_link(sa, sb, failed_end):
    # a coherent link failed for good (faults byte 3) at end 0 (a) or 1 (b) only
    ends = [caps() + bytes([3 if failed_end == e else 0, 0]) for e in (0, 1)]
    return bytes([sa, sb, 0, 0]) + ends[0] + ends[1]


def fast_caps():
    return bytes([1, 1]) + u16(0xFFFF)


# A device whose own capability list (flags 0x78) holds the slave capability
# at 0x40, a Retry Mode capability at 0xF0 and a Gen3 header at 0xFC (its
# link registers past 0xFF), on links that can run fast.
CAPABILITIES_NEAR_THE_END = (
    bytes([0, 0]) + fast_caps() + b"\0" + bytes([1]) +
    u32(0x00001022) + bytes([0, 0x78, 0x02, 0x00, 0x09, 3, 0x0A, 0]) + (fast_caps() + b"\0") * 2 +
    b"\0")

# The explained target: the fabric target's machines, and coherent links
# failed for good at one end only.
EXPLAINED_SEEDS = dict(FABRIC_SEEDS, **{
    "square_0fh_one_end_failed": machine(
        1, [socket(sb=2)] + [socket() for _ in range(3)],
        [link(0, 1), link(1, 2), failed_link(2, 3, 1), link(3, 0)],
        [chain(0, 0, [device()])]) + sound_buses(),
    "triangle_0fh_one_end_failed": machine(
        1, [socket(sb=2)] + [socket() for _ in range(2)],
        [link(0, 1), failed_link(1, 2, 0), link(2, 0)],
        [chain(0, 0, [device()])]) + sound_buses(),
    "capabilities_near_the_end": machine(0, [socket()], [], [])[:-1] + bytes([1]) +
    CAPABILITIES_NEAR_THE_END + sound_buses(),
})


def main():
    base = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent /
                        "corpus")
    for target, seeds in (("run", SEEDS), ("fabric", FABRIC_SEEDS),
                          ("explained", EXPLAINED_SEEDS)):
        out = base / target
        out.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
