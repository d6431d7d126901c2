; A DOS program (.COM) that writes a file as a logger, an editor's autosave or a database does:
; it creates the file named on its command line and, keeping it open, six times writes a block
; of 16 KiB (of 'A', then 'B', ... 'F'), commits the file (INT 21h AH=68h) and waits about three
; seconds (55 timer ticks); then it closes the file. A failing DOS call ends it with status 1.
        cpu 286
        org 100h

%include "tests/support/dos_file.inc"

kBlock  equ 16384
kBlocks equ 6
kPause  equ 55                  ; timer ticks, 18.2 a second

start:
        PATH_FROM_COMMAND_TAIL
        CREATE_FILE handle
        mov byte [letter], 'A'
.block: mov al, [letter]
        WRITE_AND_COMMIT handle, buffer, kBlock
        WAIT_TICKS kPause
        inc byte [letter]
        cmp byte [letter], 'A' + kBlocks
        jb .block
        CLOSE_FILE handle
        mov ax, 4C00h
        int 21h

fail:   mov ax, 4C01h
        int 21h

handle: dw 0
letter: db 0
buffer:
