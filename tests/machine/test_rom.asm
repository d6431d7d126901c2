; A 64 KiB ROM for the machine's tick-loop test. From the reset vector it programs the
; interrupt controller and timer, counts timer interrupts at 0000:0602, reads floppy sector 1
; through the host-served INT 13h and sector 2 through a guest handler that chains into the
; ROM's port entry, stores both statuses at 0000:0600 and 0000:0601, then idles with HLT.

        bits 16
        org 0

start:  cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7000
        mov word [0x602], 0
        mov word [0x08*4], irq0
        mov word [0x08*4+2], 0xF000
        mov word [0x13*4], int13
        mov word [0x13*4+2], 0xF000

        mov al, 0x11            ; ICW1: edge, cascade, ICW4 follows
        out 0x20, al
        mov al, 0x08            ; ICW2: vectors 08h-0Fh
        out 0x21, al
        mov al, 0x04            ; ICW3: slave on input 2
        out 0x21, al
        mov al, 0x01            ; ICW4: 8086 mode
        out 0x21, al
        mov al, 0xFE            ; only the timer
        out 0x21, al

        mov al, 0x34            ; channel 0, mode 2, reload 1000
        out 0x43, al
        mov ax, 1000
        out 0x40, al
        mov al, ah
        out 0x40, al

        mov ax, 0x0201          ; read 1 sector: C0 H0 S1 of drive 00h to 0000:7C00
        mov cx, 0x0001
        xor dx, dx
        mov bx, 0x7C00
        int 0x13
        mov [0x600], ah

        mov byte [0x500], 0xEA  ; a guest INT 13h handler: JMP F000:int13
        mov word [0x501], int13
        mov word [0x503], 0xF000
        mov word [0x13*4], 0x0500
        mov word [0x13*4+2], 0x0000
        mov ax, 0x0201          ; sector 2 to 0000:7E00, through the ROM's port
        mov cx, 0x0002
        xor dx, dx
        mov bx, 0x7E00
        int 0x13
        mov [0x601], ah

        sti
idle:   hlt
        jmp idle

irq0:   inc word [0x602]
        push ax
        mov al, 0x20            ; non-specific EOI
        out 0x20, al
        pop ax
        iret

int13:  out 0xB2, al
        iret

        times 0xFFF0-($-$$) db 0
        jmp 0xF000:start
        times 0x10000-($-$$) db 0
