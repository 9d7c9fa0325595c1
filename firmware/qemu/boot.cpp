// The boot test image: runs fabric_init of the firmware object on a real x86
// processor model, through the x86 backend (port I/O, CPUID, RDMSR, WRMSR),
// and reports on COM1. The model has no northbridge at bus 0 device 24, so
// every configuration read of node 0 gives all ones: the module must stop
// after reading node 0's family key. The image checks that it did, and that
// no processor exception and no event came on the way, and ends the test
// through the exit device: EXIT_PASS or EXIT_FAIL.
//
// Not part of the module: the image has its own statics (IDT, event count).
#include <cstddef>
#include <cstdint>

#include "htfabric/htfabric.h"

namespace {

// isa-debug-exit: qemu ends with status (value << 1) | 1.
constexpr uint16_t EXIT_PORT = 0xF4;
constexpr uint8_t EXIT_PASS = 0x10;  // status 33
constexpr uint8_t EXIT_FAIL = 0x11;  // status 35

constexpr uint16_t COM1 = 0x3F8;
constexpr uint16_t CONFIG_INDEX_PORT = 0xCF8;
constexpr uint16_t CONFIG_DATA_PORT = 0xCFC;

// F3xFC of node 0: bus 0, device 24, function 3, register 0xFC, enabled.
constexpr uint32_t NODE0_F3XFC_INDEX = 0x80000000u | (24u << 11) | (3u << 8) | 0xFCu;
constexpr uint32_t FAMILY_KEY_10H = 0x0F01;
constexpr uint32_t FAMILY_KEY_0FH = 0x0F00;

constexpr uint16_t CODE_SELECTOR = 0x08;

void outb(uint16_t port, uint8_t value) { asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port)); }

uint8_t inb(uint16_t port) {
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void outl(uint16_t port, uint32_t value) {
    asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

uint32_t inl(uint16_t port) {
    uint32_t value;
    asm volatile("inl %w1, %0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
}

uint64_t rdmsr(uint32_t msr) {
    uint32_t low;
    uint32_t high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    return (static_cast<uint64_t>(high) << 32) | low;
}

uint32_t cpuid_ecx(uint32_t leaf) {
    uint32_t eax = leaf;
    uint32_t ebx;
    uint32_t ecx = 0;
    uint32_t edx;
    asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
    return ecx;
}

// ---------------------------------------------------------------- serial port

void serial_init() {
    outb(COM1 + 1, 0x00);  // no interrupts
    outb(COM1 + 3, 0x80);  // divisor latch
    outb(COM1 + 0, 0x01);  // 115200 baud
    outb(COM1 + 1, 0x00);
    outb(COM1 + 3, 0x03);  // 8 bits, no parity, one stop bit
    outb(COM1 + 2, 0xC7);  // FIFO on and cleared
}

void put_char(char c) {
    while ((inb(COM1 + 5) & 0x20) == 0) {  // transmitter holding register empty
    }
    outb(COM1, static_cast<uint8_t>(c));
}

void put(const char *text) {
    for (; *text != '\0'; ++text) {
        if (*text == '\n') {
            put_char('\r');
        }
        put_char(*text);
    }
}

void put_hex(uint32_t value, int digits) {
    put("0x");
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        put_char("0123456789ABCDEF"[(value >> shift) & 0xFu]);
    }
}

void put_decimal(uint32_t value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        put_char(digits[--count]);
    }
}

[[noreturn]] void finish(uint8_t status) {
    put(status == EXIT_PASS ? "boot test: PASS\n" : "boot test: FAIL\n");
    outb(EXIT_PORT, status);
    for (;;) {
        asm volatile("cli; hlt");
    }
}

// ---------------------------------------------------------------- exceptions

struct ExceptionFrame {
    uint32_t vector;
    uint32_t error_code;
    uint32_t eip;
    uint32_t cs;
    uint32_t eflags;
};

struct [[gnu::packed]] IdtGate {
    uint16_t offset_low;
    uint16_t selector;
    uint8_t zero;
    uint8_t type;  // present, ring 0, 32-bit interrupt gate
    uint16_t offset_high;
};

struct [[gnu::packed]] IdtDescriptor {
    uint16_t limit;
    uint32_t base;
};

constexpr int EXCEPTION_VECTORS = 32;
IdtGate idt[EXCEPTION_VECTORS];

}  // namespace

