; Boot-sector code for the test of the CMOS state file: it changes a configuration byte of the
; CMOS and sets the clock to 1999-12-31 23:59:30 through INT 1Ah, then reads the clock and writes
; the same byte again for ever, as a guest that polls the CMOS does.

        bits 16
        cpu 286
        org 0x7C00

        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7C00
        mov al, 0x40
        out 0x70, al
        mov al, 0xA5
        out 0x71, al
        mov ah, 0x05                    ; set the date: century, year, month, day in BCD
        mov cx, 0x1999
        mov dx, 0x1231
        int 0x1A
        mov ah, 0x03                    ; set the time: hours, minutes, seconds in BCD
        mov cx, 0x2359
        mov dx, 0x3000
        int 0x1A
poll:   mov al, 0x00                    ; the seconds
        out 0x70, al
        in al, 0x71
        mov al, 0x40
        out 0x70, al
        mov al, 0xA5
        out 0x71, al
        jmp poll
