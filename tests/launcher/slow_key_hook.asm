; A DOS program (.COM) that stays resident with a keyboard handler of its own, as programs with
; hotkeys or a screen saver do: the handler reads port 60h, works for some 50,000 clocks (about
; 4 ms at 12 MHz: looking at its hotkeys, saving the screen) and then chains to the handler
; that was there before it, the BIOS's. It says "hooked" and ends, staying resident.
        cpu 286
        org 100h

kWork   equ 6000                        ; LOOP rounds, 8 clocks each

start:  jmp install

old_int9: dd 0

hook:   push ax
        push cx
        in al, 0x60
        mov cx, kWork
.work:  loop .work
        pop cx
        pop ax
        jmp far [cs:old_int9]

resident_end:

install:
        mov ax, 0x3509                  ; ES:BX = the handler before
        int 0x21
        mov [old_int9], bx
        mov [old_int9 + 2], es
        mov ax, 0x2509
        mov dx, hook
        int 0x21
        mov ah, 0x09
        mov dx, hooked
        int 0x21
        mov dx, (resident_end - $$ + 0x100 + 15) / 16
        mov ax, 0x3100                  ; ends, its first paragraphs resident
        int 0x21

hooked: db "hooked", 13, 10, "$"
