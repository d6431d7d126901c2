; System services the ROM answers itself: equipment and memory size, serial ports, the
; INT 15h functions the host leaves to the ROM, and the printer service of a board without
; printer ports.

; ---- INT 11h: equipment word ----
int11_equipment:
        push ds
        push BDA_SEG
        pop ds
        mov ax, [BDA_EQUIPMENT]
        pop ds
        iret

; ---- INT 12h: base memory in KiB, as the machine's reset recorded it ----
int12_memory_size:
        push ds
        push BDA_SEG
        pop ds
        mov ax, [BDA_MEMORY_KB]
        pop ds
        iret

; ---- INT 17h: printer ----
; The board has no printer ports: every call answers at once with a time-out.
int17_printer:
        mov ah, 0x01
        iret

; ---- INT 14h: serial ports ----
; DX = port number (0-3), its base from the data area. A port answers through the 8250
; registers; the transmitter is always empty, so a send waits only for the modem lines
; (DSR, CTS), which a port without a mouse never raises: that send times out.
COM_LSR_DATA_READY      equ 0x01
COM_LSR_THR_EMPTY       equ 0x20
COM_MSR_CTS             equ 0x10
COM_MSR_DSR             equ 0x20
COM_STATUS_TIMEOUT      equ 0x80

int14_serial:
        sti
        push ds
        push bx
        push cx
        push dx
        push si
        push BDA_SEG
        pop ds
        cmp dx, 3
        ja .no_port
        mov si, dx
        mov cl, [BDA_COM_TIMEOUT + si]  ; seconds
        shl si, 1
        mov bx, [BDA_COM_BASES + si]
        test bx, bx
        jz .no_port
        cmp ah, 0x00
        je .init
        cmp ah, 0x01
        je .send
        cmp ah, 0x02
        je .receive
        cmp ah, 0x03
        je .status
        jmp .done
.no_port:
        mov ah, COM_STATUS_TIMEOUT
        jmp .done

        ; AL: bits 7-5 rate (110 to 9600 baud), bits 4-0 the line control bits
.init:
        mov ch, al
        lea dx, [bx + 3]
        mov al, 0x80                    ; divisor latch access
        out dx, al
        mov al, ch
        xor ah, ah
        mov si, ax
        shr si, 5
        and si, 0x07
        shl si, 1
        mov ax, [cs:com_divisors + si]
        mov dx, bx
        out dx, al
        inc dx
        mov al, ah
        out dx, al
        lea dx, [bx + 3]
        mov al, ch
        and al, 0x1F
        out dx, al
        lea dx, [bx + 1]
        xor al, al                      ; no interrupts
        out dx, al
        jmp .status

        ; AL = byte; AH = line status, bit 7 set on a time-out
.send:
        mov ch, al
        lea dx, [bx + 4]
        mov al, 0x03                    ; DTR, RTS
        out dx, al
        lea dx, [bx + 6]
        mov ah, COM_MSR_DSR | COM_MSR_CTS
        call serial_wait
        jc .send_timeout
        lea dx, [bx + 5]
        mov ah, COM_LSR_THR_EMPTY
        call serial_wait
        jc .send_timeout
        mov dx, bx
        mov al, ch
        out dx, al
        lea dx, [bx + 5]
        in al, dx
        mov ah, al
        mov al, ch
        jmp .done
.send_timeout:
        lea dx, [bx + 5]
        in al, dx
        mov ah, al
        or ah, COM_STATUS_TIMEOUT
        mov al, ch
        jmp .done

        ; AL = byte received; AH = line status error bits, bit 7 set on a time-out
.receive:
        lea dx, [bx + 4]
        mov al, 0x01                    ; DTR
        out dx, al
        lea dx, [bx + 6]
        mov ah, COM_MSR_DSR
        call serial_wait
        jc .receive_timeout
        lea dx, [bx + 5]
        mov ah, COM_LSR_DATA_READY
        call serial_wait
        jc .receive_timeout
        in al, dx
        and al, 0x1E
        mov ah, al
        mov dx, bx
        in al, dx
        jmp .done
.receive_timeout:
        lea dx, [bx + 5]
        in al, dx
        mov ah, al
        or ah, COM_STATUS_TIMEOUT
        jmp .done

        ; AH = line status, AL = modem status
.status:
        lea dx, [bx + 5]
        in al, dx
        mov ah, al
        inc dx
        in al, dx
.done:
        pop si
        pop dx
        pop cx
        pop bx
        pop ds
        iret

; DX = port, AH = bits that must all be set, CL = time-out in seconds. Returns CF set when
; the time ran out. DS = BDA_SEG; interrupts on (the timer counts the time).
serial_wait:
        push bx
        push cx
        push si
        mov ch, ah
        mov al, cl
        mov bl, 18
        mul bl
        mov bx, ax                      ; time-out in ticks
        mov si, [BDA_TIMER_TICKS]
.poll:
        in al, dx
        and al, ch
        cmp al, ch
        je .ok
        mov ax, [BDA_TIMER_TICKS]
        sub ax, si
        cmp ax, bx
        jb .poll
        stc
        jmp .done
.ok:
        clc
.done:
        pop si
        pop cx
        pop bx
        ret

com_divisors:   dw 0x0417, 0x0300, 0x0180, 0x00C0, 0x0060, 0x0030, 0x0018, 0x000C

