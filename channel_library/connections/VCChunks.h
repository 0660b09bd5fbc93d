// Received blocks reach a connection's engine in chunks of a bounded size, whatever the host's
// block size: the engine's buffers are sized for the network's receives.
#pragma once

#include <algorithm>
#include <cstddef>

#include "platform/text/WinTypes.h"

// Calls `write(offset, length)` for consecutive chunks of at most `chunkSize` bytes covering
// `size` bytes, the last one holding the rest; stops early when `write` returns false.
template <typename F>
void ForEachChunk(std::size_t size, UINT chunkSize, F write) {
  for (std::size_t done = 0; done < size;) {
    const UINT length = static_cast<UINT>(std::min<std::size_t>(chunkSize, size - done));
    if (!write(done, length)) return;
    done += length;
  }
}
