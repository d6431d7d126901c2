; Disks: the INT 13h entry into the host's disk service, the hard-disk interrupt, the wait for
; the hard disk at start-up and the bootstrap that runs when the host found nothing signed.

; ---- INT 13h and INT 40h: disk service ----
; The host serves INT 13h directly while the vector points into the ROM. A program that
; hooked INT 13h and chains here reaches the same service through port B2h: the host takes
; the registers as they are, reads the caller's CS at SS:SP+2 and writes the carry flag into
; the FLAGS at SS:SP+4, so nothing may be pushed before the OUT. DX holds the drive and head,
; hence the immediate port form.
int13_disk:
        out DISK_CALL_PORT, al
        ; A delayed hard-disk transfer answers at once and moves its data with IRQ 14, which
        ; sets the busy byte to FFh; the caller must see the data on return.
        push ds
        push BDA_SEG
        pop ds
.wait:
        cli
        cmp byte [BDA_HD_BUSY], 1
        jne .done
        sti
        hlt
        jmp .wait
.done:
        pop ds
        iret

; ---- INT 76h: IRQ 14, a delayed hard-disk transfer completed ----
irq14_disk:
        push ax
        push ds
        mov ax, BDA_SEG
        mov ds, ax
        mov byte [BDA_HD_BUSY], 0xFF
        mov al, PIC_EOI
        out PIC2_CMD, al
        out PIC1_CMD, al
        pop ds
        pop ax
        iret

; ---- hard-disk wait at start-up ----
; The first hard disk may still be spinning up; port B3h makes the host refresh the
; readiness byte, which only the host writes. Without a hard disk nothing writes it, so
; there is nothing to wait for. The host counts the spin-up in its own time, and guest time
; may run much faster or slower than that, so the time-out is counted on the CMOS clock,
; which runs with host time: the wait gives up after 20 changes of its seconds register.
; Interrupts must be on: the wait sleeps between timer ticks.
HD_WAIT_SECONDS equ 20

hard_disk_wait:
        push ds
        mov ax, BDA_SEG
        mov ds, ax
        cmp byte [BDA_HD_COUNT], 0
        je .done
        mov al, CMOS_SECONDS
        call cmos_read
        mov bl, al                      ; the seconds last seen
        mov bh, HD_WAIT_SECONDS         ; changes of them still to wait for
        xor dl, dl                      ; the message is on the screen
.poll:
        out HD_READY_PORT, al
        cmp byte [BDA_HD_READY], 1
        je .ready
        test dl, dl
        jnz .check_time
        mov si, hd_wait_text
        call print_string
        inc dl
.check_time:
        mov al, CMOS_SECONDS
        call cmos_read
        cmp al, bl
        je .sleep
        mov bl, al
        dec bh
        jz .timed_out
.sleep:
        hlt
        jmp .poll
.timed_out:
        mov si, hd_timeout_text
        call print_string
.ready:
        test dl, dl
        jz .done
        mov si, crlf_text
        call print_string
.done:
        pop ds
        ret

; ---- INT 19h: bootstrap ----
; The host loads a boot sector that carries the 55AAh signature (diskette first, then the
; first hard disk) and never comes here for it. The ROM then tries the diskette without the
; signature, for disks from before it existed, and otherwise reports that nothing could be
; started.
int19_bootstrap:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, STACK_TOP
        sti
        mov dl, 0x00
        call read_boot_sector
        jc int18_no_boot
        cmp byte [es:BOOT_OFFSET], 0    ; a blank diskette holds no code
        je int18_no_boot

; The boot sector starts as the host starts it: DL = drive, segments 0, SP = 7C00h.
start_boot_sector:
        xor ax, ax
        mov ds, ax
        mov es, ax
        xor dh, dh
        xor bx, bx
        xor cx, cx
        xor si, si
        xor di, di
        xor bp, bp
        jmp BOOT_SEG:BOOT_OFFSET

; DL = drive. Reads sector 1 of cylinder 0, head 0 to 0000:7C00; three tries with a reset
; between. Returns ES = 0, CF set when every try failed.
read_boot_sector:
        mov di, 3
.try:
        xor ax, ax
        mov es, ax
        mov bx, BOOT_OFFSET
        mov ax, 0x0201
        mov cx, 0x0001
        xor dh, dh
        push di
        int 0x13
        pop di
        jnc .done
        xor ah, ah
        int 0x13
        dec di
        jnz .try
        stc
.done:
        ret

; ---- INT 18h: nothing to start ----
; Also where a boot sector goes that finds no system. After a key the boot step starts
; over with a fresh stack, so repeated attempts never nest.
int18_no_boot:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, STACK_TOP
        sti
        mov si, no_boot_text
        call print_string
        xor ah, ah
        int 0x16
        mov si, crlf_text
        call print_string
        jmp boot_step

hd_wait_text:           db "Waiting for hard disk...", 0
hd_timeout_text:        db " not ready", 0
no_boot_text:           db "No bootable disk. Press a key to try again.", 0
