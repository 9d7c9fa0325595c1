// Configuration space: the single path to every register the module touches,
// through the 0xCF8/0xCFC mechanism with extended register numbers.
#pragma once

#include <cstdint>

namespace htfabric {

// bus << 20 | device << 15 | function << 12 | register. Bits [31:28] and
// [1:0] are always 0 in an address the module builds.
using ConfigAddress = uint32_t;

constexpr ConfigAddress NO_CAPABILITY = 0xFFFFFFFFu;

// What a read gives where it reaches no register: an absent device, a
// register above 0xFF without extended access, or a reserved address.
constexpr uint32_t NOT_REACHED = 0xFFFFFFFFu;

// A 256-byte configuration header holds at most 48 capabilities (0x40 to
// 0xFC, four bytes each), so no sound capability list is longer; a walk that
// takes more steps has met a list that loops.
constexpr uint8_t MAX_CAPABILITY_STEPS = 48;
constexpr uint32_t LAST_HEADER_DWORD = 0xFC;

constexpr uint8_t NORTHBRIDGE_DEVICE_BASE = 24;

constexpr ConfigAddress config_address(uint8_t bus, uint8_t device, uint8_t function,
                                       uint16_t reg) {
    return (static_cast<uint32_t>(bus) << 20) | (static_cast<uint32_t>(device & 0x1F) << 15) |
           (static_cast<uint32_t>(function & 0x7) << 12) | (reg & 0xFFCu);
}

constexpr uint8_t node_device(uint8_t node) {
    return static_cast<uint8_t>(NORTHBRIDGE_DEVICE_BASE + node);
}

// Register `reg` of function `function` of node n's northbridge (bus 0, device 24 + n).
constexpr ConfigAddress node_register(uint8_t node, uint8_t function, uint16_t reg) {
    return config_address(0, static_cast<uint8_t>(NORTHBRIDGE_DEVICE_BASE + node), function, reg);
}

// The CF8 index for an address: enable [31], register[11:8] in [27:24], bus
// [23:16], device [15:11], function [10:8], register[7:0].
uint32_t config_index(ConfigAddress address);

// Whether registers at 0x100 and above are reached: the processor reports
// extended configuration space (CPUID 8000_0008 ECX[19:12] not 0), so each
// access turns extended access on around itself. Without it such an access is
// not made: a read gives NOT_REACHED and a write is dropped.
bool extended_registers_reachable();

// A whole register, by value: the one path to the ports.
uint32_t read_dword(ConfigAddress address);
void write_dword(ConfigAddress address, uint32_t value);

// The same through pointers.
inline void cfg_read(ConfigAddress address, uint32_t *value) { *value = read_dword(address); }
inline void cfg_write(ConfigAddress address, const uint32_t *value) {
    write_dword(address, *value);
}
void cfg_read_bits(ConfigAddress address, uint8_t hi, uint8_t lo, uint32_t *value);

// The write-one-to-clear flags that a write leaves pending: the CRC errors
// [9:8] and the link failure flag [4] of link control, the errors [14:12] of
// a device's link frequency register. Written back as read, a latched flag
// would be cleared without anyone having seen it.
constexpr uint32_t KEEP_LINK_FLAGS = 0x00000310u;
constexpr uint32_t KEEP_ERRORS = 0x00007000u;

// Read-modify-write of field [hi:lo]; the bits of `keep` outside the field
// are written as 0, so that the write-one-to-clear flags among them stay
// pending. A flag inside the field is written as given: that is how the
// module clears one it has looked at. The three forms
// below are this one access, and the field accessors call it straight: no
// copy of them is kept that nothing calls.
void cfg_write_bits_keeping(ConfigAddress address, uint8_t hi, uint8_t lo, const uint32_t *value,
                            uint32_t keep);

inline void cfg_write_bits(ConfigAddress address, uint8_t hi, uint8_t lo, const uint32_t *value) {
    cfg_write_bits_keeping(address, hi, lo, value, 0);
}
// As cfg_write_bits, writing link control's CRC errors [9:8] and link failure
// [4] as 0 so that both stay pending.
inline void cfg_write_bits_keep_link_flags(ConfigAddress address, uint8_t hi, uint8_t lo,
                                           const uint32_t *value) {
    cfg_write_bits_keeping(address, hi, lo, value, KEEP_LINK_FLAGS);
}
// As cfg_write_bits, writing the error flags [14:12] as 0 so that they stay.
inline void cfg_write_bits_keep_errors(ConfigAddress address, uint8_t hi, uint8_t lo,
                                       const uint32_t *value) {
    cfg_write_bits_keeping(address, hi, lo, value, KEEP_ERRORS);
}

// B(n, l): F0x80 + 0x20*l for links 0 to 3, F4x80 + 0x20*(l - 4) for links 4 to 7.
ConfigAddress link_block_address(uint8_t node, uint8_t link);

// One step along a capability list: the cursor is a function base, a
// capability found before, or NO_CAPABILITY (nothing more).
void find_next_capability(ConfigAddress *cursor);

// Walks the capability list of the function at `base` for the first header
// with (header & mask) == match whose registers up to `last` (the offset from
// the header of the highest one the caller uses) lie within the function's
// 256-byte header: one that would pass 0xFF is taken as absent, since its
// registers would reach another register of the header or the extended
// space. So is one that holds another header of the list in those registers
// (header < other <= header + last), its own next one or any other: its
// writes would change that capability's header. NO_CAPABILITY when the list
// ends, breaks or loops (each walk bounded by MAX_CAPABILITY_STEPS).
ConfigAddress find_capability(ConfigAddress base, uint32_t mask, uint32_t match, uint8_t last);

uint8_t highest_set_bit(uint32_t value);  // 0xFF when value is 0
void fill_bytes(void *destination, uint8_t value, uint32_t count);
void copy_bytes(void *destination, const void *source, uint32_t count);

// Register fields, named once each: where they are and which bits they hold.
// A field is one word, so that an access passes it as a single immediate:
// register offset [11:0], function [14:12] (northbridge fields), lo [20:16],
// hi [28:24].

// A field of a northbridge register.
enum class NodeField : uint32_t {};

// A field at an offset from a register block: a processor link's block
// B(n, l), or a device's capability.
enum class BlockField : uint32_t {};

constexpr uint32_t field_code(uint8_t function, uint16_t offset, uint8_t hi, uint8_t lo) {
    return (offset & 0xFFFu) | (function & 0x7u) << 12 | (lo & 0x1Fu) << 16 | (hi & 0x1Fu) << 24;
}

constexpr NodeField node_field(uint8_t function, uint16_t offset, uint8_t hi, uint8_t lo) {
    return NodeField{field_code(function, offset, hi, lo)};
}

constexpr BlockField block_field(uint8_t offset, uint8_t hi, uint8_t lo) {
    return BlockField{field_code(0, offset, hi, lo)};
}

// Function [14:12] and register offset [11:0]: the field's register as an
// offset from its block (a block field's function is 0).
template <typename Field>
constexpr uint16_t field_position(Field field) {
    return static_cast<uint16_t>(static_cast<uint32_t>(field) & 0x7FFFu);
}
template <typename Field>
constexpr uint8_t field_hi(Field field) {
    return static_cast<uint8_t>(static_cast<uint32_t>(field) >> 24);
}
template <typename Field>
constexpr uint8_t field_lo(Field field) {
    return static_cast<uint8_t>(static_cast<uint32_t>(field) >> 16 & 0x1Fu);
}

// What moves a field `bits` places up its register: the same to hi and to lo.
constexpr uint32_t field_shift(uint32_t bits) { return bits << 16 | bits << 24; }

// The mask of a field [hi:lo], right-aligned: all ones for the whole dword.
constexpr uint32_t field_mask(uint8_t hi, uint8_t lo) {
    return hi - lo == 31 ? 0xFFFFFFFFu : (1u << (hi - lo + 1)) - 1u;
}

// Field `F` of a dword already read, right-aligned: a shift and a mask.
template <auto F>
constexpr uint32_t field_of(uint32_t dword) {
    return dword >> field_lo(F) & field_mask(field_hi(F), field_lo(F));
}

uint32_t read_field(uint8_t node, NodeField field);
void write_field(uint8_t node, NodeField field, uint32_t value);
uint32_t read_field(ConfigAddress block, BlockField field);
// The whole register that holds `field`, read once: where one decision needs
// several fields of a register, each is taken from this value with field_of.
// It is the field [31:0] at the same position, so the read costs what a field's does.
constexpr uint32_t WHOLE_DWORD = field_code(0, 0, 31, 0);
inline uint32_t read_register(uint8_t node, NodeField field) {
    return read_field(node, NodeField{field_position(field) | WHOLE_DWORD});
}
inline uint32_t read_register(ConfigAddress block, BlockField field) {
    return read_field(block, BlockField{field_position(field) | WHOLE_DWORD});
}
void write_field(ConfigAddress block, BlockField field, uint32_t value);
void write_field_keep_link_flags(ConfigAddress block, BlockField field, uint32_t value);
void write_field_keep_errors(ConfigAddress block, BlockField field, uint32_t value);

}  // namespace htfabric
