// The program quarnix_frontend: the headless probe of libquarnix_frontend_common.
#include "probe/main.h"

int main(int argc, char** argv) { return quarnix::frontend::RunCliFrontendMain(argc, argv); }
