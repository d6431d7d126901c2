; INT 10h: the video functions the host leaves to the ROM. The host serves the common text
; functions, modes 03h, 07h, 06h and 12h with a cleared screen, the cursor, characters and
; the basic palette calls; everything else lands here: the other modes and the modes set
; without clearing, scrolling, pixels, text in the planar modes, the DAC, the string output.
;
; Every handler runs with the registers saved in one frame (BP) and DS = BDA_SEG, returns
; values by writing them into the frame, and ends at vid_return.

; Saved registers, relative to BP.
VF_ES           equ 0
VF_DS           equ 2
VF_DI           equ 4
VF_SI           equ 6
VF_BX           equ 12
VF_DX           equ 14
VF_CX           equ 16
VF_AX           equ 18

; The current mode, filled by vid_current_mode (relative to BP).
VL_KIND         equ -2              ; VID_TEXT, VID_CGA2 or VID_PLANAR
VL_COLUMNS      equ -4              ; character columns; bytes per pixel row in graphics
VL_ROWS         equ -6
VL_HEIGHT       equ -8              ; scan lines per character row
VL_SEGMENT      equ -10
VL_PAGE_BASE    equ -12             ; text: offset of the active page
VL_FILL         equ -14             ; scroll: fill attribute or colour
VID_LOCALS      equ 16

VID_TEXT        equ 0
VID_CGA2        equ 1               ; 640 x 200, two colours, two interleaved banks
VID_PLANAR      equ 2               ; 16 colours in four planes

VGA_ATTR        equ 0x3C0
VGA_MISC_WRITE  equ 0x3C2
VGA_SEQ         equ 0x3C4
VGA_DAC_MASK    equ 0x3C6
VGA_DAC_READ    equ 0x3C7
VGA_DAC_WRITE   equ 0x3C8
VGA_DAC_DATA    equ 0x3C9
VGA_GC          equ 0x3CE
VGA_CRTC_COLOR  equ 0x3D4
VGA_CRTC_MONO   equ 0x3B4
VGA_STATUS      equ 0x3DA

int10_video:
        sti
        cld
        pusha
        push ds
        push es
        mov bp, sp
        sub sp, VID_LOCALS
        push BDA_SEG
        pop ds
        cmp ah, 0x00
        je vid_set_mode
        cmp ah, 0x01
        je vid_cursor_type
        cmp ah, 0x04
        je vid_light_pen
        cmp ah, 0x06
        je vid_scroll
        cmp ah, 0x07
        je vid_scroll
        cmp ah, 0x0A
        je vid_write_chars
        cmp ah, 0x0B
        je vid_color_palette
        cmp ah, 0x0C
        je vid_write_pixel
        cmp ah, 0x0D
        je vid_read_pixel
        cmp ah, 0x0E
        je vid_teletype
        cmp ah, 0x10
        je vid_dac
        cmp ah, 0x12
        je vid_alternate_select
        cmp ah, 0x13
        je vid_write_string
        cmp ah, 0x1A
        je vid_display_combination
        cmp ah, 0x1B                    ; state information, save and restore state, VESA:
        je vid_unsupported              ; AL other than AH tells the caller "not here"
        cmp ah, 0x1C
        je vid_unsupported
        cmp ah, 0x4F
        je vid_unsupported
vid_return:
        mov sp, bp
        pop es
        pop ds
        popa
        iret

vid_unsupported:
        mov byte [bp + VF_AX], 0
        jmp vid_return

; ---- AH=00h: set mode ----
; AL = mode, bit 7 set: keep the video memory. Modes the adapter model cannot show
; (the 4-colour CGA modes, the 256-colour mode) leave everything as it is.
vid_set_mode:
        mov bl, al
        and bl, 0x7F
        call vid_find_mode
        jc vid_return
        call vid_program_registers
        call vid_load_dac
        test al, 0x80
        jnz .memory_kept
        call vid_clear_memory
.memory_kept:
        ; data area
        mov [BDA_VIDEO_MODE], bl
        mov al, [cs:si + MODE_COLUMNS]
        xor ah, ah
        mov [BDA_VIDEO_COLUMNS], ax
        mov ax, [cs:si + MODE_PAGE_SIZE]
        mov [BDA_VIDEO_PAGE_SIZE], ax
        xor ax, ax
        mov [BDA_VIDEO_PAGE_START], ax
        mov [BDA_VIDEO_PAGE], al
        push ds
        pop es
        mov di, BDA_CURSOR_POS
        mov cx, 8
        rep stosw
        mov ax, VGA_CRTC_COLOR
        cmp bl, 0x07
        jne .color
        mov ax, VGA_CRTC_MONO
