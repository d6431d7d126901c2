#pragma once

#include <string>

namespace quarnix::frontend::gui {

// Offers a PNG picture on the X11 clipboard (target image/png) through xclip, which keeps
// serving it after we return until another program takes the clipboard. xclip is started
// directly, never through a shell, with fixed arguments, in a session of its own and with no
// descriptor of ours but the pipe it reads. False with the error text when there is no
// display, xclip cannot be started or it refuses the picture.
bool OfferPngOnX11Clipboard(const std::string& png, std::string& error);

}  // namespace quarnix::frontend::gui
