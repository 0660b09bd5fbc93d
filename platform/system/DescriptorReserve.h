// A few descriptors held back for the moment the process has run out of them: released, they let
// the process write its log line about it (the debug log opens its file and its lock per line).
#pragma once

#include <vector>

namespace platform {

class DescriptorReserve {
 public:
  explicit DescriptorReserve(int count);
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Gives the held descriptors back to the system.
  void Release();
  // Takes up to the reserve's count again (fewer when the system has none to give).
  void Refill();
  int Held() const { return static_cast<int>(m_fds.size()); }

 private:
  const int m_count;
  std::vector<int> m_fds;
};

}  // namespace platform
