; A DOS program (.COM) that writes small files one after another, as a batch that echoes lines
; into files does, at the pace the test sets: W1.DAT, W2.DAT, ... in the folder named on its
; command line (C: for C:\W1.DAT), each 1,000 bytes of its number's low byte, written and
; closed. It writes file n once the test has put n or more into the word at 0000:04F4 (halted
; between timer ticks meanwhile), tells the number of files written in the word at 0000:04F2,
; and ends (INT 21h AH=4Ch) once the test writes 2 into the byte at 0000:04F0. A failing DOS call
; ends it with status 1 at once.
        cpu 286
        org 100h

%include "tests/support/dos_file.inc"

kStep    equ 04F0h
kWritten equ 04F2h
kAllowed equ 04F4h
kBytes   equ 1000

start:
        PATH_FROM_COMMAND_TAIL
        mov si, dx
        mov di, name
.copy:  lodsb
        or al, al
        jz .copied
        stosb
        jmp .copy
.copied:
        mov al, '\'
        stosb
        mov al, 'W'
        stosb
        mov [digits], di
.file:  xor bx, bx
        mov es, bx
.wait:  cmp byte [es:kStep], 2
        je .done
        mov ax, [count]
        inc ax
        cmp ax, [es:kAllowed]
        jbe .next
        sti
        hlt
        jmp .wait
.next:  push ds
        pop es
        mov [count], ax
        mov di, [digits]
        call put_decimal
        mov si, extension
        mov cx, 5
        rep movsb
        mov dx, name
        CREATE_FILE handle
        mov al, [count]
        mov di, buffer
        mov cx, kBytes
        rep stosb
        mov ah, 40h
        mov bx, [handle]
        mov cx, kBytes
        mov dx, buffer
        int 21h
        jc fail
        cmp ax, kBytes
        jne fail
        CLOSE_FILE handle
        xor bx, bx
        mov es, bx
        mov ax, [count]
        mov [es:kWritten], ax
        jmp .file

.done:  mov ax, 4C00h
        int 21h

fail:   mov ax, 4C01h
        int 21h

; The decimal digits of AX at ES:DI.
put_decimal:
        mov bx, 10
        xor cx, cx
.div:   xor dx, dx
        div bx
        push dx
        inc cx
        or ax, ax
        jnz .div
.out:   pop ax
        add al, '0'
        stosb
        loop .out
        ret

extension: db ".DAT", 0
handle: dw 0
count:  dw 0
digits: dw 0
name:   times 80 db 0
buffer:
