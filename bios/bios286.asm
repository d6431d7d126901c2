; Quarnix 286 BIOS: the ROM image at F000:0000-FFFF of the emulated PC/AT.
;
; The host serves much of the BIOS itself (disks, the common video functions, the time of
; day, the bootstrap of signed disks, parts of INT 15h, the mouse driver): for those the ROM
; only supplies a vector into its own segment, which is how the host recognises untouched
; vectors. The ROM does the rest: power-on self test, the hardware interrupt handlers, the
; keyboard, the INT 13h and hard-disk-wait calls into the host through ports B2h and B3h,
; the bootstrap when the host found nothing, and the remaining video and system services.
; All of it runs with CS = F000h, which the host's port calls insist on.
;
; Built with nasm into a flat 64 KiB image; the assembly fails when it does not fit.

        bits 16
        cpu 286
        org 0
%ifdef BIOS_MAP
        [map symbols BIOS_MAP]
%endif

%include "bda.inc"

rom_start:
        ; A vector with offset 0 would read as "keep" in the vector table; the first bytes
        ; are the ROM's name instead.
        db "Quarnix 286 BIOS", 0

%include "post.asm"
%include "interrupts.asm"
%include "keyboard.asm"
%include "keyboard_tables.asm"
%include "disk.asm"
%include "video.asm"
%include "video_tables.asm"
%include "services.asm"

        ; (a negative count here means the code runs into the reset vector)
        times 0xFFF0 - ($ - $$) db 0xFF

; ---- F000:FFF0: where the processor starts ----
reset_vector:
        jmp ROM_SEG:reset_entry
build_date:
        db "01/01/25"
        db 0xFF
model_byte:
        db 0xFC                         ; PC/AT, as INT 15h AH=C0h reports
        db 0x00
