#include "hw/config_access.h"

#include "hw/msr.h"
#include "platform/platform.h"

namespace htfabric {

namespace {

constexpr uint16_t CONFIG_INDEX_PORT = 0xCF8;
constexpr uint16_t CONFIG_DATA_PORT = 0xCFC;

constexpr uint32_t CPUID_ADDRESS_SIZES = 0x80000008;
constexpr uint32_t MSR_NB_CONFIG = 0xC001001F;
constexpr uint64_t NB_CONFIG_EXTENDED_CONFIG_ACCESS = 1ull << 46;

// Bits [31:28] and [1:0] are outside any address the module builds. Such an
// address issues no access of any kind (no CPUID, no MSR, no port): reads
// give all ones, as from an absent device, and writes are dropped.
constexpr uint32_t ADDRESS_RESERVED_BITS = 0xF0000003u;

// Register bits [11:8]: a register at 0x100 or above.
constexpr uint32_t EXTENDED_REGISTER_BITS = 0xF00u;

// Extended register numbers travel in CF8[27:24] only while MSR C001_001F
// bit 46 is set. When the processor reports extended configuration space,
// the bit is set around each access and the MSR is restored afterwards.
class ExtendedAccess {
  public:
    ExtendedAccess() {
        if (extended_registers_reachable()) {
            msr_read(MSR_NB_CONFIG, &saved_);
            changed_ = true;
            platform::wrmsr(MSR_NB_CONFIG, saved_ | NB_CONFIG_EXTENDED_CONFIG_ACCESS);
        }
    }
    ~ExtendedAccess() {
        if (changed_) {
            platform::wrmsr(MSR_NB_CONFIG, saved_);
        }
    }
    // Whether register bits [11:8] reach the hardware during this access.
    bool enabled() const { return changed_; }
    ExtendedAccess(const ExtendedAccess &) = delete;
    ExtendedAccess &operator=(const ExtendedAccess &) = delete;

