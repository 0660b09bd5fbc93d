// CPointerList: an owning list of objects, searched by address.
#pragma once

#include <algorithm>
#include <list>
#include <memory>

namespace Quorvane::System::Types {

template <typename T>
class CPointerList {
 public:
  // Takes ownership; a null object is ignored.
  void Append(std::unique_ptr<T> object) {
    if (object) m_items.push_back(std::move(object));
  }
  // Unlinks the first node holding `object`; deletes it when asked, else hands it back.
  std::unique_ptr<T> Remove(const T* object, bool deleteObject) {
    const auto found = std::find_if(m_items.begin(), m_items.end(), [&](const auto& p) { return p.get() == object; });
    if (found == m_items.end()) return nullptr;
    std::unique_ptr<T> taken = std::move(*found);
    m_items.erase(found);
    if (deleteObject) taken.reset();
    return taken;
  }
  bool Contains(const void* object) const {
    return object != nullptr &&
           std::any_of(m_items.begin(), m_items.end(), [&](const auto& p) { return p.get() == object; });
  }
  void Clear() { m_items.clear(); }

 private:
  std::list<std::unique_ptr<T>> m_items;
};

}  // namespace Quorvane::System::Types
