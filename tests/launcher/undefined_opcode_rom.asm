; A 64 KiB ROM for the diagnostics test of the windowed front end. From the reset vector it
; executes an undefined encoding (0F 0B) over and over at one address: its invalid-opcode
; handler returns to the faulting instruction 1,100 times and then steps over it. It then puts
; one character into video memory and parks in a jump to itself at 0000:F270.

        bits 16
        org 0

start:  cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7000
        mov word [6*4], ud_handler
        mov word [6*4+2], 0xF000
        mov word [0x500], 0
undefined:
        db 0x0F, 0x0B
        mov ax, 0xB800
        mov es, ax
        mov word [es:0], 0x0741         ; 'A', grey on black
        mov word [0xF270], 0xFEEB       ; jmp $
        jmp 0x0000:0xF270

; The 80286 pushes the address of the faulting instruction, so an IRET runs it again.
ud_handler:
        push bp
        mov bp, sp
        inc word [0x500]
        cmp word [0x500], 1100
        jb .again
        add word [bp+2], 2
.again: pop bp
        iret

        times 0xFFF0-($-$$) db 0
        jmp 0xF000:start
        times 0x10000-($-$$) db 0
