#pragma once
// PyMemoryEngine, the blocking class, and PyAsyncMemoryEngine, the asyncio class.

#include "binding.hpp"

#include <vyrn/core/fork.hpp>

namespace vyrn::python {

PyTypeObject* sync_engine_class();
PyTypeObject* async_engine_class();

// An engine made before os.fork() is a husk in the child (its threads and connections
// live in the parent): a RuntimeError that says to create the engine after the fork.
void refuse_if_inherited(const ProcessStamp& made, const char* class_name);

}  // namespace vyrn::python
