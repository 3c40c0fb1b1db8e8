#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "rtl/bytes.h"

// The sanitizers see every object's memory as its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_RECYCLING_OFF
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_RECYCLING_OFF
#endif
#endif

namespace kiv::rtl {

// For a class of which each thread makes and frees one object after another
// (one per request, say): the memory of the last object freed on a thread is
// kept there for the next one made, so a busy thread does not go to the
// allocator for them at all. A thread keeps at most one such block per class,
// freed when the thread ends. Objects of a derived class of another size are
// allocated as usual. Derive TClass from RecycledOnThread<TClass>.
//
// Under the address sanitizer every object gets memory of its own, so a use
// after free is still caught.
template <class TClass>
class RecycledOnThread {
 public:
  static void* operator new([[maybe_unused]] std::size_t ASize) {
#ifndef KIV_RECYCLING_OFF
    if (ASize == sizeof(TClass)) {
      if (void* kept = std::exchange(Kept().Memory, nullptr)) return kept;
    }
#endif
    return ::operator new(ASize);
  }

  static void operator delete(void* AMemory, [[maybe_unused]] std::size_t ASize) noexcept {
#ifndef KIV_RECYCLING_OFF
    if (ASize == sizeof(TClass)) {
      TKept& kept = Kept();
      if (kept.Memory == nullptr) {
        kept.Memory = AMemory;
        return;
      }
    }
#endif
    ::operator delete(AMemory);
  }

 private:
  struct TKept {
    void* Memory = nullptr;
    TKept() = default;
    TKept(const TKept&) = delete;
    TKept& operator=(const TKept&) = delete;
    ~TKept() { ::operator delete(Memory); }
  };

  static TKept& Kept() {
    thread_local TKept kept;
    return kept;
  }
};

// The same for byte arrays that a thread fills and lets go of one after another
// (a chunk received, an answer's head sent): the last one let go of keeps its
// memory for the next one taken. Only a small array is kept, one per thread.
inline TBytes& KeptBytes() {
  thread_local TBytes kept;
  return kept;
}

// An empty array, with the memory of the one kept if there is one.
inline TBytes TakeRecycledBytes() {
#ifndef KIV_RECYCLING_OFF
  return std::exchange(KeptBytes(), {});
#else
  return {};
#endif
}

// Lets go of VBytes (it is left empty, holding no memory).
inline void RecycleBytes(TBytes& VBytes) {
#ifndef KIV_RECYCLING_OFF
  constexpr std::size_t kMost = 4096;
  TBytes& kept = KeptBytes();
  if (VBytes.capacity() <= kMost && VBytes.capacity() > kept.capacity()) {
    VBytes.clear();
    kept.swap(VBytes);
  }
#endif
  TBytes().swap(VBytes);
}

}  // namespace kiv::rtl