; ---- INT 15h: system services ----
; The host serves A20, the block move, the extended memory size, the configuration table,
; the extended data area and the pointing device; the rest comes here.
int15_system:
        cmp ah, 0x4F
        je .keyboard_intercept
        cmp ah, 0x41
        je int15_wait_event
        cmp ah, 0x83
        je int15_event_wait
        cmp ah, 0x86
        je int15_wait
        cmp ah, 0x80
        jb .unsupported
        cmp ah, 0x82
        jbe .nothing_to_do              ; device open, close, program end
        cmp ah, 0x85
        je .nothing_to_do               ; SysReq
        cmp ah, 0x90
        je .nothing_to_do               ; device busy
        cmp ah, 0x91
        je .nothing_to_do               ; interrupt complete
.unsupported:
        mov ah, 0x86
        jmp iret_carry_set
.nothing_to_do:
        xor ah, ah
        jmp iret_carry_clear
        ; nobody changes the scan code: carry set keeps it
.keyboard_intercept:
        jmp iret_carry_set

; AH=41h: wait until a byte meets a condition. AL bits 0-2: 0 any interrupt, 1 equal to BH,
; 2 not equal, 3 AND BH not zero, 4 AND BH zero; bit 4 set: the byte is read from port DX,
; else from ES:DI. BL = time-out in timer ticks (0: none). CF set on a time-out.
int15_wait_event:
        sti
        push ax
        push cx
        push si
        push ds
        push BDA_SEG
        pop ds
        mov si, [BDA_TIMER_TICKS]
        mov cl, al
.check:
        mov ch, cl
        and ch, 0x07
        jz .met                         ; "any event": the interrupt that woke us
        test cl, 0x10
        jz .memory
        in al, dx
        jmp .test
.memory:
        mov al, [es:di]
.test:
        cmp ch, 1
        je .equal
        cmp ch, 2
        je .not_equal
        cmp ch, 3
        je .any_bit
        test al, bh                     ; 4: none of the bits
        jz .met
        jmp .wait
.equal:
        cmp al, bh
        je .met
        jmp .wait
.not_equal:
        cmp al, bh
        jne .met
        jmp .wait
.any_bit:
        test al, bh
        jnz .met
.wait:
        test bl, bl
        jz .sleep
        mov ax, [BDA_TIMER_TICKS]
        sub ax, si
        cmp al, bl
        jae .timeout
.sleep:
        hlt
        jmp .check
.met:
        pop ds
        pop si
        pop cx
        pop ax
        jmp iret_carry_clear
.timeout:
        pop ds
        pop si
        pop cx
        pop ax
        jmp iret_carry_set

; AH=83h: AL = 0 sets the caller's byte at ES:BX to 80h once CX:DX microseconds passed,
; AL = 1 cancels. Counted down by the timer interrupt (55 ms steps), not by the clock chip.
US_PER_TICK     equ 54925

int15_event_wait:
        push ds
        push BDA_SEG
        pop ds
        cmp al, 0x01
        je .cancel
        test byte [BDA_WAIT_ACTIVE], 0x01
        jnz .busy
        mov [BDA_WAIT_FLAG_PTR], bx
        mov [BDA_WAIT_FLAG_PTR + 2], es
        mov [BDA_WAIT_COUNT], dx
        mov [BDA_WAIT_COUNT + 2], cx
        mov byte [BDA_WAIT_ACTIVE], 0x01
        pop ds
        jmp iret_carry_clear
.cancel:
        mov byte [BDA_WAIT_ACTIVE], 0
        pop ds
        jmp iret_carry_clear
.busy:
        pop ds
        jmp iret_carry_set

; Called by INT 08h with DS = BDA_SEG: one timer tick off a running AH=83h wait.
event_wait_tick:
        test byte [BDA_WAIT_ACTIVE], 0x01
        jz .done
        sub word [BDA_WAIT_COUNT], US_PER_TICK
        sbb word [BDA_WAIT_COUNT + 2], 0
        jc .elapsed
        mov ax, [BDA_WAIT_COUNT]
        or ax, [BDA_WAIT_COUNT + 2]
        jnz .done
.elapsed:
        push bx
        push es
        les bx, [BDA_WAIT_FLAG_PTR]
        or byte [es:bx], 0x80
        pop es
        pop bx
        mov byte [BDA_WAIT_ACTIVE], 0
.done:
        ret

; AH=86h: wait CX:DX microseconds. Elapsed time comes from latched reads of timer
; channel 0 (1,193,182 counts per second): the refresh bit of port 61h and the clock chip
; do not follow real time on this board. The wait may run long, never short.
int15_wait:
        sti
        pusha
        ; counts = us * 1.193182 = us + (us * 12661) / 65536
        mov si, dx                      ; CX:SI = microseconds
        mov ax, si
        mov bx, 12661
        mul bx
        mov di, dx                      ; DI = (low * 12661) >> 16
        mov ax, cx
        mul bx                          ; DX:AX = high * 12661
        add di, ax
        adc dx, 0                       ; DX:DI = (us * 12661) >> 16
        add si, di
        adc cx, dx                      ; CX:SI = counts to wait
        jnc .counted
        mov cx, 0xFFFF
        mov si, cx
.counted:
        call pit_read_count
        mov bx, ax                      ; BX = last count
.poll:
        mov ax, cx
        or ax, si
        jz .elapsed
        call pit_read_count
        mov dx, bx
        mov bx, ax
        sub dx, ax                      ; counts down: last - now
        jae .step
        ; the count was reloaded: only the part down to zero is sure to have passed
        add dx, ax
.step:
        sub si, dx
        sbb cx, 0
        jnc .poll
.elapsed:
        popa
        xor ah, ah
        jmp iret_carry_clear

; Returns timer channel 0's count in AX, latched.
pit_read_count:
        xor al, al
        out PIT_CTRL, al
        in al, PIT_CH0
        mov ah, al
        in al, PIT_CH0
        xchg al, ah
        ret
