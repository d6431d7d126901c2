; A 64 KiB ROM for the display capture test. From the reset vector it sets BIOS mode 03h in
; the BIOS data area, clears the screen to grey-on-black blanks, writes a line of text, moves the text cursor to row 1,
; column 2 with scan lines 6-7 and the display start to cell 80, then halts.

        bits 16
        org 0

start:  cli
        xor ax, ax
        mov ds, ax
        mov byte [0x449], 0x03
        mov ax, 0xB800
        mov es, ax
        xor di, di
        mov ax, 0x0720
        mov cx, 80 * 26
        cld
        rep stosw
        mov ax, cs
        mov ds, ax
        mov si, text
        mov di, 80 * 2          ; the line shows as row 0 once the display starts at cell 80
        mov ah, 0x1F
.copy:  lodsb
        test al, al
        jz .crtc
        stosw
        jmp .copy
.crtc:  mov si, crtc
        mov dx, 0x3D4
.out:   lodsw                   ; AL = register, AH = value; 0FFh ends the list
        cmp al, 0xFF
        je .done
        out dx, al
        inc dx
        mov al, ah
        out dx, al
        dec dx
        jmp .out
.done:  hlt
        jmp .done

text:   db "Quarnix display capture: row 0 after the start address moved", 0
crtc:   db 0x0C, 0x00, 0x0D, 80     ; display start: cell 80
        db 0x0E, 0x00, 0x0F, 80 + 80 + 2 ; cursor: row 1, column 2 of the shown screen
        db 0x0A, 0x06, 0x0B, 0x07   ; cursor lines 6-7 (eighths of the cell)
        db 0xFF, 0xFF

        times 0xFFF0 - ($ - $$) db 0
        jmp 0xF000:start
        times 0x10000 - ($ - $$) db 0
