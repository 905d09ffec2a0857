// A library without the app's entry.
extern "C" __attribute__((visibility("default"))) int not_the_entry() { return 0; }
