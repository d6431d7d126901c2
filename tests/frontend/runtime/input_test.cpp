/*
 * Checks by table how SDL key events become guest key codes: TranslateSdlKey gives an ASCII byte,
 * a scan code and a validity flag from a keysym, and TranslateSdlScancodeSet1 gives a scan code
 * from the key position alone. A sweep over every SDL scancode checks that the two agree wherever
 * both accept a key. ComputeMissingDownClicks is checked on a small table of click counts,
 * including the 255 edge.
 */
#include "frontend/runtime/input.h"

#include <gtest/gtest.h>

namespace quarnix::frontend::gui {
namespace {

// Builds a keysym from value-initialized storage, so the fields not set here are zero; with no
// modifier given, the key is tested as pressed alone.
SDL_Keysym Key(SDL_Scancode scancode, SDL_Keycode sym, uint16_t mod = KMOD_NONE) {
  SDL_Keysym k{};
  k.scancode = scancode;
  k.sym = sym;
  k.mod = mod;
  return k;
}

// Each row gives the keysym and the expected ASCII byte, scan code and validity together. An
// invalid key must also report ASCII 0 and scan 0, never leftover values.
TEST(TranslateSdlKeyTest, Table) {
  struct Case {
    const char* name;
    SDL_Keysym key;
    uint8_t ascii;
    uint8_t scan;
    bool valid;
  };
  // Rows show the rules together: letters follow the scancode position, and Shift and Caps Lock
  // each flip case, so both cancel out. Digits and punctuation follow the host keycode and ignore
  // Caps Lock. Keypad keys give a digit only with Num Lock and keep one scan code either way. Left
  // and right Ctrl share 0x1D and both Alts share 0x38. Right Alt, or left Alt with Escape or
  // Return, clears the ASCII byte, while left Alt with x or Shift 1 keeps it.
  const Case cases[] = {
      // Letters by position, whatever the host layout types there.
      {"a", Key(SDL_SCANCODE_A, SDLK_a), 'a', 0x1E, true},
      {"q typed on the A position", Key(SDL_SCANCODE_A, SDLK_q), 'a', 0x1E, true},
      {"z", Key(SDL_SCANCODE_Z, SDLK_z), 'z', 0x2C, true},
      {"m", Key(SDL_SCANCODE_M, SDLK_m), 'm', 0x32, true},
      {"shift a", Key(SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT), 'A', 0x1E, true},
      {"caps a", Key(SDL_SCANCODE_A, SDLK_a, KMOD_CAPS), 'A', 0x1E, true},
      {"shift caps a", Key(SDL_SCANCODE_A, SDLK_a, KMOD_RSHIFT | KMOD_CAPS), 'a', 0x1E, true},
      {"letter without a scan code", Key(SDL_SCANCODE_UNKNOWN, SDLK_w), 'w', 0x11, true},
      {"host letter on a non-letter position", Key(SDL_SCANCODE_SEMICOLON, SDLK_o), 0, 0, false},
      // Digits and punctuation by what the host types.
      {"1", Key(SDL_SCANCODE_1, SDLK_1), '1', 0x02, true},
      {"9", Key(SDL_SCANCODE_9, SDLK_9), '9', 0x0A, true},
      {"0", Key(SDL_SCANCODE_0, SDLK_0), '0', 0x0B, true},
      {"shift 2", Key(SDL_SCANCODE_2, SDLK_2, KMOD_SHIFT), '@', 0x03, true},
      {"shift 9", Key(SDL_SCANCODE_9, SDLK_9, KMOD_SHIFT), '(', 0x0A, true},
      {"shift 0", Key(SDL_SCANCODE_0, SDLK_0, KMOD_SHIFT), ')', 0x0B, true},
      {"caps leaves digits", Key(SDL_SCANCODE_3, SDLK_3, KMOD_CAPS), '3', 0x04, true},
      {"caps leaves punctuation", Key(SDL_SCANCODE_SLASH, SDLK_SLASH, KMOD_CAPS), '/', 0x35, true},
      {"shift slash", Key(SDL_SCANCODE_SLASH, SDLK_SLASH, KMOD_SHIFT), '?', 0x35, true},
      {"backslash", Key(SDL_SCANCODE_BACKSLASH, SDLK_BACKSLASH), '\\', 0x2B, true},
      {"shift grave", Key(SDL_SCANCODE_GRAVE, SDLK_BACKQUOTE, KMOD_SHIFT), '~', 0x29, true},
      {"shift quote", Key(SDL_SCANCODE_APOSTROPHE, SDLK_QUOTE, KMOD_SHIFT), '"', 0x28, true},
      {"equals", Key(SDL_SCANCODE_EQUALS, SDLK_EQUALS), '=', 0x0D, true},
      {"return", Key(SDL_SCANCODE_RETURN, SDLK_RETURN), 0x0D, 0x1C, true},
      {"backspace", Key(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE), 0x08, 0x0E, true},
      {"tab", Key(SDL_SCANCODE_TAB, SDLK_TAB), 0x09, 0x0F, true},
      {"escape", Key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE), 0x1B, 0x01, true},
      {"space", Key(SDL_SCANCODE_SPACE, SDLK_SPACE), ' ', 0x39, true},
      {"delete", Key(SDL_SCANCODE_DELETE, SDLK_DELETE), 0, 0x53, true},
      {"key code 0..7", Key(SDL_SCANCODE_UNKNOWN, 5), 0, 0, false},
      {"key code below 128 not in the table", Key(SDL_SCANCODE_UNKNOWN, '!'), 0, 0, false},
      // Keys from 128 on.
      {"F1", Key(SDL_SCANCODE_F1, SDLK_F1), 0, 0x3B, true},
      {"F10", Key(SDL_SCANCODE_F10, SDLK_F10), 0, 0x44, true},
      {"F11", Key(SDL_SCANCODE_F11, SDLK_F11), 0, 0x57, true},
      {"F12", Key(SDL_SCANCODE_F12, SDLK_F12), 0, 0x58, true},
      {"caps lock", Key(SDL_SCANCODE_CAPSLOCK, SDLK_CAPSLOCK), 0, 0x3A, true},
      {"insert", Key(SDL_SCANCODE_INSERT, SDLK_INSERT), 0, 0x52, true},
      {"home", Key(SDL_SCANCODE_HOME, SDLK_HOME), 0, 0x47, true},
      {"page up", Key(SDL_SCANCODE_PAGEUP, SDLK_PAGEUP), 0, 0x49, true},
      {"end", Key(SDL_SCANCODE_END, SDLK_END), 0, 0x4F, true},
      {"page down", Key(SDL_SCANCODE_PAGEDOWN, SDLK_PAGEDOWN), 0, 0x51, true},
      {"right", Key(SDL_SCANCODE_RIGHT, SDLK_RIGHT), 0, 0x4D, true},
      {"left", Key(SDL_SCANCODE_LEFT, SDLK_LEFT), 0, 0x4B, true},
      {"down", Key(SDL_SCANCODE_DOWN, SDLK_DOWN), 0, 0x50, true},
      {"up", Key(SDL_SCANCODE_UP, SDLK_UP), 0, 0x48, true},
      {"keypad enter", Key(SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER), 0x0D, 0x1C, true},
      {"keypad 0 num lock off", Key(SDL_SCANCODE_KP_0, SDLK_KP_0), 0, 0x52, true},
      {"keypad 0 num lock on", Key(SDL_SCANCODE_KP_0, SDLK_KP_0, KMOD_NUM), '0', 0x52, true},
      {"keypad period num lock on", Key(SDL_SCANCODE_KP_PERIOD, SDLK_KP_PERIOD, KMOD_NUM), '.',
       0x53, true},
      // The keypad by position; the guest's Num Lock makes 7 a digit or Home.
      {"keypad 5", Key(SDL_SCANCODE_KP_5, SDLK_KP_5, KMOD_NUM), '5', 0x4C, true},
      {"keypad 7 num lock on", Key(SDL_SCANCODE_KP_7, SDLK_KP_7, KMOD_NUM), '7', 0x47, true},
      {"keypad 7 num lock off", Key(SDL_SCANCODE_KP_7, SDLK_KP_7), 0, 0x47, true},
      {"keypad 1 the host calls End", Key(SDL_SCANCODE_KP_1, SDLK_END), 0, 0x4F, true},
      {"keypad 2", Key(SDL_SCANCODE_KP_2, SDLK_KP_2, KMOD_NUM), '2', 0x50, true},
      {"keypad 3", Key(SDL_SCANCODE_KP_3, SDLK_KP_3, KMOD_NUM), '3', 0x51, true},
      {"keypad 4", Key(SDL_SCANCODE_KP_4, SDLK_KP_4, KMOD_NUM), '4', 0x4B, true},
      {"keypad 6", Key(SDL_SCANCODE_KP_6, SDLK_KP_6, KMOD_NUM), '6', 0x4D, true},
      {"keypad 8", Key(SDL_SCANCODE_KP_8, SDLK_KP_8, KMOD_NUM), '8', 0x48, true},
      {"keypad 9", Key(SDL_SCANCODE_KP_9, SDLK_KP_9, KMOD_NUM), '9', 0x49, true},
      {"keypad period num lock off", Key(SDL_SCANCODE_KP_PERIOD, SDLK_KP_PERIOD), 0, 0x53, true},
      {"keypad plus", Key(SDL_SCANCODE_KP_PLUS, SDLK_KP_PLUS), '+', 0x4E, true},
      {"keypad minus", Key(SDL_SCANCODE_KP_MINUS, SDLK_KP_MINUS), '-', 0x4A, true},
      {"keypad multiply", Key(SDL_SCANCODE_KP_MULTIPLY, SDLK_KP_MULTIPLY), '*', 0x37, true},
      {"keypad divide", Key(SDL_SCANCODE_KP_DIVIDE, SDLK_KP_DIVIDE), '/', 0x35, true},
      {"num lock", Key(SDL_SCANCODE_NUMLOCKCLEAR, SDLK_NUMLOCKCLEAR), 0, 0x45, true},
      {"print screen", Key(SDL_SCANCODE_PRINTSCREEN, SDLK_PRINTSCREEN), 0, 0, false},
      {"left ctrl", Key(SDL_SCANCODE_LCTRL, SDLK_LCTRL), 0, 0x1D, true},
      {"right ctrl", Key(SDL_SCANCODE_RCTRL, SDLK_RCTRL), 0, 0x1D, true},
      {"left shift", Key(SDL_SCANCODE_LSHIFT, SDLK_LSHIFT), 0, 0x2A, true},
      {"right shift", Key(SDL_SCANCODE_RSHIFT, SDLK_RSHIFT), 0, 0x36, true},
      // The Alt rule.
      {"left alt x", Key(SDL_SCANCODE_X, SDLK_x, KMOD_LALT), 'x', 0x2D, true},
      {"right alt x", Key(SDL_SCANCODE_X, SDLK_x, KMOD_RALT), 0, 0x2D, true},
      {"both alts x", Key(SDL_SCANCODE_X, SDLK_x, KMOD_LALT | KMOD_RALT), 0, 0x2D, true},
      {"left alt escape", Key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, KMOD_LALT), 0, 0x01, true},
      {"left alt return", Key(SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_LALT), 0, 0x1C, true},
      {"left alt shift 1", Key(SDL_SCANCODE_1, SDLK_1, KMOD_LALT | KMOD_LSHIFT), '!', 0x02, true},
      {"left alt alone", Key(SDL_SCANCODE_LALT, SDLK_LALT, KMOD_LALT), 0, 0x38, true},
      {"right alt alone", Key(SDL_SCANCODE_RALT, SDLK_RALT, KMOD_RALT), 0, 0x38, true},
  };
  // SCOPED_TRACE puts the row name into any failure, so a broken row can be found in the long
  // table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyTranslation t = TranslateSdlKey(c.key);
    EXPECT_EQ(t.valid, c.valid);
    EXPECT_EQ(t.ascii, c.ascii);
    EXPECT_EQ(t.scan, c.scan);
  }
}

