; Hardware interrupt handlers that belong to no device of their own, the empty stubs of the
; vectors nobody serves, the table of default vectors and the helpers that return results in
; the caller's FLAGS.

; ---- INT 08h: IRQ 0, timer channel 0 at 18.2 Hz ----
int08_timer:
        push ax
        push ds
        mov ax, BDA_SEG
        mov ds, ax
        add word [BDA_TIMER_TICKS], 1
        adc word [BDA_TIMER_TICKS + 2], 0
        ; 1800B0h ticks make a day
        cmp word [BDA_TIMER_TICKS + 2], 0x0018
        jb .same_day
        ja .midnight
        cmp word [BDA_TIMER_TICKS], 0x00B0
        jb .same_day
.midnight:
        mov word [BDA_TIMER_TICKS], 0
        mov word [BDA_TIMER_TICKS + 2], 0
        mov byte [BDA_TIMER_MIDNIGHT], 1
.same_day:
        ; Diskette motors go off when their count runs out, as software that reads the
        ; count expects (the board has no diskette controller to switch).
        cmp byte [BDA_FD_MOTOR_COUNT], 0
        je .motors_done
        dec byte [BDA_FD_MOTOR_COUNT]
        jnz .motors_done
        and byte [BDA_FD_MOTOR], 0xF0
        push dx
        mov al, 0x0C
        mov dx, FDC_DOR
        out dx, al
        pop dx
.motors_done:
        call event_wait_tick
        int 0x1C
        mov al, PIC_EOI
        out PIC1_CMD, al
        pop ds
        pop ax
        iret

; ---- defaults of the other interrupt lines ----
; IRQ 2-7 (vectors 0Ah-0Fh): nothing to do but end the interrupt. INT 0Ah is also what the
; IRQ 9 handler calls, so it must end the master's interrupt.
irq_master_default:
        push ax
        mov al, PIC_EOI
        out PIC1_CMD, al
        pop ax
        iret

; IRQ 10, 11, 13, 15: the slave and the cascade input of the master.
irq_slave_default:
        push ax
        mov al, PIC_EOI
        out PIC2_CMD, al
        out PIC1_CMD, al
        pop ax
        iret

; IRQ 8: the clock's interrupt (the board never raises it). Reading status C ends it; an
; alarm goes to INT 4Ah.
irq8_clock:
        push ax
        mov al, CMOS_STATUS_C
        out CMOS_INDEX, al
        in al, CMOS_DATA
        test al, 0x20
        jz .done
        int 0x4A
.done:
        mov al, PIC_EOI
        out PIC2_CMD, al
        out PIC1_CMD, al
        pop ax
        iret

; IRQ 9: the PC/AT routes it to the IRQ 2 vector, whose handler ends the master's interrupt.
irq9_redirect:
        push ax
        mov al, PIC_EOI
        out PIC2_CMD, al
        pop ax
        int 0x0A
        iret

; IRQ 12: auxiliary-device bytes share the controller's output queue with the keyboard, so
; an unclaimed one is read away rather than left to block keystrokes.
irq12_aux:
        push ax
        in al, KBC_DATA
        mov al, PIC_EOI
        out PIC2_CMD, al
        out PIC1_CMD, al
        pop ax
        iret

; ---- vectors the ROM calls itself ----
; A handler that starts with IRET or NOP, IRET counts as empty and may be overwritten with
; an invalid opcode (QUARNIX_POISON_EMPTY_BIOS_STUBS); these must survive the ROM's own calls.
int05_print_screen:
        nop
        nop
        iret
int1b_ctrl_break:
        nop
        nop
        iret
int1c_user_tick:
        nop
        nop
        iret
int4a_user_alarm:
        nop
        nop
        iret

; INT 06h (invalid opcode) stays a bare IRET, so a program that keeps hitting an invalid
; opcode loops on it visibly. The spare byte belongs to it when it is poisoned.
int06_invalid_opcode:
        iret
        db 0

; ---- default vector table ----
; VEC_n (n decimal) names the handler of vector n; 0 keeps the vector the machine's reset
; wrote (and the character-table vectors, which POST points into the adapter's ROM space).
; Every other vector gets its own NOP, IRET stub below, so that poisoning one empty stub
; leaves the others intact.
%define VEC_5   int05_print_screen
%define VEC_6   int06_invalid_opcode
%define VEC_8   int08_timer
%define VEC_9   int09_keyboard
%define VEC_10  irq_master_default
%define VEC_11  irq_master_default
%define VEC_12  irq_master_default
%define VEC_13  irq_master_default
%define VEC_14  irq_master_default
%define VEC_15  irq_master_default
%define VEC_16  int10_video
%define VEC_17  int11_equipment
%define VEC_18  int12_memory_size
%define VEC_19  int13_disk
%define VEC_20  int14_serial
%define VEC_21  int15_system
%define VEC_22  int16_keyboard
%define VEC_23  int17_printer
%define VEC_24  int18_no_boot
%define VEC_25  int19_bootstrap
%define VEC_27  int1b_ctrl_break
%define VEC_28  int1c_user_tick
%define VEC_29  video_parameter_table
%define VEC_30  0
%define VEC_31  0
%define VEC_64  int13_disk
%define VEC_65  0
%define VEC_67  0
%define VEC_70  0
%define VEC_74  int4a_user_alarm
%define VEC_112 irq8_clock
%define VEC_113 irq9_redirect
%define VEC_114 irq_slave_default
%define VEC_115 irq_slave_default
%define VEC_116 irq12_aux
%define VEC_117 irq_slave_default
%define VEC_118 irq14_disk
%define VEC_119 irq_slave_default

default_vectors:
%assign vec 0
%rep 256
 %ifdef VEC_%[vec]
        dw VEC_%[vec]
 %else
        dw stub_%[vec]
 %endif
 %assign vec vec + 1
%endrep

%assign vec 0
%rep 256
 %ifndef VEC_%[vec]
stub_%[vec]:
        nop
        iret
 %endif
 %assign vec vec + 1
%endrep

; ---- results in the caller's FLAGS ----
; Software interrupt handlers return with IRET, which restores the caller's FLAGS; these
; change one bit of the stacked image and return. Jump to them with the interrupt frame on
; top of the stack.
iret_carry_clear:
        push bp
        mov bp, sp
        and byte [bp + 6], 0xFE
        pop bp
        iret

iret_carry_set:
        push bp
        mov bp, sp
        or byte [bp + 6], 0x01
        pop bp
        iret

iret_zero_set:
        push bp
        mov bp, sp
        or byte [bp + 6], 0x40
        pop bp
        iret

iret_zero_clear:
        push bp
        mov bp, sp
        and byte [bp + 6], 0xBF
        pop bp
        iret