  private:
    uint64_t saved_ = 0;
    bool changed_ = false;
};

}  // namespace

bool extended_registers_reachable() {
    return (platform::cpuid(CPUID_ADDRESS_SIZES).ecx & 0x000FF000u) != 0;
}

uint32_t config_index(ConfigAddress address) {
    const uint32_t reg = address & 0xFFFu;
    const uint32_t bus_device_function = (address >> 12) & 0xFFFFu;
    return 0x80000000u | ((reg & 0xF00u) << 16) | (bus_device_function << 8) | (reg & 0xFFu);
}

namespace {

// One access through the index and data ports: a write of `*write` when it
// is given, else a read, whose dword is the result. Without extended access
// the hardware ignores register bits [11:8] and the access would land 0x100
// (or more) lower, on a register the caller did not mean: a register at 0x100
// or above is then not reached at all. Its read gives all ones, as an absent
// register does, and its write is dropped, with no port access.
uint32_t access_config(ConfigAddress address, const uint32_t *write) {
    if ((address & ADDRESS_RESERVED_BITS) != 0) {
        return NOT_REACHED;
    }
    ExtendedAccess extended;
    if ((address & EXTENDED_REGISTER_BITS) != 0 && !extended.enabled()) {
        return NOT_REACHED;
    }
    platform::port_write32(CONFIG_INDEX_PORT, config_index(address));
    if (write == nullptr) {
        return platform::port_read32(CONFIG_DATA_PORT);
    }
    platform::port_write32(CONFIG_DATA_PORT, *write);
    return 0;
}

}  // namespace

uint32_t read_dword(ConfigAddress address) { return access_config(address, nullptr); }

void write_dword(ConfigAddress address, uint32_t value) { access_config(address, &value); }

void cfg_read_bits(ConfigAddress address, uint8_t hi, uint8_t lo, uint32_t *value) {
    uint32_t dword;
    cfg_read(address, &dword);
    *value = (dword >> lo) & field_mask(hi, lo);
}

void cfg_write_bits_keeping(ConfigAddress address, uint8_t hi, uint8_t lo, const uint32_t *value,
                            uint32_t keep) {
    const uint32_t mask = field_mask(hi, lo);
    uint32_t dword;
    cfg_read(address, &dword);
    dword = (dword & ~(mask << lo)) | ((*value & mask) << lo);
    dword &= ~(keep & ~(mask << lo));
    cfg_write(address, &dword);
}

// A northbridge field is a field of the block at the node's function 0: its
// function number and register offset together are its offset from there.
// Every northbridge register the module names is dword-aligned, so this is
// the address node_register builds.
uint32_t read_field(uint8_t node, NodeField field) {
    return read_field(node_register(node, 0, 0), BlockField{static_cast<uint32_t>(field)});
}

void write_field(uint8_t node, NodeField field, uint32_t value) {
    write_field(node_register(node, 0, 0), BlockField{static_cast<uint32_t>(field)}, value);
}

uint32_t read_field(ConfigAddress block, BlockField field) {
    uint32_t value;
    cfg_read_bits(block + field_position(field), field_hi(field), field_lo(field), &value);
    return value;
}

void write_field(ConfigAddress block, BlockField field, uint32_t value) {
    cfg_write_bits(block + field_position(field), field_hi(field), field_lo(field), &value);
}

void write_field_keep_link_flags(ConfigAddress block, BlockField field, uint32_t value) {
    cfg_write_bits_keep_link_flags(block + field_position(field), field_hi(field), field_lo(field),
                                   &value);
}

void write_field_keep_errors(ConfigAddress block, BlockField field, uint32_t value) {
    cfg_write_bits_keep_errors(block + field_position(field), field_hi(field), field_lo(field),
                               &value);
}

ConfigAddress link_block_address(uint8_t node, uint8_t link) {
    const ConfigAddress device = static_cast<ConfigAddress>(node_device(node)) << 15;
    if (link < 4) {
        return device | (0x80u + 0x20u * link);
    }
    return device | 0x4000u | (0x80u + 0x20u * static_cast<uint32_t>(link - 4));
}

void find_next_capability(ConfigAddress *cursor) {
    if (*cursor == NO_CAPABILITY) {
        return;
    }
    const uint32_t offset = *cursor & 0xFFFu;
    const ConfigAddress base = *cursor - offset;
    *cursor = NO_CAPABILITY;

    uint32_t value;
    cfg_read(base, &value);
    if (value == 0xFFFFFFFFu) {
        return;  // no device
    }
    cfg_read_bits(base + 0x04, 20, 20, &value);
    if (value == 0) {
        return;  // no capability list
    }
    uint32_t next;
    if (offset == 0) {
        cfg_read_bits(base + 0x34, 7, 0, &next);
    } else {
        cfg_read_bits(base + offset, 15, 8, &next);
    }
    if (next == 0 || (next & 3u) != 0 || next == offset || next < 0x40) {
        return;  // end of list
    }
    *cursor = base + next;
}

// Whether a header of the list of the function at `base` lies in (at, at +
// last]: a write to the registers up to `last` of a capability at `at` would
// change that one's header. Walked as far as find_capability walks, so that
// a list that loops is walked through its loop.
static bool list_has_header_in(ConfigAddress base, uint32_t at, uint8_t last) {
    ConfigAddress cursor = base;
    for (uint8_t step = 0; step < MAX_CAPABILITY_STEPS; ++step) {
        find_next_capability(&cursor);
        if (cursor == NO_CAPABILITY) {
            return false;
        }
        // at < header <= at + last, in one unsigned comparison.
        if ((cursor & 0xFFu) - at - 1u < last) {
            return true;
        }
    }
    return false;
}

ConfigAddress find_capability(ConfigAddress base, uint32_t mask, uint32_t match, uint8_t last) {
    base &= ~0xFFFu;
    ConfigAddress cursor = base;
    for (uint8_t step = 0; step < MAX_CAPABILITY_STEPS; ++step) {
        find_next_capability(&cursor);
        if (cursor == NO_CAPABILITY) {
            return NO_CAPABILITY;
        }
        const uint32_t at = cursor & 0xFFu;
        if ((read_dword(cursor) & mask) == match && at + last <= LAST_HEADER_DWORD &&
            !list_has_header_in(base, at, last)) {
            return cursor;
        }
    }
    return NO_CAPABILITY;
}

uint8_t highest_set_bit(uint32_t value) {
    for (uint8_t bit = 32; bit-- > 0;) {
        if ((value >> bit) & 1u) {
            return bit;
        }
    }
    return 0xFF;
}

void fill_bytes(void *destination, uint8_t value, uint32_t count) {
    auto *bytes = static_cast<uint8_t *>(destination);
    for (uint32_t i = 0; i < count; ++i) {
        bytes[i] = value;
    }
}

void copy_bytes(void *destination, const void *source, uint32_t count) {
    auto *to = static_cast<uint8_t *>(destination);
    const auto *from = static_cast<const uint8_t *>(source);
    for (uint32_t i = 0; i < count; ++i) {
        to[i] = from[i];
    }
}

}  // namespace htfabric