// Position-only translation: rows with scan 0 expect an invalid result. Keypad 1 is invalid here,
// while the key translation above still gives it 0x4F through the host keycode End.
TEST(TranslateSdlScancodeSet1Test, Table) {
  struct Case {
    SDL_Scancode code;
    uint8_t scan;  // 0: invalid
  };
  const Case cases[] = {
      {SDL_SCANCODE_A, 0x1E},           {SDL_SCANCODE_Z, 0x2C},
      {SDL_SCANCODE_1, 0x02},           {SDL_SCANCODE_9, 0x0A},
      {SDL_SCANCODE_0, 0x0B},           {SDL_SCANCODE_RETURN, 0x1C},
      {SDL_SCANCODE_KP_ENTER, 0x1C},    {SDL_SCANCODE_ESCAPE, 0x01},
      {SDL_SCANCODE_F1, 0x3B},          {SDL_SCANCODE_F10, 0x44},
      {SDL_SCANCODE_F11, 0x57},         {SDL_SCANCODE_F12, 0x58},
      {SDL_SCANCODE_SCROLLLOCK, 0x46},  {SDL_SCANCODE_NUMLOCKCLEAR, 0x45},
      {SDL_SCANCODE_KP_MULTIPLY, 0x37}, {SDL_SCANCODE_KP_MINUS, 0x4A},
      {SDL_SCANCODE_KP_PLUS, 0x4E},     {SDL_SCANCODE_KP_5, 0x4C},
      {SDL_SCANCODE_DELETE, 0x53},      {SDL_SCANCODE_RALT, 0x38},
      {SDL_SCANCODE_RSHIFT, 0x36},      {SDL_SCANCODE_GRAVE, 0x29},
      {SDL_SCANCODE_KP_1, 0},           {SDL_SCANCODE_PRINTSCREEN, 0},
      {SDL_SCANCODE_UNKNOWN, 0},
  };
  // The scancode name from SDL labels each failing row, because these rows have no name field.
  for (const Case& c : cases) {
    SCOPED_TRACE(SDL_GetScancodeName(c.code));
    const KeyTranslation t = TranslateSdlScancodeSet1(c.code);
    EXPECT_EQ(t.valid, c.scan != 0);
    EXPECT_EQ(t.scan, c.scan);
    // Position alone never carries a character, so every row expects ASCII 0, valid or not.
    EXPECT_EQ(t.ascii, 0);
  }
}

