// The program quarnix_gui: the windowed front end of libquarnix_frontend_common. Its exit
// status is the front end's (a status above 255, such as 666, reaches the shell modulo 256).
#include "frontend/runtime/frontend_gui_entrypoints.h"

int main(int argc, char** argv) { return quarnix::frontend::RunGuiFrontendMain(argc, argv); }
