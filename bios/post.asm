; Reset entry and power-on self test: shutdown-code dispatch, interrupt controllers, timer,
; keyboard controller, BIOS data area, interrupt vectors, screen, clock, hard-disk wait and
; the step into the bootstrap.

; ---- reset entry ----
; Reached from F000:FFF0 at power-on, after a processor reset (shutdown) and by Ctrl+Alt+Del.
; The CMOS shutdown code says why: 00h is a normal start, the others resume a program that
; reset the processor to leave protected mode.
reset_entry:
        cli
        cld
        mov al, CMOS_SHUTDOWN | CMOS_NMI_OFF
        out CMOS_INDEX, al
        in al, CMOS_DATA
        mov bl, al
        mov al, CMOS_SHUTDOWN | CMOS_NMI_OFF
        out CMOS_INDEX, al
        xor al, al
        out CMOS_DATA, al
        mov ax, BDA_SEG
        mov ds, ax
        test bl, bl
        jz post
        ; The code survives in the stored CMOS file, so it is trusted only when POST ran before
        ; in this RAM and a resume address is set.
        cmp word [BDA_POST_SIGNATURE], POST_SIGNATURE
        jne post
        mov ax, [BDA_RESTART_PTR]
        or ax, [BDA_RESTART_PTR + 2]
        jz post
        cmp bl, 0x04
        je boot_step
        cmp bl, 0x05
        je .resume_after_eoi
        cmp bl, 0x09
        je .resume_frame
        cmp bl, 0x0A
        je .resume_jump
        jmp post

.resume_after_eoi:
        mov al, PIC_EOI
        out PIC2_CMD, al
        out PIC1_CMD, al
        call kbc_flush
.resume_jump:
        jmp far [BDA_RESTART_PTR]

        ; The frame the program left: DS, ES, then the registers in POPA order, then an
        ; interrupt return frame. (The host resumes this code itself unless told not to.)
.resume_frame:
        mov ss, [BDA_RESTART_PTR + 2]
        mov sp, [BDA_RESTART_PTR]
        pop ds
        pop es
        popa
        iret

; ---- power-on self test ----
; Also the default resume address, so a stale shutdown code that finds the POST-written
; pointer ends up here as a plain restart.
post:
        cli
        cld
        xor ax, ax
        mov ss, ax
        mov sp, STACK_TOP
        mov ax, BDA_SEG
        mov ds, ax
        mov es, ax
        mov si, [BDA_RESET_FLAG]        ; RESET_FLAG_WARM after Ctrl+Alt+Del

        ; The controller's replies raise IRQ 1; the interrupt controllers' set-up after it
        ; clears those requests again.
        call kbc_init
        call pic_init
        call pit_init
        call bda_init
        call vectors_init
        call clock_init
        call screen_init
        mov word [BDA_RESTART_PTR], post
        mov word [BDA_RESTART_PTR + 2], ROM_SEG
        mov word [BDA_POST_SIGNATURE], POST_SIGNATURE
        sti
        call hard_disk_wait
        jmp boot_step

; Both controllers as on the PC/AT: edge triggered, cascaded on master input 2, vectors
; 08h and 70h, normal end of interrupt. Only the timer, the keyboard, the cascade and the
; hard disk are let through.
pic_init:
        mov al, 0x11                    ; ICW1: ICW4 follows, cascade
        out PIC1_CMD, al
        out PIC2_CMD, al
        mov al, 0x08                    ; ICW2: vector bases
        out PIC1_DATA, al
        mov al, 0x70
        out PIC2_DATA, al
        mov al, 0x04                    ; ICW3: slave on master input 2
        out PIC1_DATA, al
        mov al, 0x02                    ; ICW3: slave identity
        out PIC2_DATA, al
        mov al, 0x01                    ; ICW4: 8086 mode, normal EOI
        out PIC1_DATA, al
        out PIC2_DATA, al
        mov al, 0xF8                    ; IRQ 0, 1, 2
        out PIC1_DATA, al
        mov al, 0xBF                    ; IRQ 14
        out PIC2_DATA, al
        ret

; Channel 0: square wave with the full count, 18.2 interrupts per second.
pit_init:
        mov al, 0x36
        out PIT_CTRL, al
        xor al, al
        out PIT_CH0, al
        out PIT_CH0, al
        ret

; Self tests (skipped on a warm boot, SI = RESET_FLAG_WARM), command byte, A20 off and a
; keyboard reset. Failures do not stop POST: the board has no other keyboard.
kbc_init:
        call kbc_flush
        cmp si, RESET_FLAG_WARM
        je .configure
        mov al, 0xAA                    ; controller self test: 55h
        call kbc_command
        call kbc_read
        mov al, 0xAB                    ; keyboard interface test: 00h
        call kbc_command
        call kbc_read
.configure:
        mov al, 0x60                    ; command byte: keyboard interrupt, system flag,
        call kbc_command                ; translation
        mov al, 0x45
        call kbc_data
        mov al, 0xD1                    ; output port: A20 off
        call kbc_command
        mov al, 0xDD
        call kbc_data
        mov al, 0xFF                    ; keyboard reset: FAh, AAh
        call kbc_data
        call kbc_flush
        ; The reset put the keyboard's lights out: Num Lock's is lit again when the data area
        ; keeps the lock on (bda_init).
        mov al, 0xED                    ; set the lights: FAh
        call kbc_data
        mov al, [BDA_KB_FLAGS]
        and al, KB_NUM
        shr al, 4                       ; KB_NUM (bit 5) -> KB_LIGHT_NUM (bit 1)
        call kbc_data                   ; FAh
        jmp kbc_flush

; Every POST sets up the data area again, since the machine's reset does not clear RAM,
; but keeps what the machine's reset wrote there (Num Lock among it: a front end starts the
; guest with its host's). DS = ES = BDA_SEG, SI = the reset flag.
bda_init:
        push word [BDA_KB_FLAGS]
        push word [BDA_COM_BASES]
        push word [BDA_COM_BASES + 2]
        push word [BDA_COM_BASES + 4]
        push word [BDA_COM_BASES + 6]
        push word [BDA_EBDA_SEG]
        push word [BDA_EQUIPMENT]
        push word [BDA_MEMORY_KB]
        push word [BDA_HD_COUNT]        ; 75h; 76h is cleared below
        push word [BDA_HD_BUSY]         ; 8Fh is kept, 8Eh cleared below
        push word [BDA_KB_FLAGS3]
        xor di, di
        xor ax, ax
        mov cx, 128
        rep stosw
        pop ax
        and al, 0xF0                    ; keyboard configuration bits; the rest is state
        mov [BDA_KB_FLAGS3], al
        pop ax
        mov [BDA_HD_READY], ah
        pop ax
        mov [BDA_HD_COUNT], al
        pop word [BDA_MEMORY_KB]
        pop ax
        ; A word with bits outside the serial-port count was configured (QUARNIX_BDA_EQUIPMENT
        ; or an earlier POST) and stays; otherwise one diskette drive and an 80-column
        ; colour display.
        test ax, 0xF1FF
        jnz .equipment_set
        or ax, 0x0021
.equipment_set:
        mov [BDA_EQUIPMENT], ax
        pop word [BDA_EBDA_SEG]
        pop word [BDA_COM_BASES + 6]
        pop word [BDA_COM_BASES + 4]
        pop word [BDA_COM_BASES + 2]
        pop word [BDA_COM_BASES]
        pop ax
        and al, KB_NUM                  ; Num Lock, with the light that kbc_init set for it
        mov [BDA_KB_FLAGS], al
        shr al, 4
        mov [BDA_KB_FLAGS2], al
        cmp si, RESET_FLAG_WARM
        jne .cold
        mov [BDA_RESET_FLAG], si
.cold:
        mov ax, BDA_KB_BUFFER
        mov [BDA_KB_HEAD], ax
        mov [BDA_KB_TAIL], ax
        mov [BDA_KB_START], ax
        mov word [BDA_KB_END], BDA_KB_BUFFER_END
        mov word [BDA_LPT_TIMEOUT], 0x1414
        mov word [BDA_LPT_TIMEOUT + 2], 0x1414
        mov word [BDA_COM_TIMEOUT], 0x0101
        mov word [BDA_COM_TIMEOUT + 2], 0x0101
        mov word [BDA_CURSOR_TYPE], 0x0607
        mov byte [BDA_CRT_MODE_CTL], 0x29
        mov byte [BDA_CRT_PALETTE], 0x30
        ; adapter state: 256 KiB, VGA active with 400 lines, colour display
        mov word [BDA_VIDEO_CONTROL], 0x0960
        mov word [BDA_VIDEO_CONTROL + 2], 0x0B11
        ret

; Every vector from the ROM's table (F000h:offset); a zero entry keeps what the machine's
; reset wrote (the diskette and fixed-disk parameter tables). The character tables live in
; the adapter's ROM space.
vectors_init:
        push es
        xor ax, ax
        mov es, ax
        xor di, di
        mov si, default_vectors
        mov cx, 256
.next:
        cs lodsw
        test ax, ax
        jz .keep
        stosw
        mov ax, ROM_SEG
        stosw
        loop .next
        jmp .fonts
.keep:
        add di, 4
        loop .next
.fonts:
        mov word [es:0x1F * 4], FONT_8X8_UPPER
        mov word [es:0x1F * 4 + 2], FONT_SEG
        mov word [es:0x43 * 4], FONT_8X8
        mov word [es:0x43 * 4 + 2], FONT_SEG
        pop es
        ret

; The time of day from the CMOS clock into the tick count. Whatever the clock holds, POST
; goes on: an impossible time counts as midnight.
clock_init:
        mov al, CMOS_STATUS_B
        call cmos_read
        mov bh, al                      ; bit 2: binary values instead of BCD
        mov al, CMOS_HOURS
        call cmos_read_time
        cmp al, 24
        jae .invalid
        xor ah, ah
        mov cx, 3600
        mul cx                          ; DX:AX = hours in seconds
        mov di, ax
        mov bp, dx
        mov al, CMOS_MINUTES
        call cmos_read_time
        cmp al, 60
        jae .invalid
        mov ah, 60
        mul ah
        add di, ax
        adc bp, 0
        mov al, CMOS_SECONDS
        call cmos_read_time
        cmp al, 60
        jae .invalid
        xor ah, ah
        add di, ax
        adc bp, 0                       ; BP:DI = seconds since midnight (BP is 0 or 1)
        ; ticks = seconds * 1193182 / 65536 = seconds * 18 + seconds * 13532 / 65536
        mov ax, di
        mov cx, 18
        mul cx
        mov si, ax
        mov bx, dx
        mov ax, bp
        mul cx
        add bx, ax                      ; BX:SI = seconds * 18
        mov ax, di
        mov cx, 13532
        mul cx                          ; DX = the low word's share of the fraction
        test bp, bp
        jz .no_high
        add dx, cx                      ; a high word of 1 adds 13532 whole
.no_high:
        add si, dx
        adc bx, 0
        mov [BDA_TIMER_TICKS], si
        mov [BDA_TIMER_TICKS + 2], bx
        mov byte [BDA_TIMER_MIDNIGHT], 0
        ret
.invalid:
        xor ax, ax
        mov [BDA_TIMER_TICKS], ax
        mov [BDA_TIMER_TICKS + 2], ax
        mov [BDA_TIMER_MIDNIGHT], al
        ret

; AL = register; returns its value in AL.
cmos_read:
        or al, CMOS_NMI_OFF
        out CMOS_INDEX, al
        in al, CMOS_DATA
        ret

; AL = time register, BH = status register B; returns the binary value in AL.
cmos_read_time:
        call cmos_read
        test bh, 0x04
        jnz .binary
        mov ah, al
        shr ah, 4
        and al, 0x0F
        cmp al, 10
        jae .bad_bcd
        aad                             ; AL = AH * 10 + AL
.binary:
        ret
.bad_bcd:
        mov al, 0xFF
        ret

; The host's mode set clears the screen and writes the data area's video fields; the ROM
; adds the cursor shape, then shows its banner and the CPU line.
screen_init:
        mov ax, 0x0003
        int 0x10
        mov ah, 0x01
        mov cx, 0x0607
        int 0x10
        mov si, banner_text
        call print_string
        mov si, cpu_speed_text
        call print_string
        mov si, crlf_text
        jmp print_string

; ---- boot ----
; The bootstrap with a fresh stack: the host loads a signed boot sector itself; otherwise
; the ROM's INT 19h handler runs, which comes back here after its message.
boot_step:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, STACK_TOP
        sti
        int 0x19
        jmp boot_step

; ---- text output ----
; CS:SI = NUL-terminated text, written by teletype at the cursor.
print_string:
        push ax
        push bx
.next:
        cs lodsb
        test al, al
        jz .done
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp .next
.done:
        pop bx
        pop ax
        ret

banner_text:    db "Quarnix 286 BIOS", 13, 10, 0
; The host replaces these 24 characters and the NUL after them with the configured speed.
cpu_speed_text: db "CPU: Intel 80286 @ 8 MHz", 0
crlf_text:      db 13, 10, 0
