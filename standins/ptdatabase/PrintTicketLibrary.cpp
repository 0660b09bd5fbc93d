// The print-ticket library stand-in. The client reads nothing from its code: its printer
// definitions and their version are the data files packed beside it at build time.
extern "C" __attribute__((visibility("default"))) int QvPrintTicketLibraryVersion() { return 1; }
