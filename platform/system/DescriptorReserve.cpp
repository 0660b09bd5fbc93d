/*
 * Holds read-only, close-on-exec /dev/null descriptors: the constructor and Refill open them until
 * the count is reached or open fails, and Release closes them all.
 */
#include "platform/system/DescriptorReserve.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

DescriptorReserve::DescriptorReserve(int count) : m_count(count) { Refill(); }

DescriptorReserve::~DescriptorReserve() { Release(); }

void DescriptorReserve::Release() {
  for (int fd : m_fds) ::close(fd);
  m_fds.clear();
}

void DescriptorReserve::Refill() {
  while (Held() < m_count) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    m_fds.push_back(fd);
  }
}

}  // namespace platform
