// Linked into every benchmark program: figures from a build without optimisation, or with the
// sanitizers, say nothing about the program as it is shipped, so such a build says so first.
#include <cstdio>

namespace {

const bool g_checked = [] {
#if !defined(__OPTIMIZE__)
  std::fprintf(stderr,
               "WARNING: this benchmark was built without optimisation; its figures do not count "
               "(configure with -DCMAKE_BUILD_TYPE=RelWithDebInfo or Release)\n");
#endif
#if defined(__SANITIZE_ADDRESS__)
  std::fprintf(stderr, "WARNING: this benchmark was built with the sanitizers; its figures do not count\n");
#endif
  return true;
}();

}  // namespace
