#include <cstdlib>

// The library's toolkit runs offscreen in these tests unless the run names a platform (the runs
// under Xvfb): on the tester's display a box would wait for an answer. Tests that want no platform
// at all unset it themselves.
static const bool g_offscreen = [] {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  return true;
}();
