#pragma once
// Objects kept for the rest of the process: never destroyed, yet reachable from one list,
// so that a leak checker sees them kept on purpose. Adding takes no lock, so a forked
// child never finds the list held by a thread of its parent, and threads may add at once.

namespace vyrn::detail {

// Adds `object` to the list. Out of memory, it is still never destroyed, only no longer
// reachable.
void keep_for_good(const void* object) noexcept;

}  // namespace vyrn::detail
