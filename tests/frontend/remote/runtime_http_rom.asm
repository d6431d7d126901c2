; A 64 KiB ROM for the remote-control handler tests; the tests take the addresses of its labels
; from nasm's listing. From the reset vector it points INT 60h at an IRET, then, by the byte at
; 0000:0600 that the test stores before it starts the machine:
;   0  loops for ever in real mode: counts in the word at 0000:0500, reads port 61h, calls
;      INT 60h and stores four bytes at 0000:0510 with REP STOSB;
;   1  switches to protected mode with a GDT of a code and a data segment and counts in the
;      word at 0000:0502;
;   2  halts with interrupts off.

        bits 16
        cpu 286
        org 0

COUNTER equ 0x500
PM_COUNTER equ 0x502
STORE_AT equ 0x510
MODE equ 0x600
CODE_SEL equ 0x08
DATA_SEL equ 0x10

start:  cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7000
        mov word [0x60 * 4], int60
        mov word [0x60 * 4 + 2], 0xF000
        cmp byte [MODE], 1
        je to_pm
        cmp byte [MODE], 2
        je halt
        xor al, al
main:   inc word [COUNTER]
read_port:
        in al, 0x61
call_int:
        int 0x60
load_count:
        mov cx, 4
load_di:
        mov di, STORE_AT
rep_store:
        rep stosb
jump_back:
        jmp main

int60:  iret

halt:   hlt
after_hlt:
        jmp halt

to_pm:  lgdt [cs:gdt_pointer]
        smsw ax
        or ax, 1
        lmsw ax
far_jump:
        jmp CODE_SEL:pm_entry
pm_entry:
        mov ax, DATA_SEL
        mov ds, ax
        mov es, ax
        mov ss, ax
pm_loop:
        inc word [PM_COUNTER]
        jmp pm_loop

        align 8
; Null, code (base F0000h, limit FFFFh, present, DPL 0, execute/read, accessed), data (base 0,
; limit FFFFh, present, DPL 0, read/write, accessed).
gdt:    dq 0
        dw 0xFFFF, 0x0000
        db 0x0F, 0x9B
        dw 0
        dw 0xFFFF, 0x0000
        db 0x00, 0x93
        dw 0
gdt_end:
gdt_pointer:
        dw gdt_end - gdt - 1
        dd 0xF0000 + gdt

        times 0xFFF0-($-$$) db 0
        jmp 0xF000:start
        times 0x10000-($-$$) db 0
