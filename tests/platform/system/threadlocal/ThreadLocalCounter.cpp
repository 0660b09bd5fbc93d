// Counts the calls made on each thread.
namespace {
thread_local long t_calls = 0;
}

extern "C" __attribute__((visibility("default"))) long CountCall() { return ++t_calls; }
