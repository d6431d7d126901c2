; A boot sector for the scripted session over the HTTP control port when no DOS is at hand: the
; test puts its jump and its code into the boot sector of a freshly formatted floppy (the BPB
; between them stays the floppy's own). It writes a line through the video BIOS and then waits
; for interrupts for ever, so that the boot sector stays at 0000:7C00.

        bits 16
        cpu 286
        org 0x7C00

        jmp short start
        nop
        times 62 - ($ - $$) db 0        ; the floppy's BPB goes here

start:  cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        mov si, message
        mov ah, 0x0E
        mov bx, 0x0007
.print: lodsb
        or al, al
        jz .idle
        int 0x10
        jmp .print
.idle:  hlt
        jmp .idle

message: db "QUARNIX BOOT SECTOR READY", 13, 10, 0

        times 510 - ($ - $$) db 0
        dw 0xAA55
