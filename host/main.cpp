// varnholt_desktop: the program the user starts.
#include "host/run_host.h"

int main(int argc, char** argv) { return varnholt::host::runHost(argc, argv); }