.color:
        mov [BDA_CRTC_BASE], ax
        mov al, [cs:si + MODE_ROWS]
        dec al
        mov [BDA_VIDEO_ROWS], al
        mov al, [cs:si + MODE_CHAR_HEIGHT]
        xor ah, ah
        mov [BDA_CHAR_HEIGHT], ax
        mov al, [cs:si + MODE_CONTROL]
        mov [BDA_CRT_MODE_CTL], al
        mov byte [BDA_CRT_PALETTE], 0x30
        cmp bl, 0x06
        jne .palette_done
        mov byte [BDA_CRT_PALETTE], 0x3F
.palette_done:
        cmp byte [cs:si + MODE_KIND], VID_TEXT
        jne .shape_done
        mov word [BDA_CURSOR_TYPE], 0x0607
.shape_done:
        mov al, [bp + VF_AX]            ; AL bit 7 recorded as "memory kept"
        and al, 0x80
        and byte [BDA_VIDEO_CONTROL], 0x7F
        or [BDA_VIDEO_CONTROL], al
        jmp vid_return

; CS:SI = mode record. Writes the miscellaneous output, sequencer, CRT controller, graphics
; controller and attribute controller registers from it.
vid_program_registers:
        push ax
        push bx
        push cx
        mov dx, VGA_MISC_WRITE
        mov al, [cs:si + MODE_MISC]
        out dx, al
        mov dx, VGA_SEQ
        lea bx, [si + MODE_SEQ]
        mov ah, 1
        mov cx, 4
        call vid_indexed_out
        ; the CRT controller's protect bit (11h bit 7) guards registers 0-7
        mov dx, VGA_CRTC_COLOR
        test byte [cs:si + MODE_MISC], 0x01
        jnz .crtc_port
        mov dx, VGA_CRTC_MONO
.crtc_port:
        mov al, 0x11
        out dx, al
        inc dx
        mov al, [cs:si + MODE_CRTC + 0x11]
        and al, 0x7F
        out dx, al
        dec dx
        lea bx, [si + MODE_CRTC]
        xor ah, ah
        mov cx, 25
        call vid_indexed_out
        mov dx, VGA_GC
        lea bx, [si + MODE_GC]
        xor ah, ah
        mov cx, 9
        call vid_indexed_out
        lea bx, [si + MODE_ATTR]
        xor ah, ah
        mov cx, 20
.attr:
        mov dx, VGA_STATUS              ; resets the index/data flip-flop
        in al, dx
        mov dx, VGA_ATTR
        mov al, ah
        out dx, al
        mov al, [cs:bx]
        out dx, al
        inc bx
        inc ah
        loop .attr
        call vid_attr_enable
        pop cx
        pop bx
        pop ax
        ret

; DX = index port, AH = first index, CS:BX = values, CX = count.
vid_indexed_out:
        mov al, ah
        out dx, al
        inc dx
        mov al, [cs:bx]
        out dx, al
        dec dx
        inc bx
        inc ah
        loop vid_indexed_out
        ret

; Ends attribute-controller access: the display reads the palette again.
vid_attr_enable:
        push ax
        push dx
        mov dx, VGA_STATUS
        in al, dx
        mov dx, VGA_ATTR
        mov al, 0x20
        out dx, al
        pop dx
        pop ax
        ret

; The 64 colours of the EGA: colour i has red from bits 2 and 5, green from bits 1 and 4,
; blue from bits 0 and 3 (the low of each pair is the brighter third). The mode records'
; palettes pick the 16 standard colours from them.
vid_load_dac:
        push ax
        push bx
        push cx
        push dx
        mov dx, VGA_DAC_MASK
        mov al, 0xFF
        out dx, al
        mov dx, VGA_DAC_WRITE
        xor al, al
        out dx, al
        inc dx
        xor bl, bl
.colour:
        mov cl, 2                       ; red, green, blue
.component:
        mov al, bl
        shr al, cl
        and al, 1
        shl al, 1
        mov ah, bl
        add cl, 3
        shr ah, cl
        sub cl, 3
        and ah, 1
        add al, ah
        mov ah, 0x15
        mul ah
        out dx, al
        dec cl
        jns .component
        inc bl
        cmp bl, 64
        jb .colour
        pop dx
        pop cx
        pop bx
        pop ax
        ret

; CS:SI = mode record. Blank text cells, or pixels of colour 0.
vid_clear_memory:
        push ax
        push cx
        push di
        push es
        mov es, [cs:si + MODE_SEGMENT]
        xor di, di
        mov al, [cs:si + MODE_KIND]
        cmp al, VID_TEXT
        je .text
        xor ax, ax
        mov cx, 0x2000                  ; two 8 KiB banks
        cmp byte [cs:si + MODE_KIND], VID_CGA2
        je .fill
        mov cx, 0x8000                  ; 64 KiB in every plane at once
        jmp .fill
