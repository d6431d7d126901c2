; A DOS program (.COM) that logs as a data logger does, once a second, for as long as it runs: it
; creates the file named on its command line and, keeping it open, appends a block of 8 KiB and
; commits it (INT 21h AH=68h) every 18 timer ticks (about a second). Block n (from 0) holds the
; 16-bit number n in each of its words. It never ends by itself; a failing DOS call ends it with
; status 1.
        cpu 286
        org 100h

%include "tests/support/dos_file.inc"

kBlock  equ 8192
kPause  equ 18                  ; timer ticks, 18.2 a second

start:
        PATH_FROM_COMMAND_TAIL
        CREATE_FILE handle
.block: mov ax, [number]
        mov di, buffer
        mov cx, kBlock / 2
        rep stosw
        WRITE_BUFFER_AND_COMMIT handle, buffer, kBlock
        inc word [number]
        WAIT_TICKS kPause
        jmp .block

fail:   mov ax, 4C01h
        int 21h

handle: dw 0
number: dw 0
buffer:
