; Boot-sector code for the tests of what reaches the guest from the window: it resets the mouse
; driver and shows its pointer, as a DOS program that uses the mouse does, hooks the keyboard
; interrupt to count the make and break codes it sees, puts "<>" in the top-left corner of the
; text screen and then waits for interrupts for ever. The test reads the counts over the control
; port; the mouse driver counts its presses and releases itself.

        bits 16
        cpu 286
        org 0x7C00

makes       equ 0x0500                  ; word: make codes seen
breaks      equ 0x0502                  ; word: break codes seen
last_break  equ 0x0504                  ; byte: the last break code

start:  cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7C00
        mov word [makes], 0
        mov word [breaks], 0
        mov byte [last_break], 0
        mov ax, [9 * 4]
        mov [old_int9], ax
        mov ax, [9 * 4 + 2]
        mov [old_int9 + 2], ax
        mov word [9 * 4], key_hook
        mov word [9 * 4 + 2], 0
        sti
        xor ax, ax                      ; mouse reset
        int 0x33
        mov ax, 1                       ; show the pointer
        int 0x33
        mov ax, 0xB800
        mov es, ax
        mov word [es:0], 0x073C         ; '<'
        mov word [es:2], 0x073E         ; '>'
idle:   hlt
        jmp idle

; Counts the byte the keyboard controller holds (it keeps it until the BIOS handler, chained
; to, has read it too). Bytes from E0h up are prefixes and replies, not keys.
key_hook:
        push ax
        push ds
        xor ax, ax
        mov ds, ax
        in al, 0x60
        cmp al, 0xE0
        jae .chain
        test al, 0x80
        jz .make
        inc word [breaks]
        mov [last_break], al
        jmp .chain
.make:  inc word [makes]
.chain: pop ds
        pop ax
        jmp far [cs:old_int9]

old_int9: dd 0

        times 510 - ($ - $$) db 0
        dw 0xAA55