.text:
        mov ax, 0x0720
        mov cx, 0x4000                  ; the whole 32 KiB text window
.fill:
        rep stosw
        pop es
        pop di
        pop cx
        pop ax
        ret

; BL = mode. Returns CS:SI = its record, CF set when the ROM does not know the mode.
vid_find_mode:
        mov si, mode_records
.next:
        cmp byte [cs:si + MODE_NUMBER], 0xFF
        je .unknown
        cmp [cs:si + MODE_NUMBER], bl
        je .found
        add si, MODE_RECORD_SIZE
        jmp .next
.unknown:
        stc
        ret
.found:
        clc
        ret

; ---- the current mode ----
; Fills the VL_ locals for the mode in the data area, whoever set it. Text modes take their
; geometry from the data area (the host changes the character height); graphics modes have
; one geometry each. CF set when the mode is not one the ROM can draw in.
vid_current_mode:
        push ax
        push bx
        push dx
        push si
        mov bl, [BDA_VIDEO_MODE]
        call vid_find_mode
        jc .done
        mov al, [cs:si + MODE_KIND]
        mov [bp + VL_KIND], al
        mov ax, [cs:si + MODE_SEGMENT]
        mov [bp + VL_SEGMENT], ax
        mov al, [cs:si + MODE_COLUMNS]
        xor ah, ah
        mov [bp + VL_COLUMNS], ax
        mov al, [cs:si + MODE_ROWS]
        mov [bp + VL_ROWS], ax
        mov al, [cs:si + MODE_CHAR_HEIGHT]
        mov [bp + VL_HEIGHT], ax
        mov word [bp + VL_PAGE_BASE], 0
        cmp byte [bp + VL_KIND], VID_TEXT
        jne .known
        mov ax, [BDA_VIDEO_COLUMNS]
        test ax, ax
        jz .rows
        mov [bp + VL_COLUMNS], ax
.rows:
        mov al, [BDA_VIDEO_ROWS]
        xor ah, ah
        inc ax
        mov [bp + VL_ROWS], ax
        mov al, [BDA_CHAR_HEIGHT]
        test al, al
        jz .page
        mov [bp + VL_HEIGHT], ax
.page:
        ; the host never writes the page start, so it is page x page size
        mov al, [BDA_VIDEO_PAGE]
        mul word [BDA_VIDEO_PAGE_SIZE]
        mov [bp + VL_PAGE_BASE], ax
.known:
        clc
.done:
        pop si
        pop dx
        pop bx
        pop ax
        ret

; ---- AH=01h: cursor shape ----
; The host has programmed the CRT controller already (when it serves the call); the ROM
; keeps the shape in the data area, where programs read it back.
vid_cursor_type:
        mov [BDA_CURSOR_TYPE], cx
        mov dx, [BDA_CRTC_BASE]
        test dx, dx
        jnz .port
        mov dx, VGA_CRTC_COLOR
.port:
        mov al, 0x0A
        mov ah, ch
        out dx, ax
        inc al
        mov ah, cl
        out dx, ax
        jmp vid_return

; ---- AH=04h: light pen (none): AH = 0, not triggered ----
vid_light_pen:
        mov byte [bp + VF_AX + 1], 0
        jmp vid_return

; ---- AH=06h / 07h: scroll a window up / down ----
; AL = lines (0 or more than the window: blank it), BH = fill attribute (colour in graphics
; modes), CH, CL = top row and left column, DH, DL = bottom row and right column.
vid_scroll:
        call vid_current_mode
        jc vid_return
        mov [bp + VL_FILL], bh
        ; clip the window to the screen
        mov bx, [bp + VL_COLUMNS]
        dec bx
        cmp dl, bl
        jbe .right_ok
        mov dl, bl
.right_ok:
        mov bx, [bp + VL_ROWS]
        dec bx
        cmp dh, bl
        jbe .bottom_ok
        mov dh, bl
.bottom_ok:
        cmp ch, dh
        ja vid_return
        cmp cl, dl
        ja vid_return
        mov bl, dh
        sub bl, ch
        inc bl                          ; BL = window height
        test al, al
        jz .blank
        cmp al, bl
        jbe .lines_ok
.blank:
        mov al, bl
.lines_ok:
        mov bh, dl
        sub bh, cl
        inc bh                          ; BH = window width
        cmp byte [bp + VF_AX + 1], 0x07
        je .down
        ; up: rows top+lines..bottom move to top..bottom-lines, then blank the bottom
        mov ah, ch
.up_copy:
        mov bl, ah
        add bl, al
        cmp bl, dh
        ja .up_blank
        call vid_copy_row               ; row BL to row AH
        inc ah
        jmp .up_copy
.up_blank:
        cmp ah, dh
        ja vid_return
        call vid_blank_row              ; row AH
        inc ah
        jmp .up_blank
