; Boot-sector code for the tests of what reaches the guest from the window: it resets the mouse
; driver and shows its pointer, as a DOS program that uses the mouse does, hooks the keyboard
; interrupt to count the make and break codes it sees (reading port 60h, doing its work, then
; chaining to the BIOS, as resident programs do), puts "<>" in the top-left corner of the text
; screen and then reads the characters the BIOS makes of the keys, for ever; between them it
; reads port 60h itself, as a game that waits for Esc does, and notes Esc's press. The test
; reads the counts and the characters over the control port, or the counts from the screen,
; where they follow the marker as two hexadecimal numbers ("<> 0003 0002": three makes, two
; breaks) also while a dialog keeps the control port waiting; the mouse driver counts its
; presses and releases itself.

        bits 16
        cpu 286
        org 0x7C00

makes       equ 0x0500                  ; word: make codes seen
breaks      equ 0x0502                  ; word: break codes seen
last_break  equ 0x0504                  ; byte: the last break code
typed       equ 0x0506                  ; word: characters the BIOS gave
typed_chars equ 0x0508                  ; the characters, the 65th over the first
esc_seen    equ 0x0548                  ; byte: 1 once port 60h gave Esc's press

start:  cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7C00
        mov word [makes], 0
        mov word [breaks], 0
        mov byte [last_break], 0
        mov word [typed], 0
        mov byte [esc_seen], 0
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
        call show
idle:   cli                             ; STI, HLT: a key after the look still wakes it
        mov ah, 0x11
        int 0x16
        jnz .take
        sti
        hlt
        in al, 0x60                     ; interrupts on: the BIOS had the byte first
        cmp al, 0x01
        jne idle
        mov byte [esc_seen], 1
        jmp idle
.take:  mov ah, 0x10
        int 0x16
        mov bx, [typed]
        and bx, 0x3F
        mov [typed_chars + bx], al
        inc word [typed]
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
.chain: call show
        pop ds
        pop ax
        jmp far [cs:old_int9]

; Writes the counts on the first row after the marker: makes and breaks (ds = 0).
show:   push es
        push ax
        push cx
        push di
        cld
        mov ax, 0xB800
        mov es, ax
        mov di, 4
        mov ax, 0x0720                  ; ' '
        stosw
        mov ax, [makes]
        call hex4
        mov ax, 0x0720                  ; ' '
        stosw
        mov ax, [breaks]
        call hex4
        pop di
        pop cx
        pop ax
        pop es
        ret

; Writes ax as four hexadecimal digits at es:di.
hex4:   mov cx, 4
.digit: rol ax, 4
        push ax
        and al, 0x0F
        add al, '0'
        cmp al, '9'
        jbe .put
        add al, 'A' - '9' - 1
.put:   mov ah, 0x07
        stosw
        pop ax
        loop .digit
        ret

old_int9: dd 0

        times 510 - ($ - $$) db 0
        dw 0xAA55
