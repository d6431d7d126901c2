; A DOS program (.COM) that keeps two files open and writes into both, as a program with a data
; file and its index does: it creates C:\ONE.DAT and C:\TWO.DAT and, keeping both open, three
; times writes a block of 16 KiB into each (of 'A', 'B', 'C' into the first, 'a', 'b', 'c' into
; the second), commits each (INT 21h AH=68h) and waits about a second (18 timer ticks); then it
; closes both. A failing DOS call ends it with status 1.
        cpu 286
        org 100h

%include "tests/support/dos_file.inc"

kBlock  equ 16384
kBlocks equ 3
kPause  equ 18                  ; timer ticks, 18.2 a second

start:
        mov dx, first_name
        CREATE_FILE first
        mov dx, second_name
        CREATE_FILE second
        mov byte [letter], 'A'
.block: mov al, [letter]
        WRITE_AND_COMMIT first, buffer, kBlock
        mov al, [letter]
        or al, 20h              ; the same letter in lower case
        WRITE_AND_COMMIT second, buffer, kBlock
        WAIT_TICKS kPause
        inc byte [letter]
        cmp byte [letter], 'A' + kBlocks
        jb .block
        CLOSE_FILE first
        CLOSE_FILE second
        mov ax, 4C00h
        int 21h

fail:   mov ax, 4C01h
        int 21h

first_name:  db 'C:\ONE.DAT', 0
second_name: db 'C:\TWO.DAT', 0
first:  dw 0
second: dw 0
letter: db 0
buffer:
