#include <vyrn/core/fork.hpp>

#include <atomic>

#include <pthread.h>

namespace vyrn {
namespace {

// How many fork()s lie between the process that loaded this code and this one.
std::atomic<unsigned long> g_generation{0};

void count_fork_in_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the code is loaded, before anything can make a stamp.
const int g_registered = pthread_atfork(nullptr, nullptr, &count_fork_in_child);

}  // namespace

ProcessStamp::ProcessStamp() noexcept
    : generation_(g_generation.load(std::memory_order_relaxed)) {
  (void)g_registered;
}

bool ProcessStamp::inherited() const noexcept {
  return generation_ != g_generation.load(std::memory_order_relaxed);
}

}  // namespace vyrn