.down:
        mov ah, dh
.down_copy:
        mov bl, ah
        sub bl, al
        jb .down_blank
        cmp bl, ch
        jb .down_blank
        call vid_copy_row
        dec ah
        jmp .down_copy
.down_blank:
        cmp ah, ch
        jb vid_return
        call vid_blank_row
        test ah, ah
        jz vid_return
        dec ah
        jmp .down_blank

; Character rows for scrolling, with CL = left column and BH = width (in characters):
; vid_copy_row copies row BL to row AH, vid_blank_row blanks row AH with VL_FILL.
vid_copy_row:
        pusha
        push ds
        push es
        mov ds, [bp + VL_SEGMENT]
        mov es, [bp + VL_SEGMENT]
        mov dl, bl                      ; DL = source row, AH = destination row
        mov al, [bp + VL_KIND]
        cmp al, VID_TEXT
        jne .graphics
        mov al, ah
        call vid_text_offset
        mov di, ax
        mov al, dl
        call vid_text_offset
        mov si, ax
        mov cl, bh
        xor ch, ch
        rep movsw
        jmp .done
.graphics:
        cmp al, VID_PLANAR
        jne .cga
        call vid_planar_row_lines
        ; write mode 1 stores the latches that the read of each byte loaded: a copy of all
        ; four planes per byte
        mov dx, VGA_GC
        mov ax, 0x0105
        out dx, ax
.planar_line:
        push cx
        push si
        push di
        mov cl, bh
        xor ch, ch
        rep movsb
        pop di
        pop si
        pop cx
        add si, [bp + VL_COLUMNS]
        add di, [bp + VL_COLUMNS]
        loop .planar_line
        mov dx, VGA_GC
        mov ax, 0x0005
        out dx, ax
        jmp .done
.cga:
        call vid_cga_row_lines
.cga_line:
        push cx
        push si
        push di
        mov cl, bh
        xor ch, ch
        push cx
        rep movsb
        pop cx
        pop di
        pop si
        push si
        push di
        add si, 0x2000
        add di, 0x2000
        rep movsb
        pop di
        pop si
        pop cx
        add si, 80
        add di, 80
        loop .cga_line
.done:
        pop es
        pop ds
        popa
        ret

vid_blank_row:
        pusha
        push es
        mov es, [bp + VL_SEGMENT]
        mov bl, ah                      ; the row helpers take a source row too
        mov al, [bp + VL_KIND]
        cmp al, VID_TEXT
        jne .graphics
        mov al, ah
        call vid_text_offset
        mov di, ax
        mov ah, [bp + VL_FILL]
        mov al, ' '
        mov cl, bh
        xor ch, ch
        rep stosw
        jmp .done
.graphics:
        cmp al, VID_PLANAR
        jne .cga
        call vid_planar_row_lines
        ; set/reset writes the fill colour into every plane, whatever the data byte
        mov dx, VGA_GC
        mov ah, [bp + VL_FILL]
        and ah, 0x0F
        xor al, al
        out dx, ax
        mov ax, 0x0F01
        out dx, ax
.planar_line:
        push cx
        push di
        mov cl, bh
        xor ch, ch
        rep stosb
        pop di
        pop cx
        add di, [bp + VL_COLUMNS]
        loop .planar_line
        mov ax, 0x0001
        out dx, ax
        jmp .done
.cga:
        call vid_cga_row_lines
        mov al, [bp + VL_FILL]
.cga_line:
        push cx
        push di
        mov cl, bh
        xor ch, ch
        push cx
        rep stosb
        pop cx
        pop di
        push di
        add di, 0x2000
        rep stosb
        pop di
        pop cx
        add di, 80
        loop .cga_line
.done:
        pop es
        popa
        ret

; AL = row, CL = column (the scroll window's left). Returns AX = text offset on the page.
vid_text_offset:
        push dx
        xor ah, ah
        mul word [bp + VL_COLUMNS]
        add al, cl
        adc ah, 0
        shl ax, 1
        add ax, [bp + VL_PAGE_BASE]
        pop dx
        ret

; AH = destination row, BL = source row, CL = left column. Returns DI and SI at the first
; pixel line of each row and CX = pixel lines per character row (planar memory).
vid_planar_row_lines:
        push dx
        mov al, ah
        call .line_offset
        mov di, ax
        mov al, bl
        call .line_offset
        mov si, ax
        mov cx, [bp + VL_HEIGHT]
        pop dx
        ret
.line_offset:
        xor ah, ah
        mul word [bp + VL_HEIGHT]
        mul word [bp + VL_COLUMNS]
        add al, cl
        adc ah, 0
        ret

; The same for the two-colour mode: 8 lines per row, 4 in each bank, 80 bytes per line.
; Returns the bank-0 offsets and CX = 4.
vid_cga_row_lines:
        push dx
        mov al, ah
        call .bank_offset
        mov di, ax
        mov al, bl
        call .bank_offset
        mov si, ax
        mov cx, 4
        pop dx
        ret
.bank_offset:
        push dx
        xor ah, ah
        mov dx, 320                     ; 4 lines of 80 bytes
        mul dx
        add al, cl
        adc ah, 0
        pop dx
        ret

; ---- AH=0Ah: characters at the cursor, CX times ----
; Text: AL without touching the attributes, on page BH. Graphics: the glyph of AL in
; colour BL, one column further for each copy.
vid_write_chars:
        call vid_current_mode
        jc vid_return
        mov dl, [BDA_CURSOR_POS]        ; the graphics modes use page 0
        mov dh, [BDA_CURSOR_POS + 1]
        cmp byte [bp + VL_KIND], VID_TEXT
        jne .graphics
        mov si, bx
        shr si, 8
        shl si, 1
        mov dl, [BDA_CURSOR_POS + si]
        mov dh, [BDA_CURSOR_POS + si + 1]
        mov al, bh
        xor ah, ah
        mul word [BDA_VIDEO_PAGE_SIZE]
        mov di, ax
        mov al, dh
        xor ah, ah
        mul word [bp + VL_COLUMNS]
        add al, dl
        adc ah, 0
        shl ax, 1
        add di, ax
        mov es, [bp + VL_SEGMENT]
        mov al, [bp + VF_AX]
        mov cx, [bp + VF_CX]
        jcxz .nothing
.text_cell:
        stosb
        inc di
        loop .text_cell
        jmp vid_return
.graphics:
        mov cx, [bp + VF_CX]
        jcxz .nothing
        mov al, [bp + VF_AX]
.glyph:
        cmp dl, [bp + VL_COLUMNS]
        jae vid_return
        call vid_draw_glyph
        inc dl
        loop .glyph
.nothing:
        jmp vid_return

; AL = character, BL = colour (bit 7: XOR), DL, DH = column, row. Draws the glyph in a
; graphics mode from the character tables the machine writes at C000h.
vid_draw_glyph:
        pusha
        push ds
        push es
        ; glyph address: DS:SI
        mov cx, [bp + VL_HEIGHT]
        mul cl
        mov si, ax
        add si, FONT_8X16
        cmp cl, 16
        jae .font
        sub si, FONT_8X16 - FONT_8X14
        cmp cl, 14
        jae .font
        sub si, FONT_8X14 - FONT_8X8
.font:
        push FONT_SEG
        pop ds
        mov es, [bp + VL_SEGMENT]
        cmp byte [bp + VL_KIND], VID_PLANAR
        jne .cga
        ; first pixel line: (row x height) x columns + column
        mov al, dh
        mul cl
        push dx
        mul word [bp + VL_COLUMNS]
        pop dx
        add al, dl
        adc ah, 0
        mov di, ax
        mov dx, VGA_GC
        mov ax, 0x0F01                  ; set/reset in every plane
        out dx, ax
        mov ah, 0x00
        test bl, 0x80
        jz .function
        mov ah, 0x18                    ; XOR with what is there
.function:
        mov al, 0x03
        out dx, ax
.planar_line:
        test bl, 0x80
        jnz .foreground
        mov ax, 0x0000                  ; background: colour 0 in the whole byte
        out dx, ax
        mov ax, 0xFF08
        out dx, ax
        mov al, [es:di]                 ; load the latches
        mov [es:di], al
.foreground:
        mov ah, bl
        and ah, 0x0F
        xor al, al
        out dx, ax
        mov ah, [si]
        mov al, 0x08
        out dx, ax
        mov al, [es:di]
        mov [es:di], al
        inc si
        add di, [bp + VL_COLUMNS]
        loop .planar_line
        mov ax, 0x0000
        out dx, ax
        mov ax, 0x0001
        out dx, ax
        mov ax, 0x0003
        out dx, ax
        mov ax, 0xFF08
        out dx, ax
        jmp .done
.cga:
        ; 8 lines of 80 bytes, even lines in the first bank, odd ones in the second
        mov al, dh
        xor ah, ah
        mov cx, 320
        push dx
        mul cx
        pop dx
        add al, dl
        adc ah, 0
        mov di, ax
        mov cx, 4
.cga_pair:
        lodsb
        call .cga_byte
        add di, 0x2000
        lodsb
        call .cga_byte
        sub di, 0x2000 - 80
        loop .cga_pair
.done:
        pop es
        pop ds
        popa
        ret
.cga_byte:
        test bl, 0x80
        jnz .cga_xor
        test bl, 0x01
        jz .cga_clear
        or [es:di], al
        ret
.cga_clear:
        not al
        and [es:di], al
        ret
.cga_xor:
        xor [es:di], al
        ret

; ---- AH=0Bh: colour palette ----
; BH = 0: background and border colour BL; BH = 1: the CGA palette choice (kept only).
vid_color_palette:
        test bh, bh
        jnz .palette_set
        mov al, bl
        and al, 0x0F
        and byte [BDA_CRT_PALETTE], 0xF0
        or [BDA_CRT_PALETTE], al
        mov ah, al
        mov al, 0x11                    ; overscan register
        call vid_attr_write
        jmp vid_return
.palette_set:
        and byte [BDA_CRT_PALETTE], 0xDF
        test bl, 1
        jz vid_return
        or byte [BDA_CRT_PALETTE], 0x20
        jmp vid_return

; AL = attribute register, AH = value.
vid_attr_write:
        push dx
        call vid_attr_index
        xchg al, ah
        out dx, al
        xchg al, ah
        call vid_attr_enable
        pop dx
        ret

; AL = attribute register; returns AH = its value.
vid_attr_read:
        push dx
        call vid_attr_index
        inc dx
        xchg al, ah
        in al, dx
        xchg al, ah
        call vid_attr_enable
        pop dx
        ret

; AL = attribute register: resets the index/data flip-flop and selects it. Returns
; DX = the attribute port.
vid_attr_index:
        push ax
        mov dx, VGA_STATUS
        in al, dx
        pop ax
        mov dx, VGA_ATTR
        out dx, al
        ret

; ---- AH=0Ch / 0Dh: write / read a pixel ----
; CX = x, DX = y; AL = colour (bit 7: XOR) to write, or the colour read.
vid_write_pixel:
        call vid_current_mode
        jc vid_return
        call vid_pixel_address          ; ES:DI, AH = mask
        mov al, [bp + VF_AX]
        cmp byte [bp + VL_KIND], VID_PLANAR
        je .planar
        test al, 0x80
        jnz .cga_xor
        test al, 0x01
        jz .cga_clear
        or [es:di], ah
        jmp vid_return
.cga_clear:
        not ah
        and [es:di], ah
        jmp vid_return
.cga_xor:
        test al, 0x01
        jz vid_return
        xor [es:di], ah
        jmp vid_return
.planar:
        ; write mode 2: each plane gets bit n of the colour, only under the bit mask
        mov bl, al
        mov dx, VGA_GC
        mov al, 0x08
        out dx, ax                      ; bit mask = the pixel
        mov ax, 0x0205
        out dx, ax
        mov ah, 0x00
        test bl, 0x80
        jz .function
        mov ah, 0x18
.function:
        mov al, 0x03
        out dx, ax
        mov al, [es:di]                 ; load the latches
        mov [es:di], bl
        mov ax, 0x0005
        out dx, ax
        mov ax, 0x0003
        out dx, ax
        mov ax, 0xFF08
        out dx, ax
        jmp vid_return

vid_read_pixel:
        call vid_current_mode
        jc vid_return
        call vid_pixel_address
        cmp byte [bp + VL_KIND], VID_PLANAR
        je .planar
        xor al, al
        test [es:di], ah
        jz .cga_done
        inc al
.cga_done:
        mov [bp + VF_AX], al
        jmp vid_return
.planar:
        ; read mode 0, one plane at a time, plane 3 first
        mov bh, ah
        xor bl, bl
        mov cx, 4
        mov dx, VGA_GC
.plane:
        mov ah, cl
        dec ah
        mov al, 0x04
        out dx, ax
        shl bl, 1
        test [es:di], bh
        jz .next
        or bl, 1
.next:
        loop .plane
        mov ax, 0x0004
        out dx, ax
        mov [bp + VF_AX], bl
        jmp vid_return

; CX = x, DX = y. Returns ES:DI = the byte of the pixel, AH = its bit.
vid_pixel_address:
        mov es, [bp + VL_SEGMENT]
        mov ax, dx
        cmp byte [bp + VL_KIND], VID_PLANAR
        je .planar
        shr ax, 1
        mov di, 80
        push dx
        mul di
        pop dx
        mov di, ax
        test dx, 1
        jz .column
        add di, 0x2000
        jmp .column
.planar:
        push dx
        mul word [bp + VL_COLUMNS]
        pop dx
        mov di, ax
.column:
        mov ax, cx
        shr ax, 3
        add di, ax
        and cl, 0x07
        mov ah, 0x80
        shr ah, cl
        mov cx, [bp + VF_CX]
        ret

; ---- AH=0Eh: teletype in the planar modes ----
; (The host writes text modes and mode 06h itself.) AL = character, BL = colour. Bell,
; backspace, line feed and carriage return act; the screen scrolls at the bottom.
vid_teletype:
        call vid_current_mode
        jc vid_return
        cmp byte [bp + VL_KIND], VID_TEXT
        je vid_return
        mov dl, [BDA_CURSOR_POS]
        mov dh, [BDA_CURSOR_POS + 1]
        cmp al, 0x07
        je vid_return
        cmp al, 0x08
        je .backspace
        cmp al, 0x0A
        je .line_feed
        cmp al, 0x0D
        je .carriage_return
        call vid_draw_glyph
        inc dl
        cmp dl, [bp + VL_COLUMNS]
        jb .store
        xor dl, dl
        jmp .line_feed
.backspace:
        test dl, dl
        jz .store
        dec dl
        jmp .store
.carriage_return:
        xor dl, dl
        jmp .store
.line_feed:
        inc dh
        cmp dh, [bp + VL_ROWS]
        jb .store
        dec dh
        ; one line up, the new line in colour 0
        push dx
        mov byte [bp + VL_FILL], 0
        xor cl, cl
        mov bh, [bp + VL_COLUMNS]
        xor ah, ah
.scroll:
        mov bl, ah
        inc bl
        cmp bl, [bp + VL_ROWS]
        jae .scrolled
        call vid_copy_row
        inc ah
        jmp .scroll
.scrolled:
        call vid_blank_row
        pop dx
.store:
        mov [BDA_CURSOR_POS], dl
        mov [BDA_CURSOR_POS + 1], dh
        jmp vid_return

; ---- AH=10h: palette and DAC functions the host does not serve ----
vid_dac:
        cmp al, 0x07
        je .read_palette
        cmp al, 0x08
        je .read_overscan
        cmp al, 0x09
        je .read_all
        cmp al, 0x10
        je .set_colour
        cmp al, 0x12
        je .set_block
        cmp al, 0x13
        je .colour_page
        cmp al, 0x15
        je .read_colour
        cmp al, 0x17
        je .read_block
        cmp al, 0x18
        je .set_mask
        cmp al, 0x19
        je .read_mask
        cmp al, 0x1A
        je .colour_page_state
        cmp al, 0x1B
        je .grey_sum
        jmp vid_return

        ; BL = palette register; BH = its value
.read_palette:
        mov al, bl
        and al, 0x1F
        call vid_attr_read
        mov [bp + VF_BX + 1], ah
        jmp vid_return
.read_overscan:
        mov al, 0x11
        call vid_attr_read
        mov [bp + VF_BX + 1], ah
        jmp vid_return
        ; ES:DX = 17 bytes: the 16 palette registers and the overscan colour
.read_all:
        mov di, dx
        xor al, al
.read_all_next:
        call vid_attr_read
        mov [es:di], ah
        inc di
        inc al
        cmp al, 0x10
        jb .read_all_next
        mov al, 0x11
        call vid_attr_read
        mov [es:di], ah
        jmp vid_return
        ; BX = colour, DH, CH, CL = red, green, blue
.set_colour:
        mov al, bl
        mov dx, VGA_DAC_WRITE
        out dx, al
        inc dx
        mov al, [bp + VF_DX + 1]
        out dx, al
        mov al, ch
        out dx, al
        mov al, cl
        out dx, al
        jmp vid_return
        ; BX = first colour, CX = count, ES:DX = red, green, blue triples
.set_block:
        mov si, dx
        mov ax, cx
        mov cx, 3
        mul cx
        mov cx, ax
        mov al, bl
        mov dx, VGA_DAC_WRITE
        out dx, al
        inc dx
        jcxz .set_block_done
.set_block_next:
        mov al, [es:si]
        out dx, al
        inc si
        loop .set_block_next
.set_block_done:
        jmp vid_return
        ; BL = 0: BH = paging mode (attribute 10h bit 7); BL = 1: BH = colour page (14h)
.colour_page:
        test bl, bl
        jnz .select_page
        mov al, 0x10
        call vid_attr_read
        and ah, 0x7F
        test bh, 1
        jz .paging
        or ah, 0x80
.paging:
        call vid_attr_write
        jmp vid_return
.select_page:
        mov al, 0x10
        call vid_attr_read
        test ah, 0x80
        mov ah, bh
        jnz .sixteen
        shl ah, 2                       ; four pages of 64: the page selects bits 7-6
.sixteen:
        and ah, 0x0F
        mov al, 0x14
        call vid_attr_write
        jmp vid_return
        ; BX = colour; DH, CH, CL = red, green, blue
.read_colour:
        mov al, bl
        mov dx, VGA_DAC_READ
        out dx, al
        mov dx, VGA_DAC_DATA
        in al, dx
        mov [bp + VF_DX + 1], al
        in al, dx
        mov [bp + VF_CX + 1], al
        in al, dx
        mov [bp + VF_CX], al
        jmp vid_return
        ; BX = first colour, CX = count, ES:DX = the triples
.read_block:
        mov di, dx
        mov al, bl
        mov dx, VGA_DAC_READ
        out dx, al
        mov dx, VGA_DAC_DATA
        mov ax, cx
        mov cx, 3
        mul cx
        mov cx, ax
        mov dx, VGA_DAC_DATA
        jcxz .nothing
.read_block_next:
        in al, dx
        stosb
        loop .read_block_next
        jmp vid_return
.set_mask:
        mov al, bl
        mov dx, VGA_DAC_MASK
        out dx, al
        jmp vid_return
.read_mask:
        mov dx, VGA_DAC_MASK
        in al, dx
        mov [bp + VF_BX], al
        jmp vid_return
        ; BL = paging mode, BH = colour page
.colour_page_state:
        mov al, 0x10
        call vid_attr_read
        shr ah, 7
        mov [bp + VF_BX], ah
        mov al, 0x14
        call vid_attr_read
        and ah, 0x0F
        test byte [bp + VF_BX], 1
        jnz .page_known
        shr ah, 2
.page_known:
        mov [bp + VF_BX + 1], ah
        jmp vid_return
        ; BX = first colour, CX = count: each becomes grey of its luminance
.grey_sum:
        jcxz .nothing
.grey_next:
        push cx
        mov al, bl
        mov dx, VGA_DAC_READ
        out dx, al
        mov dx, VGA_DAC_DATA
        in al, dx
        mov ah, 30
        mul ah
        mov si, ax
        in al, dx
        mov ah, 59
        mul ah
        add si, ax
        in al, dx
        mov ah, 11
        mul ah
        add ax, si
        mov cl, 100
        div cl                          ; AL = grey (0-63)
        mov ah, al
        mov al, bl
        mov dx, VGA_DAC_WRITE
        out dx, al
        inc dx
        mov al, ah
        out dx, al
        out dx, al
        out dx, al
        inc bx
        pop cx
        loop .grey_next
.nothing:
        jmp vid_return

; ---- AH=12h: alternate select, the calls the host does not serve ----
; Palette loading, video enable, grey summing, cursor emulation and screen switching are
; acknowledged (AL = 12h) and change nothing.
vid_alternate_select:
        cmp bl, 0x31
        jb vid_return
        cmp bl, 0x36
        ja vid_return
        mov byte [bp + VF_AX], 0x12
        jmp vid_return

; ---- AH=13h: write a string ----
; AL bit 0: move the cursor to the end; bit 1: the string alternates characters and
; attributes. BH = page, BL = attribute, CX = length, DH, DL = row and column, ES:BP = text.
; Control characters act as in the teletype; the other characters go through AH=09h.
vid_write_string:
        mov si, [bp + 8]                ; the caller's BP
        test cx, cx
        jnz .text
        jmp vid_return
.text:
        mov di, bx
        shr di, 8
        shl di, 1
        push word [BDA_CURSOR_POS + di]
        mov ah, 0x02
        int 0x10
.next:
        mov al, [es:si]
        inc si
        test byte [bp + VF_AX], 0x02
        jz .attribute_known
        mov bl, [es:si]
        inc si
.attribute_known:
        cmp al, 0x07
        je .control
        cmp al, 0x08
        je .control
        cmp al, 0x0A
        je .control
        cmp al, 0x0D
        je .control
        push cx
        mov ah, 0x09
        mov cx, 1
        int 0x10
        pop cx
        ; one column on, wrapping into the next row and scrolling at the bottom
        mov dx, [BDA_CURSOR_POS + di]
        inc dl
        cmp dl, [BDA_VIDEO_COLUMNS]
        jb .place
        xor dl, dl
        inc dh
        cmp dh, [BDA_VIDEO_ROWS]
        jbe .place
        mov dh, [BDA_VIDEO_ROWS]
        push ax
        push bx
        push cx
        push dx
        mov ax, 0x0601
        mov bh, 0x07
        xor cx, cx
        mov dl, [BDA_VIDEO_COLUMNS]
        dec dl
        int 0x10
        pop dx
        pop cx
        pop bx
        pop ax
.place:
        mov ah, 0x02
        int 0x10
        loop .next
        jmp .finished
.control:
        mov ah, 0x0E
        int 0x10
        loop .next
.finished:
        pop dx                          ; the cursor before the call
        test byte [bp + VF_AX], 0x01
        jnz vid_return
        mov bh, [bp + VF_BX + 1]
        mov ah, 0x02
        int 0x10
        jmp vid_return

; ---- AH=1Ah: display combination ----
; AL = 00h (read) is the host's; AL = 01h (write) is accepted and changes nothing.
vid_display_combination:
        cmp al, 0x01
        jne vid_return
        mov byte [bp + VF_AX], 0x1A
        jmp vid_return