// Both translations agree on the scan code of every key that both know.
TEST(TranslateSdlScancodeSet1Test, AgreesWithTheKeyTranslation) {
  // Walks every scancode SDL defines, not just those in the tables, so a key added to one
  // translation but mapped differently in the other fails here.
  for (int code = 0; code < SDL_NUM_SCANCODES; ++code) {
    const auto scancode = static_cast<SDL_Scancode>(code);
    const SDL_Keycode sym = SDL_SCANCODE_TO_KEYCODE(scancode);
    // The keysym takes the keycode SDL derives from the position and no modifiers, the plainest
    // press of each key; the last field is zero.
    const KeyTranslation by_key = TranslateSdlKey(SDL_Keysym{scancode, sym, KMOD_NONE, 0});
    const KeyTranslation by_position = TranslateSdlScancodeSet1(scancode);
    // Keys that either side rejects are skipped, so a key known to only one translation does not
    // fail this check.
    if (by_key.valid && by_position.valid) {
      EXPECT_EQ(by_key.scan, by_position.scan) << SDL_GetScancodeName(scancode);
    }
  }
}

// The expected counts fit clicks minus previous minus one, never below zero. For example, previous
// 0 and clicks 3 give 2, and previous 1 and clicks 3 give 1. A count equal to or below the
// previous one gives 0.
TEST(ComputeMissingDownClicksTest, Table) {
  struct Case {
    uint8_t previous, clicks, missing;
  };
  // The last three rows probe the top of uint8_t: 255 after 255 or 254 gives nothing, and 255
  // after 0 gives 254, so the result stays within a byte.
  const Case cases[] = {{0, 1, 0}, {1, 2, 0},     {0, 3, 2},     {1, 3, 1},    {3, 1, 0},
                        {0, 0, 0}, {255, 255, 0}, {254, 255, 0}, {0, 255, 254}};
  for (const Case& c : cases) {
    // The bytes are widened to int because a uint8_t would be streamed as a character, not a
    // number, in the trace.
    SCOPED_TRACE(testing::Message() << int{c.previous} << "," << int{c.clicks});
    EXPECT_EQ(ComputeMissingDownClicks(c.previous, c.clicks), c.missing);
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui
