#pragma once
// Overwrites secrets with zeros in a way the compiler may not drop as a dead store, so no copy of a
// key outlives its use in freed or reused memory.
#include <cstddef>
#include <cstring>

namespace norv {

inline void secureWipe(void* data, std::size_t size) {
  if (size == 0) return;
  std::memset(data, 0, size);
  // The empty statement claims to read the memory: the zeros must be stored before it.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

template <class Container>
void secureWipe(Container& c) {
  secureWipe(c.data(), c.size() * sizeof(*c.data()));
}

// Wipes a container when the scope ends, on every path out.
template <class Container>
class WipeOnExit {
 public:
  explicit WipeOnExit(Container& c) : c_(c) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { secureWipe(c_); }

 private:
  Container& c_;
};

}  // namespace norv
