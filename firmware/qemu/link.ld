/* The boot test image: loaded by qemu's multiboot loader at 1 MiB. */
ENTRY(_start)

SECTIONS
{
    . = 1M;
    .text : {
        KEEP(*(.multiboot))  /* within the first 8 KiB of the file */
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.note .note.* .comment .eh_frame) }
}
