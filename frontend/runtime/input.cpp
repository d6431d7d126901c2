#include "frontend/runtime/input.h"

namespace quarnix::frontend::gui {

namespace {

// Set-1 make codes of the letters A..Z, which are also SDL scan codes 4..29 in order.
constexpr uint8_t kLetterScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                     0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                     0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
// Digits 1..9 give make codes 02h..0Ah, 0 gives 0Bh.
constexpr char kShiftedDigits[] = ")!@#$%^&*(";  // shifted 0, 1, ..., 9 on a US keyboard
constexpr uint8_t kDigitZeroScan = 0x0B;

struct CharKey {
  SDL_Keycode key;
  uint8_t plain;
  uint8_t shifted;
  uint8_t scan;
};
// Keys below 128 that are neither letters nor digits: they follow what the host layout types.
constexpr CharKey kCharKeys[] = {
    {SDLK_BACKSPACE, 0x08, 0x08, 0x0E},  {SDLK_TAB, 0x09, 0x09, 0x0F},
    {SDLK_RETURN, 0x0D, 0x0D, 0x1C},     {SDLK_ESCAPE, 0x1B, 0x1B, 0x01},
    {SDLK_SPACE, ' ', ' ', 0x39},        {SDLK_QUOTE, '\'', '"', 0x28},
    {SDLK_COMMA, ',', '<', 0x33},        {SDLK_MINUS, '-', '_', 0x0C},
    {SDLK_PERIOD, '.', '>', 0x34},       {SDLK_SLASH, '/', '?', 0x35},
    {SDLK_SEMICOLON, ';', ':', 0x27},    {SDLK_EQUALS, '=', '+', 0x0D},
    {SDLK_LEFTBRACKET, '[', '{', 0x1A},  {SDLK_BACKSLASH, '\\', '|', 0x2B},
    {SDLK_RIGHTBRACKET, ']', '}', 0x1B}, {SDLK_BACKQUOTE, '`', '~', 0x29},
    {SDLK_DELETE, 0, 0, 0x53},
};

struct ScanKey {
  SDL_Keycode key;
  uint8_t scan;
};
// Keys from 128 on; the grey keys give the codes of their keypad or left-hand twins.
constexpr ScanKey kScanKeys[] = {
    {SDLK_CAPSLOCK, 0x3A}, {SDLK_F1, 0x3B},       {SDLK_F2, 0x3C},    {SDLK_F3, 0x3D},
    {SDLK_F4, 0x3E},       {SDLK_F5, 0x3F},       {SDLK_F6, 0x40},    {SDLK_F7, 0x41},
    {SDLK_F8, 0x42},       {SDLK_F9, 0x43},       {SDLK_F10, 0x44},   {SDLK_F11, 0x57},
    {SDLK_F12, 0x58},      {SDLK_INSERT, 0x52},   {SDLK_HOME, 0x47},  {SDLK_PAGEUP, 0x49},
    {SDLK_END, 0x4F},      {SDLK_PAGEDOWN, 0x51}, {SDLK_RIGHT, 0x4D}, {SDLK_LEFT, 0x4B},
    {SDLK_DOWN, 0x50},     {SDLK_UP, 0x48},       {SDLK_LCTRL, 0x1D}, {SDLK_RCTRL, 0x1D},
    {SDLK_LSHIFT, 0x2A},   {SDLK_RSHIFT, 0x36},   {SDLK_LALT, 0x38},  {SDLK_RALT, 0x38},
};

constexpr uint8_t kKeypadEnterScan = 0x1C;
constexpr uint8_t kKeypadZeroScan = 0x52;
constexpr uint8_t kKeypadPeriodScan = 0x53;

struct KeypadKey {
  SDL_Scancode code;
  uint8_t scan;
  uint8_t ascii;  // typed with the host's Num Lock on (digits, '.') or always (the rest)
  bool num_lock_digit;
};
// The numeric keypad by position, with the codes of a PC keyboard: the guest's own Num Lock
// (Num Lock is passed on as 45h) decides whether 7 types a digit or moves Home, as on the
// machine. Keypad / gives the slash key's code, as keypad Enter gives Return's.
constexpr KeypadKey kKeypadKeys[] = {
    {SDL_SCANCODE_KP_7, 0x47, '7', true},
    {SDL_SCANCODE_KP_8, 0x48, '8', true},
    {SDL_SCANCODE_KP_9, 0x49, '9', true},
    {SDL_SCANCODE_KP_MINUS, 0x4A, '-', false},
    {SDL_SCANCODE_KP_4, 0x4B, '4', true},
    {SDL_SCANCODE_KP_5, 0x4C, '5', true},
    {SDL_SCANCODE_KP_6, 0x4D, '6', true},
    {SDL_SCANCODE_KP_PLUS, 0x4E, '+', false},
    {SDL_SCANCODE_KP_1, 0x4F, '1', true},
    {SDL_SCANCODE_KP_2, 0x50, '2', true},
    {SDL_SCANCODE_KP_3, 0x51, '3', true},
    {SDL_SCANCODE_KP_0, kKeypadZeroScan, '0', true},
    {SDL_SCANCODE_KP_PERIOD, kKeypadPeriodScan, '.', true},
    {SDL_SCANCODE_KP_MULTIPLY, 0x37, '*', false},
    {SDL_SCANCODE_KP_DIVIDE, 0x35, '/', false},
    {SDL_SCANCODE_KP_ENTER, kKeypadEnterScan, 0x0D, false},
    {SDL_SCANCODE_NUMLOCKCLEAR, 0x45, 0, false},
};

KeyTranslation Valid(uint8_t ascii, uint8_t scan) { return {ascii, scan, true}; }

KeyTranslation Letter(int index, uint16_t mod) {
  const bool shift = (mod & KMOD_SHIFT) != 0;
  const bool caps = (mod & KMOD_CAPS) != 0;
  const char base = shift != caps ? 'A' : 'a';
  return Valid(static_cast<uint8_t>(base + index), kLetterScan[index]);
}

KeyTranslation TranslateByKeycode(SDL_Keycode key, uint16_t mod) {
  const bool shift = (mod & KMOD_SHIFT) != 0;
  const bool num = (mod & KMOD_NUM) != 0;
  if (key >= '0' && key <= '9') {
    const int digit = key - '0';
    const uint8_t scan = digit == 0 ? kDigitZeroScan : static_cast<uint8_t>(key - 47);
    return Valid(shift ? kShiftedDigits[digit] : static_cast<uint8_t>(key), scan);
  }
  for (const CharKey& k : kCharKeys) {
    if (k.key == key) return Valid(shift ? k.shifted : k.plain, k.scan);
  }
  for (const ScanKey& k : kScanKeys) {
    if (k.key == key) return Valid(0, k.scan);
  }
  if (key == SDLK_KP_ENTER) return Valid(0x0D, kKeypadEnterScan);
  if (key == SDLK_KP_0) return Valid(num ? '0' : 0, kKeypadZeroScan);
  if (key == SDLK_KP_PERIOD) return Valid(num ? '.' : 0, kKeypadPeriodScan);
  return {};
}

}  // namespace

KeyTranslation TranslateSdlKey(const SDL_Keysym& key) {
  const uint16_t mod = key.mod;
  KeyTranslation t;
  const KeypadKey* keypad = nullptr;
  for (const KeypadKey& k : kKeypadKeys) {
    if (k.code == key.scancode) keypad = &k;
  }
  if (keypad != nullptr) {
    const bool typed = !keypad->num_lock_digit || (mod & KMOD_NUM) != 0;
    t = Valid(typed ? keypad->ascii : 0, keypad->scan);
  } else if (key.scancode >= SDL_SCANCODE_A && key.scancode <= SDL_SCANCODE_Z) {
    t = Letter(key.scancode - SDL_SCANCODE_A, mod);
  } else if (key.scancode == SDL_SCANCODE_UNKNOWN && key.sym >= SDLK_a && key.sym <= SDLK_z) {
    t = Letter(key.sym - SDLK_a, mod);
  } else {
    // Digits and punctuation as the host layout types them; a host letter away from the
    // letter positions is in no table and stays invalid.
    t = TranslateByKeycode(key.sym, mod);
  }
  if (!t.valid || key.sym == SDLK_LALT || key.sym == SDLK_RALT) return t;

  // Left Alt keeps printable characters (Alt+letter combinations), right Alt (AltGr) drops
  // them, and control characters are dropped under either.
  const bool left_alt = (mod & KMOD_LALT) != 0;
  const bool right_alt = (mod & KMOD_RALT) != 0;
  if (left_alt || right_alt) {
    const bool printable = t.ascii >= 0x20 && t.ascii <= 0x7E;
    if (!(left_alt && !right_alt && printable)) t.ascii = 0;
  }
  return t;
}

KeyTranslation TranslateSdlScancodeSet1(SDL_Scancode scancode) {
  struct Entry {
    SDL_Scancode code;
    uint8_t scan;
  };
  static constexpr Entry kTable[] = {
      {SDL_SCANCODE_RETURN, 0x1C},      {SDL_SCANCODE_KP_ENTER, 0x1C},
      {SDL_SCANCODE_ESCAPE, 0x01},      {SDL_SCANCODE_BACKSPACE, 0x0E},
      {SDL_SCANCODE_TAB, 0x0F},         {SDL_SCANCODE_SPACE, 0x39},
      {SDL_SCANCODE_MINUS, 0x0C},       {SDL_SCANCODE_EQUALS, 0x0D},
      {SDL_SCANCODE_LEFTBRACKET, 0x1A}, {SDL_SCANCODE_RIGHTBRACKET, 0x1B},
      {SDL_SCANCODE_BACKSLASH, 0x2B},   {SDL_SCANCODE_SEMICOLON, 0x27},
      {SDL_SCANCODE_APOSTROPHE, 0x28},  {SDL_SCANCODE_GRAVE, 0x29},
      {SDL_SCANCODE_COMMA, 0x33},       {SDL_SCANCODE_PERIOD, 0x34},
      {SDL_SCANCODE_SLASH, 0x35},       {SDL_SCANCODE_CAPSLOCK, 0x3A},
      {SDL_SCANCODE_F11, 0x57},         {SDL_SCANCODE_F12, 0x58},
      {SDL_SCANCODE_SCROLLLOCK, 0x46},  {SDL_SCANCODE_INSERT, 0x52},
      {SDL_SCANCODE_HOME, 0x47},        {SDL_SCANCODE_PAGEUP, 0x49},
      {SDL_SCANCODE_DELETE, 0x53},      {SDL_SCANCODE_END, 0x4F},
      {SDL_SCANCODE_PAGEDOWN, 0x51},    {SDL_SCANCODE_RIGHT, 0x4D},
      {SDL_SCANCODE_LEFT, 0x4B},        {SDL_SCANCODE_DOWN, 0x50},
      {SDL_SCANCODE_UP, 0x48},          {SDL_SCANCODE_NUMLOCKCLEAR, 0x45},
      {SDL_SCANCODE_KP_MULTIPLY, 0x37}, {SDL_SCANCODE_KP_MINUS, 0x4A},
      {SDL_SCANCODE_KP_PLUS, 0x4E},     {SDL_SCANCODE_KP_5, 0x4C},
      {SDL_SCANCODE_LCTRL, 0x1D},       {SDL_SCANCODE_RCTRL, 0x1D},
      {SDL_SCANCODE_LSHIFT, 0x2A},      {SDL_SCANCODE_RSHIFT, 0x36},
      {SDL_SCANCODE_LALT, 0x38},        {SDL_SCANCODE_RALT, 0x38},
  };
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) {
    return Valid(0, kLetterScan[scancode - SDL_SCANCODE_A]);
  }
  // SDL orders the digit row 1..9, 0, which is also the order of make codes 02h..0Bh.
  if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_0) {
    return Valid(0, static_cast<uint8_t>(0x02 + (scancode - SDL_SCANCODE_1)));
  }
  // F1..F10 are consecutive in both.
  if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F10) {
    return Valid(0, static_cast<uint8_t>(0x3B + (scancode - SDL_SCANCODE_F1)));
  }
  for (const Entry& e : kTable) {
    if (e.code == scancode) return Valid(0, e.scan);
  }
  return {};
}

uint8_t ComputeMissingDownClicks(uint8_t previous, uint8_t clicks) {
  const int c = clicks == 0 ? 1 : clicks;
  return previous + 1 < c ? static_cast<uint8_t>(c - previous - 1) : 0;
}

}  // namespace quarnix::frontend::gui
