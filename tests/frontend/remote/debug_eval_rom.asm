; A 64 KiB ROM for the debugger-expression tests. From the reset vector it loads every general
; register and DS, ES, SS with known values, stores the word BEEFh at DS:0010h and the bytes
; 'H', 'i', E9h, 00h at ES:0000h, writes 'Q' to text video memory at B800:0000h, sets CF and
; DF, then idles with HLT. ZF stays set from the XOR.

        bits 16
        org 0

start:  cli
        mov ax, 0xB800
        mov ds, ax
        mov byte [0], 'Q'
        mov ax, 0x2000
        mov ds, ax
        mov ax, 0x3000
        mov es, ax
        xor ax, ax
        mov ss, ax
        mov sp, 0x7000
        mov word [0x10], 0xBEEF
        mov word [es:0], 0x6948
        mov word [es:2], 0x00E9
        mov ax, 0x1234
        mov bx, 0x5678
        mov cx, 0x9ABC
        mov dx, 0xDEF0
        mov si, 0x1111
        mov di, 0x2222
        mov bp, 0x3333
        stc
        std
idle:   hlt
        jmp idle

        times 0xFFF0-($-$$) db 0
        jmp 0xF000:start
        times 0x10000-($-$$) db 0
