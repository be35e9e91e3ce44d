#include "kept.hpp"

#include <atomic>
#include <new>

namespace vyrn::detail {
namespace {

struct Kept {
  const void* object;
  Kept* next;
};

std::atomic<Kept*> g_kept{nullptr};

}  // namespace

void keep_for_good(const void* object) noexcept {
  auto* kept = new (std::nothrow) Kept{object, g_kept.load(std::memory_order_relaxed)};
  if (kept == nullptr) return;
  while (!g_kept.compare_exchange_weak(kept->next, kept, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
}

}  // namespace vyrn::detail
