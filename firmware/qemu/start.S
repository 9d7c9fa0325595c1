// Start-up of the boot test image: the multiboot header that qemu's -kernel
// loader looks for, a flat GDT of our own (the loader's may be gone), a stack,
// and one entry stub per processor exception (vectors 0 to 31).

    .set MULTIBOOT_MAGIC, 0x1BADB002
    .set MULTIBOOT_FLAGS, 0  // an ELF image: the loader reads its program headers

    .section .multiboot, "a"
    .align 4
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .set CODE_SELECTOR, 0x08
    .set DATA_SELECTOR, 0x10

    .text
    .globl _start
_start:
    cli
    lgdt gdt_descriptor
    ljmp $CODE_SELECTOR, $1f
1:  mov $DATA_SELECTOR, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    mov %ax, %ss
    mov $stack_top, %esp
    call boot_main
    // boot_main ends the test itself; should the exit device be missing, stop here.
2:  cli
    hlt
    jmp 2b

// Vectors that push an error code: 8, 10 to 14, 17, 21, 29, 30. The others
// push a 0 in its place, so that every handler sees one frame layout:
// vector, error code, EIP, CS, EFLAGS. Each stub (at most 9 bytes) starts on
// a 16-byte boundary: stub v is at exception_stubs + 16 * v.
    .macro exception vector
    .balign 16
    .if \vector == 8 || (\vector >= 10 && \vector <= 14) || \vector == 17 || \vector == 21 || \vector == 29 || \vector == 30
    .else
    push $0
    .endif
    push $\vector
    jmp exception_common
    .endm

    .balign 16
    .globl exception_stubs
exception_stubs:
    exception 0
    exception 1
    exception 2
    exception 3
    exception 4
    exception 5
    exception 6
    exception 7
    exception 8
    exception 9
    exception 10
    exception 11
    exception 12
    exception 13
    exception 14
    exception 15
    exception 16
    exception 17
    exception 18
    exception 19
    exception 20
    exception 21
    exception 22
    exception 23
    exception 24
    exception 25
    exception 26
    exception 27
    exception 28
    exception 29
    exception 30
    exception 31

exception_common:
    push %esp  // the frame: vector first
    call report_exception  // does not return
3:  cli
    hlt
    jmp 3b

    .section .rodata
    .align 8
gdt:
    .quad 0                   // null
    .quad 0x00CF9A000000FFFF  // 0x08: code, base 0, limit 4 GiB, 32-bit
    .quad 0x00CF92000000FFFF  // 0x10: data, base 0, limit 4 GiB
gdt_end:
gdt_descriptor:
    .word gdt_end - gdt - 1
    .long gdt

    .bss
    .align 16
    .space 16384
stack_top:

    .section .note.GNU-stack, "", @progbits
