// A status word that two threads share without a lock: one writes, the other
// polls. It reads and assigns like the plain int or double it holds, so the
// driver can test `tavix_status.suspended` directly, while every access is a
// relaxed atomic load or store: a reader may see an old value for a moment
// but never a torn one, and ThreadSanitizer sees no data race.
#ifndef RUNTIME_SHARED_WORD_H_
#define RUNTIME_SHARED_WORD_H_

#include <atomic>

template <typename T>
class SHARED_WORD {
 public:
  constexpr SHARED_WORD(T v = T()) : value_(v) {}
  SHARED_WORD(const SHARED_WORD& other) : value_(other.load()) {}
  SHARED_WORD& operator=(const SHARED_WORD& other) {
    store(other.load());
    return *this;
  }
  SHARED_WORD& operator=(T v) {
    store(v);
    return *this;
  }
  operator T() const { return load(); }

  T load() const { return value_.load(std::memory_order_relaxed); }
  void store(T v) { value_.store(v, std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<T>::is_always_lock_free, "status words must be lock-free");
  std::atomic<T> value_;
};

#endif  // RUNTIME_SHARED_WORD_H_
