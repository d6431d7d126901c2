; Scan code set 1 to buffer entries: one row per key, four words (plain, Shift, Ctrl, Alt),
; each entry the scan code in the high byte and the character in the low byte. KB_NO_KEY:
; the combination types nothing. Rows are checked against their key number when assembled.

; A row's entries are expanded before the row's own macro runs, so KEY already names the
; row being written: it is set to the next key at the end of each row.
%define A(c)    (((KEY) << 8) | (c))    ; a character with the key's own scan code
%define X(scan) ((scan) << 8)           ; no character, only a scan code
%define NONE    KB_NO_KEY
%assign KEY 0

; (A row out of order fails the build: the check below, or a negative TIMES count.)
%macro ROW 5
 %if %1 != KEY
  %error keyboard table row out of order
 %endif
        times KEY * 8 - ($ - kb_table) db 0
        times ($ - kb_table) - KEY * 8 db 0
        dw %2, %3, %4, %5
 %assign KEY KEY + 1
%endmacro

; A letter: lower case, upper case, Ctrl = its position in the alphabet, Alt = scan code.
%macro LETTER 2
        ROW %1, A(%2), A(%2 - 20h), A(%2 - 60h), X(%1)
%endmacro

; A function key: F1-F10 report 3Bh-44h, with Shift 54h-5Dh, Ctrl 5Eh-67h, Alt 68h-71h.
%macro FKEY 1
        ROW %1, X(%1), X(%1 + 19h), X(%1 + 23h), X(%1 + 2Dh)
%endmacro

kb_table:
        ROW 00h, NONE, NONE, NONE, NONE
        ROW 01h, A(1Bh), A(1Bh), A(1Bh), X(01h)                 ; Esc
        ROW 02h, A('1'), A('!'), NONE, X(78h)
        ROW 03h, A('2'), A('@'), X(03h), X(79h)                 ; Ctrl+2: NUL
        ROW 04h, A('3'), A('#'), NONE, X(7Ah)
        ROW 05h, A('4'), A('$'), NONE, X(7Bh)
        ROW 06h, A('5'), A('%'), NONE, X(7Ch)
        ROW 07h, A('6'), A('^'), A(1Eh), X(7Dh)
        ROW 08h, A('7'), A('&'), NONE, X(7Eh)
        ROW 09h, A('8'), A('*'), NONE, X(7Fh)
        ROW 0Ah, A('9'), A('('), NONE, X(80h)
        ROW 0Bh, A('0'), A(')'), NONE, X(81h)
        ROW 0Ch, A('-'), A('_'), A(1Fh), X(82h)
        ROW 0Dh, A('='), A('+'), NONE, X(83h)
        ROW 0Eh, A(08h), A(08h), A(7Fh), X(0Eh)                 ; Backspace
        ROW 0Fh, A(09h), X(0Fh), X(94h), X(0A5h)                ; Tab
        LETTER 10h, 'q'
        LETTER 11h, 'w'
        LETTER 12h, 'e'
        LETTER 13h, 'r'
        LETTER 14h, 't'
        LETTER 15h, 'y'
        LETTER 16h, 'u'
        LETTER 17h, 'i'
        LETTER 18h, 'o'
        LETTER 19h, 'p'
        ROW 1Ah, A('['), A('{'), A(1Bh), X(1Ah)
        ROW 1Bh, A(']'), A('}'), A(1Dh), X(1Bh)
        ROW 1Ch, A(0Dh), A(0Dh), A(0Ah), X(1Ch)                 ; Enter
        ROW 1Dh, NONE, NONE, NONE, NONE                         ; Ctrl
        LETTER 1Eh, 'a'
        LETTER 1Fh, 's'
        LETTER 20h, 'd'
        LETTER 21h, 'f'
        LETTER 22h, 'g'
        LETTER 23h, 'h'
        LETTER 24h, 'j'
        LETTER 25h, 'k'
        LETTER 26h, 'l'
        ROW 27h, A(';'), A(':'), NONE, X(27h)
        ROW 28h, A("'"), A('"'), NONE, X(28h)
        ROW 29h, A('`'), A('~'), NONE, X(29h)
        ROW 2Ah, NONE, NONE, NONE, NONE                         ; left Shift
        ROW 2Bh, A('\'), A('|'), A(1Ch), X(2Bh)
        LETTER 2Ch, 'z'
        LETTER 2Dh, 'x'
        LETTER 2Eh, 'c'
        LETTER 2Fh, 'v'
        LETTER 30h, 'b'
        LETTER 31h, 'n'
        LETTER 32h, 'm'
        ROW 33h, A(','), A('<'), NONE, X(33h)
        ROW 34h, A('.'), A('>'), NONE, X(34h)
        ROW 35h, A('/'), A('?'), NONE, X(35h)
        ROW 36h, NONE, NONE, NONE, NONE                         ; right Shift
        ROW 37h, A('*'), A('*'), X(96h), X(37h)                 ; keypad *
        ROW 38h, NONE, NONE, NONE, NONE                         ; Alt
        ROW 39h, A(' '), A(' '), A(' '), A(' ')
        ROW 3Ah, NONE, NONE, NONE, NONE                         ; Caps Lock
        FKEY 3Bh
        FKEY 3Ch
        FKEY 3Dh
        FKEY 3Eh
        FKEY 3Fh
        FKEY 40h
        FKEY 41h
        FKEY 42h
        FKEY 43h
        FKEY 44h
        ROW 45h, NONE, NONE, NONE, NONE                         ; Num Lock
        ROW 46h, NONE, NONE, NONE, NONE                         ; Scroll Lock
        ; keypad: cursor keys in the plain column, digits in the Shift column
        ROW 47h, X(47h), A('7'), X(77h), NONE
        ROW 48h, X(48h), A('8'), X(8Dh), NONE
        ROW 49h, X(49h), A('9'), X(84h), NONE
        ROW 4Ah, A('-'), A('-'), X(8Eh), X(4Ah)
        ROW 4Bh, X(4Bh), A('4'), X(73h), NONE
        ROW 4Ch, X(4Ch), A('5'), X(8Fh), NONE
        ROW 4Dh, X(4Dh), A('6'), X(74h), NONE
        ROW 4Eh, A('+'), A('+'), X(90h), X(4Eh)
        ROW 4Fh, X(4Fh), A('1'), X(75h), NONE
        ROW 50h, X(50h), A('2'), X(91h), NONE
        ROW 51h, X(51h), A('3'), X(76h), NONE
        ROW 52h, X(52h), A('0'), X(92h), NONE
        ROW 53h, X(53h), A('.'), X(93h), NONE
        ROW 54h, NONE, NONE, NONE, NONE                         ; SysReq
        ROW 55h, NONE, NONE, NONE, NONE
        ROW 56h, A('\'), A('|'), NONE, NONE                     ; the 102nd key
        ROW 57h, X(85h), X(87h), X(89h), X(8Bh)                 ; F11
        ROW 58h, X(86h), X(88h), X(8Ah), X(8Ch)                 ; F12
KB_TABLE_KEYS equ ($ - kb_table) / 8
