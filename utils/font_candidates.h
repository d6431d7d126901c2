#pragma once

namespace quarnix::utils {

// Proportional UI font for menus, the status bar and dialogs: the bundled font first, then the
// DejaVu files (Debian's fonts-dejavu-core puts them in truetype/dejavu, Arch in TTF), then other
// platforms' locations. Callers try them in this order, and some take only a prefix of it, so
// the order never changes.
inline constexpr const char* kUiFontCandidates[] = {
    "./data/ttf/IBMPlexSans-SemiBold.ttf",
    "data/ttf/IBMPlexSans-SemiBold.ttf",
    ".\\data\\ttf\\IBMPlexSans-SemiBold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSansMono.ttf",
    "/System/Library/Fonts/Courier New.ttf",
    "/Library/Fonts/Courier New.ttf",
    "C:\\Windows\\Fonts\\cour.ttf",
    "C:\\Windows\\Fonts\\COURIER.TTF",
    "C:\\Windows\\Fonts\\arial.ttf",
};

}  // namespace quarnix::utils
