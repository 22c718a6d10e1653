// An app library without the host's entry: the host must refuse it.
extern "C" __attribute__((visibility("default"))) int varnholt_something_else() { return 0; }
