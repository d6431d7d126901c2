; A DOS program (.COM) that keeps a file open while the test looks at the machine. It creates the
; file named on its command line, writes 16 KiB of 'A' and commits it (INT 21h AH=68h), then
; steps on each time the test writes the next step number into 0000:04F0 (the BIOS's
; intra-application communication area), halted between timer ticks meanwhile:
;   step 1: the file is open, the first block written and committed
;   step 3: a second block of 'B' written and committed, the file still open
;   step 5: the file closed
; and after step 6 it ends (INT 21h AH=4Ch). A failing DOS call ends it with status 1 at once.
        cpu 286
        org 100h

%include "tests/support/dos_file.inc"

kStep   equ 04F0h
kBlock  equ 16384

start:
        PATH_FROM_COMMAND_TAIL
        CREATE_FILE handle
        mov al, 'A'
        WRITE_AND_COMMIT handle, buffer, kBlock
        mov al, 1
        call reached
        mov al, 'B'
        WRITE_AND_COMMIT handle, buffer, kBlock
        mov al, 3
        call reached
        CLOSE_FILE handle
        mov al, 5
        call reached
        mov ax, 4C00h
        int 21h

fail:   mov ax, 4C01h
        int 21h

; Tells the test that step AL is reached and waits for step AL + 1.
reached:
        push ds
        xor bx, bx
        mov ds, bx
        mov [kStep], al
        inc al
.wait:  sti
        hlt
        cmp [kStep], al
        jne .wait
        pop ds
        ret

handle: dw 0
buffer:
