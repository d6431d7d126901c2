; Keyboard: INT 09h (IRQ 1) turns scan codes of set 1 into buffer entries and shift states,
; INT 16h hands them out, and the keyboard-controller helpers talk to the 8042.
;
; Keys reach the board in two ways. A raw key arrives as a scan code only, and INT 09h
; translates and stores it. A key typed "the BIOS way" is stored in the buffer by the host
; itself (with its shift bits) before its scan code arrives with IRQ 1; storing it again
; would type it twice and toggle Caps Lock back. The host tells which byte is such a press
; (port B4h, right after the read of port 60h): INT 09h leaves it alone. Whether a program's
; handler before the BIOS kept the byte from it or not, the key is then in the buffer once.

; Shift-state bits of BDA_KB_FLAGS.
KB_RSHIFT       equ 0x01
KB_LSHIFT       equ 0x02
KB_CTRL         equ 0x04
KB_ALT          equ 0x08
KB_SCROLL       equ 0x10
KB_NUM          equ 0x20
KB_CAPS         equ 0x40
KB_INSERT       equ 0x80
; BDA_KB_FLAGS1: keys held down.
KB_HELD_LCTRL   equ 0x01
KB_HELD_LALT    equ 0x02
KB_HELD_SYSREQ  equ 0x04
KB_HELD_SCROLL  equ 0x10
KB_HELD_NUM     equ 0x20
KB_HELD_CAPS    equ 0x40
KB_HELD_INSERT  equ 0x80
; BDA_KB_FLAGS3.
KB_LAST_E1      equ 0x01
KB_LAST_E0      equ 0x02
KB_HELD_RCTRL   equ 0x04
KB_HELD_RALT    equ 0x08
; BDA_KB_FLAGS2: the keyboard's lights as last set (the bits of command EDh), replies.
KB_LIGHT_NUM    equ 0x02
KB_ACK          equ 0x10
KB_RESEND       equ 0x20

KB_NO_KEY       equ 0xFFFF          ; translation table: the combination types nothing

; ---- INT 09h ----
int09_keyboard:
        pusha
        push ds
        push es
        mov ax, BDA_SEG
        mov ds, ax
        in al, KBC_DATA
        mov bl, al
        in al, KEY_STORED_PORT          ; of the byte this read gave
        mov bh, al
        call kbc_acknowledge
        mov al, bl
        cmp bh, 1                       ; a key the host stored itself: nothing to do
        je .eoi
        call kbd_byte
.eoi:
        cli
        mov al, PIC_EOI
        out PIC1_CMD, al
        pop es
        pop ds
        popa
        iret

; AL = byte from the controller. DS = BDA_SEG.
kbd_byte:
        cmp al, 0xFA
        je .ack
        cmp al, 0xFE
        je .resend
        cmp al, 0xFF                    ; overrun, or an empty read after a host-placed key
        je .done                        ; without a scan code
        cmp al, 0x00
        je .done
        cmp al, 0xEE                    ; echo
        je .done
        mov ah, 0x4F                    ; keyboard intercept: a handler may change or eat
        stc                             ; the byte
        int 0x15
        jnc .done
        test byte [BDA_KB_FLAGS3], KB_LAST_E1
        jnz .after_e1
        cmp al, 0xE0
        je .prefix_e0
        cmp al, 0xE1
        je .prefix_e1
        mov ah, [BDA_KB_FLAGS3]
        and byte [BDA_KB_FLAGS3], ~(KB_LAST_E0 | KB_LAST_E1)
        jmp kbd_scan
.ack:
        or byte [BDA_KB_FLAGS2], KB_ACK
        ret
.resend:
        or byte [BDA_KB_FLAGS2], KB_RESEND
        ret
.prefix_e0:
        or byte [BDA_KB_FLAGS3], KB_LAST_E0
        ret
.prefix_e1:
        or byte [BDA_KB_FLAGS3], KB_LAST_E1
        ret
        ; Pause sends E1 1D 45 (and E1 9D C5): neither byte is a key of its own.
.after_e1:
        and al, 0x7F
        cmp al, 0x1D
        je .done
        and byte [BDA_KB_FLAGS3], ~KB_LAST_E1
.done:
        ret

; SI = slot offset; returns SI inside the buffer on an even offset (else the buffer start).
kbd_valid_slot:
        test si, 1
        jnz .reset
        cmp si, BDA_KB_BUFFER
        jb .reset
        cmp si, BDA_KB_BUFFER_END
        jb .ok
.reset:
        mov si, BDA_KB_BUFFER
.ok:
        ret

; SI = slot offset; advances it by one slot with wrap-around.
kbd_next_slot:
        add si, 2
        cmp si, BDA_KB_BUFFER_END
        jb .ok
        mov si, BDA_KB_BUFFER
.ok:
        ret

; AX = entry (AL character, AH scan code). Stores it at the tail; CF set when the buffer is
; full. Used by INT 09h and INT 16h AH=05h.
kbd_store:
        push si
        push di
        mov si, [BDA_KB_TAIL]
        call kbd_valid_slot
        mov di, si
        call kbd_next_slot
        xchg si, di                     ; SI = slot, DI = the slot after it
        push si
        mov si, [BDA_KB_HEAD]
        call kbd_valid_slot
        cmp si, di
        pop si
        je .full
        mov [si], ax
        mov [BDA_KB_TAIL], di
        clc
        jmp .done
.full:
        stc
.done:
        pop di
        pop si
        ret

; ---- translation of a scan code ----
; AL = scan code (bit 7: break), AH = BDA_KB_FLAGS3 before this byte (E0h prefix bit).
kbd_scan:
        mov bl, al
        and bl, 0x7F                    ; BL = key
        mov bh, al
        and bh, 0x80                    ; BH = break
        mov dh, ah
        and dh, KB_LAST_E0              ; DH = extended key
        cmp bl, 0x2A
        je kbd_left_shift
        cmp bl, 0x36
        je kbd_right_shift
        cmp bl, 0x1D
        je kbd_ctrl
        cmp bl, 0x38
        je kbd_alt
        cmp bl, 0x3A
        je kbd_caps_lock
        cmp bl, 0x45
        je kbd_num_lock
        cmp bl, 0x46
        je kbd_scroll_lock
        cmp bl, 0x54
        je kbd_sysreq
        cmp bl, 0x52
        jne .not_insert
        test bh, bh
        jz .not_insert
        and byte [BDA_KB_FLAGS1], ~KB_HELD_INSERT
        ret
.not_insert:
        test bh, bh
        jnz .ignore                     ; other keys do nothing when released
        cmp bl, KB_TABLE_KEYS
        jae .ignore
        jmp kbd_make
.ignore:
        ret

; The grey shift codes E0 2A / E0 36 accompany extended keys and mean nothing.
kbd_left_shift:
        mov cl, KB_LSHIFT
        jmp kbd_shift_common
kbd_right_shift:
        mov cl, KB_RSHIFT
kbd_shift_common:
        test dh, dh
        jnz .done
        test bh, bh
        jnz .release
        or [BDA_KB_FLAGS], cl
        ret
.release:
        not cl
        and [BDA_KB_FLAGS], cl
.done:
        ret

; Left keys are held in BDA_KB_FLAGS1, right (E0) keys in BDA_KB_FLAGS3; the shift state
; bit is the union of both.
kbd_ctrl:
        mov cl, KB_HELD_LCTRL
        mov ch, KB_HELD_RCTRL
        mov dl, KB_CTRL
        jmp kbd_left_right
kbd_alt:
        mov cl, KB_HELD_LALT
        mov ch, KB_HELD_RALT
        mov dl, KB_ALT
kbd_left_right:
        mov si, BDA_KB_FLAGS1
        test dh, dh
        jz .side
        mov si, BDA_KB_FLAGS3
        mov cl, ch
.side:
        test bh, bh
        jnz .release
        or [si], cl
        or [BDA_KB_FLAGS], dl
        ret
.release:
        not cl
        and [si], cl
        ; still held on the other side?
        mov al, [BDA_KB_FLAGS1]
        and al, KB_HELD_LCTRL | KB_HELD_LALT
        mov ah, [BDA_KB_FLAGS3]
        shr ah, 2                       ; right keys to the bit places of the left ones
        or al, ah
        cmp dl, KB_CTRL
        je .ctrl_state
        shr al, 1
.ctrl_state:
        test al, 1
        jnz .done
        not dl
        and [BDA_KB_FLAGS], dl
        cmp dl, ~KB_ALT & 0xFF
        jne .done
        ; Alt released: the number typed on the keypad becomes a character.
        xor ax, ax
        xchg al, [BDA_KB_ALT_NUMPAD]
        test al, al
        jz .done
        call kbd_store
.done:
        ret

; Lock keys toggle on the make code, once per press.
kbd_caps_lock:
        mov cx, (KB_HELD_CAPS << 8) | KB_CAPS
        jmp kbd_lock
kbd_num_lock:
        mov cx, (KB_HELD_NUM << 8) | KB_NUM
        jmp kbd_lock
kbd_scroll_lock:
        test bh, bh
        jnz .plain
        test byte [BDA_KB_FLAGS], KB_CTRL
        jnz kbd_ctrl_break
.plain:
        mov cx, (KB_HELD_SCROLL << 8) | KB_SCROLL
kbd_lock:
        test bh, bh
        jnz .release
        test [BDA_KB_FLAGS1], ch
        jnz .done
        or [BDA_KB_FLAGS1], ch
        xor [BDA_KB_FLAGS], cl
        ret
.release:
        not ch
        and [BDA_KB_FLAGS1], ch
.done:
        ret

; Ctrl+Break: drop the typed-ahead keys, flag the break, call INT 1Bh, store an empty key.
kbd_ctrl_break:
        mov ax, [BDA_KB_TAIL]
        mov [BDA_KB_HEAD], ax
        or byte [BDA_BREAK_FLAG], 0x80
        int 0x1B
        xor ax, ax
        jmp kbd_store

; SysReq: INT 15h AH=85h with AL = 0 on the press, 1 on the release.
kbd_sysreq:
        test bh, bh
        jnz .release
        test byte [BDA_KB_FLAGS1], KB_HELD_SYSREQ
        jnz .done
        or byte [BDA_KB_FLAGS1], KB_HELD_SYSREQ
        mov ax, 0x8500
        int 0x15
        ret
.release:
        and byte [BDA_KB_FLAGS1], ~KB_HELD_SYSREQ
        mov ax, 0x8501
        int 0x15
.done:
        ret

; A key pressed. BL = key, DH = extended.
kbd_make:
        mov cl, [BDA_KB_FLAGS]
        ; Ctrl+Alt+Del restarts through the reset entry as a warm boot.
        cmp bl, 0x53
        jne .not_reboot
        mov al, cl
        and al, KB_CTRL | KB_ALT
        cmp al, KB_CTRL | KB_ALT
        jne .not_reboot
        mov word [BDA_RESET_FLAG], RESET_FLAG_WARM
        jmp ROM_SEG:0xFFF0
.not_reboot:
        ; Print Screen: E0 37, or Shift with the keypad star
        cmp bl, 0x37
        jne .not_print
        test dh, dh
        jnz .print
        test cl, KB_LSHIFT | KB_RSHIFT
        jz .not_print
.print:
        int 0x05
        ret
.not_print:
        test cl, KB_ALT
        jz .not_alt_numpad
        test dh, dh
        jnz .not_alt_numpad
        call kbd_keypad_digit
        jc .not_alt_numpad
        ; Alt + keypad digit: the decimal code grows until Alt is released
        mov ch, al
        mov al, [BDA_KB_ALT_NUMPAD]
        mov ah, 10
        mul ah
        add al, ch
        mov [BDA_KB_ALT_NUMPAD], al
        ret
.not_alt_numpad:
        ; Insert toggles when the key acts as Insert (not as the keypad 0)
        cmp bl, 0x52
        jne .translate
        test cl, KB_ALT | KB_CTRL
        jnz .translate
        test dh, dh
        jnz .insert
        call kbd_numpad_digits
        jnc .translate
.insert:
        test byte [BDA_KB_FLAGS1], KB_HELD_INSERT
        jnz .translate
        or byte [BDA_KB_FLAGS1], KB_HELD_INSERT
        xor byte [BDA_KB_FLAGS], KB_INSERT
.translate:
        call kbd_translate
        cmp ax, KB_NO_KEY
        je .done
        call kbd_store
.done:
        ret

; BL = key. Returns CF clear and AL = 0-9 when the key is a keypad digit.
kbd_keypad_digit:
        cmp bl, 0x47
        jb .no
        cmp bl, 0x52
        ja .no
        cmp bl, 0x4A
        je .no
        cmp bl, 0x4E
        je .no
        xor bh, bh
        mov si, bx
        shl si, 3
        mov al, [cs:kb_table + si + 2]  ; the Shift column holds the digit
        sub al, '0'
        clc
        ret
.no:
        stc
        ret

; CL = shift state. Returns CF clear when the keypad types digits (Num Lock XOR Shift).
kbd_numpad_digits:
        mov al, cl
        and al, KB_LSHIFT | KB_RSHIFT
        jz .no_shift
        mov al, KB_NUM
.no_shift:
        xor al, cl
        test al, KB_NUM
        jz .nav
        clc
        ret
.nav:
        stc
        ret

; BL = key, CL = shift state, DH = extended. Returns AX = entry, or KB_NO_KEY.
kbd_translate:
        test dh, dh
        jnz kbd_translate_extended
        xor bh, bh
        mov si, bx
        shl si, 3                       ; four words per key: plain, Shift, Ctrl, Alt
        test cl, KB_ALT
        jnz .alt
        test cl, KB_CTRL
        jnz .ctrl
        ; The keypad types digits when Num Lock XOR Shift; Caps Lock inverts Shift on letters.
        cmp bl, 0x47
        jb .not_keypad
        cmp bl, 0x53
        ja .not_keypad
        call kbd_numpad_digits
        jnc .shifted
        jmp .plain
.not_keypad:
        mov al, cl
        and al, KB_LSHIFT | KB_RSHIFT
        jz .shift_known
        mov al, 1
.shift_known:
        call kbd_is_letter
        jc .apply
        test cl, KB_CAPS
        jz .apply
        xor al, 1
.apply:
        test al, al
        jnz .shifted
.plain:
        mov ax, [cs:kb_table + si]
        ret
.shifted:
        mov ax, [cs:kb_table + si + 2]
        ret
.ctrl:
        mov ax, [cs:kb_table + si + 4]
        ret
.alt:
        mov ax, [cs:kb_table + si + 6]
        ret

; BL = key. CF clear for the letter keys, which Caps Lock shifts.
kbd_is_letter:
        cmp bl, 0x10
        jb .no
        cmp bl, 0x19
        jbe .yes
        cmp bl, 0x1E
        jb .no
        cmp bl, 0x26
        jbe .yes
        cmp bl, 0x2C
        jb .no
        cmp bl, 0x32
        jbe .yes
.no:
        stc
        ret
.yes:
        clc
        ret

; Extended (E0) keys: the grey cursor block keeps its own codes with character E0h, the
; keypad Enter and slash report scan code E0h. Other E0 keys act as their plain twins.
kbd_translate_extended:
        xor bh, bh
        cmp bl, 0x1C
        je .enter
        cmp bl, 0x35
        je .slash
        cmp bl, 0x47
        jb .plain
        cmp bl, 0x53
        ja .plain
        cmp bl, 0x4A
        je .plain
        cmp bl, 0x4C
        je .plain
        cmp bl, 0x4E
        je .plain
        test cl, KB_ALT
        jnz .alt_grey
        mov ah, bl
        test cl, KB_CTRL
        jz .grey
        mov si, bx
        shl si, 3
        mov ah, [cs:kb_table + si + 5]  ; the Ctrl column's scan code
.grey:
        mov al, 0xE0
        ret
.alt_grey:
        mov ah, bl
        add ah, 0x50
        xor al, al
        ret
.enter:
        mov ax, 0xE00D
        test cl, KB_ALT
        jnz .alt_enter
        test cl, KB_CTRL
        jz .done
        mov al, 0x0A
        ret
.alt_enter:
        mov ax, 0xA600
        ret
.slash:
        mov ax, 0xE02F
        test cl, KB_ALT
        jnz .alt_slash
        test cl, KB_CTRL
        jz .done
        mov ax, 0x9500
        ret
.alt_slash:
        mov ax, 0xA400
.done:
        ret
.plain:
        xor dh, dh
        jmp kbd_translate

; ---- INT 16h: keyboard services ----
int16_keyboard:
        sti
        push ds
        push si
        push cx
        push BDA_SEG
        pop ds
        cmp ah, 0x00
        je .read_standard
        cmp ah, 0x10
        je .read_extended
        cmp ah, 0x01
        je .peek_standard
        cmp ah, 0x11
        je .peek_extended
        cmp ah, 0x02
        je .shift_state
        cmp ah, 0x12
        je .extended_shift_state
        cmp ah, 0x03
        je .typematic
        cmp ah, 0x05
        je .store_key
.return:
        pop cx
        pop si
        pop ds
        iret

.read_standard:
        mov cl, 1
        jmp .read
.read_extended:
        xor cl, cl
        ; wait with the interrupts on; the keyboard interrupt wakes the processor
.read:
        cli
        call kbd_take
        jnc .return
        sti
        hlt
        jmp .read

.peek_standard:
        mov cl, 1
        jmp .peek
.peek_extended:
        xor cl, cl
.peek:
        cli
        call kbd_peek
        pop cx
        pop si
        pop ds
        jc iret_zero_set
        jmp iret_zero_clear

.shift_state:
        mov al, [BDA_KB_FLAGS]
        jmp .return

        ; AH: left Ctrl, left Alt, right Ctrl, right Alt, Scroll, Num, Caps, SysReq held
.extended_shift_state:
        mov al, [BDA_KB_FLAGS1]
        and al, KB_HELD_LCTRL | KB_HELD_LALT
        mov ah, [BDA_KB_FLAGS3]
        and ah, KB_HELD_RCTRL | KB_HELD_RALT
        or al, ah
        mov ah, [BDA_KB_FLAGS1]
        and ah, KB_HELD_SCROLL | KB_HELD_NUM | KB_HELD_CAPS
        or al, ah
        test byte [BDA_KB_FLAGS1], KB_HELD_SYSREQ
        jz .no_sysreq
        or al, 0x80
.no_sysreq:
        mov ah, al
        mov al, [BDA_KB_FLAGS]
        jmp .return

        ; AL = 05h: BH = delay (0-3), BL = rate (0-1Fh), sent with keyboard command F3h
.typematic:
        cmp al, 0x05
        jne .return
        mov al, 0xF3
        call kbc_data
        mov al, bh
        and al, 0x03
        shl al, 5
        mov ah, bl
        and ah, 0x1F
        or al, ah
        call kbc_data
        mov ah, 0x03
        jmp .return

        ; CX = entry; AL = 0 when stored, 1 when the buffer is full
.store_key:
        mov ax, cx
        cli
        call kbd_store
        mov ax, 0x0500
        jnc .return
        inc al
        jmp .return

; CL = 1 for the standard functions. Returns the first entry in AX (CF clear) and removes
; it, or CF set when the buffer is empty. DS = BDA_SEG, interrupts off.
kbd_take:
        call kbd_peek
        jc .done
        push si
        mov si, [BDA_KB_HEAD]
        call kbd_valid_slot
        call kbd_next_slot
        mov [BDA_KB_HEAD], si
        pop si
        clc
.done:
        ret

; As kbd_take, but the entry stays, and AX is kept when the buffer is empty. The standard
; functions (CL = 1) pass over the keys of the enhanced keyboard that the original keyboard
; did not have, and show the grey keys as their keypad twins.
kbd_peek:
        push si
        push dx
        mov dx, ax
.next:
        mov si, [BDA_KB_TAIL]
        call kbd_valid_slot
        mov ax, si
        mov si, [BDA_KB_HEAD]
        call kbd_valid_slot
        cmp si, ax
        je .empty
        mov ax, [si]
        test cl, cl
        jz .found
        cmp ah, 0x84
        jbe .standard
        call kbd_next_slot
        mov [BDA_KB_HEAD], si
        jmp .next
.standard:
        cmp al, 0xE0
        jne .found
        test ah, ah
        jz .found
        xor al, al
.found:
        pop dx
        pop si
        clc
        ret
.empty:
        mov ax, dx
        pop dx
        pop si
        stc
        ret

; ---- keyboard controller ----
; The controller model answers at once; the bounded waits only keep a lost reply from
; hanging the ROM.
KBC_WAIT_POLLS  equ 1000

; Waits until the controller takes input (status bit 1 clear).
kbc_wait_input:
        push cx
        mov cx, KBC_WAIT_POLLS
.poll:
        in al, KBC_STATUS
        test al, 0x02
        loopnz .poll
        pop cx
        ret

; AL = controller command.
kbc_command:
        push ax
        call kbc_wait_input
        pop ax
        out KBC_STATUS, al
        ret

; AL = byte for the keyboard (or the argument of a controller command).
kbc_data:
        push ax
        call kbc_wait_input
        pop ax
        out KBC_DATA, al
        ret

; Returns the next byte from the controller in AL, CF set when none came.
kbc_read:
        push cx
        mov cx, KBC_WAIT_POLLS
.poll:
        in al, KBC_STATUS
        test al, 0x01
        jnz .ready
        loop .poll
        pop cx
        stc
        ret
.ready:
        in al, KBC_DATA
        pop cx
        clc
        ret

; A rising edge on port 61h bit 7 releases the controller's latch on the keyboard byte just
; read; without it the next byte comes a keystroke (20 ms) after the first read, as from the
; keyboard itself. Bit 0 (the speaker gate) is kept.
kbc_acknowledge:
        in al, PORT_B
        and al, 0x7F
        out PORT_B, al
        or al, 0x80
        out PORT_B, al
        and al, 0x7F
        out PORT_B, al
        ret

; Reads away whatever the controller holds; a latched keyboard byte needs the acknowledge
; before the next one shows.
kbc_flush:
        push ax
        push cx
        mov cx, 32
.next:
        in al, KBC_STATUS
        test al, 0x01
        jz .done
        in al, KBC_DATA
        call kbc_acknowledge
        loop .next
.done:
        pop cx
        pop ax
        ret