extern "C" const char exception_stubs[];  // start.S: stub v at exception_stubs + 16 * v

extern "C" [[noreturn]] void report_exception(const ExceptionFrame *frame) {
    put("\nexception: vector ");
    put_decimal(frame->vector);
    put(", error code ");
    put_hex(frame->error_code, 8);
    put(", at EIP ");
    put_hex(frame->eip, 8);
    put("\n");
    finish(EXIT_FAIL);
}

namespace {

void install_exception_handlers() {
    for (int v = 0; v < EXCEPTION_VECTORS; ++v) {
        const auto stub = reinterpret_cast<uint32_t>(exception_stubs + 16 * v);
        idt[v] = IdtGate{static_cast<uint16_t>(stub), CODE_SELECTOR, 0, 0x8E,
                         static_cast<uint16_t>(stub >> 16)};
    }
    const IdtDescriptor descriptor{sizeof idt - 1, reinterpret_cast<uint32_t>(idt)};
    asm volatile("lidt %0" : : "m"(descriptor));
}

// ---------------------------------------------------------------- the run

uint32_t events_seen = 0;

void HT_CDECL on_event(uint8_t event_class, uint16_t code, const uint8_t *record) {
    ++events_seen;
    put("event: class ");
    put_decimal(event_class);
    put(", code ");
    put_hex(code, 4);
    put(", ");
    put_decimal(record[0] - 1u);
    put(" data bytes\n");
}

uint32_t family_key_of(uint32_t f3xfc) {
    return (((f3xfc >> 8) & 0xFu) << 8) | ((f3xfc >> 20) & 0xFFu);
}

}  // namespace

extern "C" [[noreturn]] void boot_main() {
    serial_init();
    install_exception_handlers();
    put("boot test: fabric_init on a real x86 processor model\n");

    const bool boot_processor = (rdmsr(0x1B) >> 8) & 1u;
    put("boot processor flag (MSR 0x1B bit 8): ");
    put_decimal(boot_processor);
    put("\n");
    const uint32_t address_sizes_ecx = cpuid_ecx(0x80000008);
    put("CPUID 0x80000008 ECX: ");
    put_hex(address_sizes_ecx, 8);
    put((address_sizes_ecx & 0x000FF000u) != 0
            ? " (MSR C001_001F set and restored around each configuration access)\n"
            : " (no extended configuration access)\n");

    HostParams params{};
    params.bus_start = 1;
    params.bus_max = 0xFF;
    params.bus_increment = 0x20;
    params.hook_notify = on_event;
    put("calling fabric_init\n");
    fabric_init(&params);
    put("fabric_init returned\n");

    // The module's last configuration access is still selected at 0xCF8.
    const uint32_t last_index = inl(CONFIG_INDEX_PORT);
    put("last configuration index: ");
    put_hex(last_index, 8);
    put(last_index == NODE0_F3XFC_INDEX ? " (F3xFC of node 0)\n" : " (not F3xFC of node 0)\n");

    outl(CONFIG_INDEX_PORT, NODE0_F3XFC_INDEX);
    const uint32_t f3xfc = inl(CONFIG_DATA_PORT);
    const uint32_t key = family_key_of(f3xfc);
    put("node 0 F3xFC: ");
    put_hex(f3xfc, 8);
    put(", family key ");
    put_hex(key, 4);
    put("\n");
    const bool neither = key != FAMILY_KEY_10H && key != FAMILY_KEY_0FH;
    put(neither ? "node 0 is of neither family: run stopped\n"
                : "node 0 is of a supported family: this machine is not the one under test\n");
    put("events reported: ");
    put_decimal(events_seen);
    put("\n");

    const bool passed =
        boot_processor && neither && events_seen == 0 && last_index == NODE0_F3XFC_INDEX;
    finish(passed ? EXIT_PASS : EXIT_FAIL);
}
