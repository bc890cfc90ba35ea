// Threads of the process as kernel objects. Internal.
#pragma once

#include "platform/src/core/handles.h"

#include <memory>

namespace winsim {

// The value GetCurrentThread returns; never a slot of the handle table.
inline HANDLE current_thread_pseudo_handle() {
    return reinterpret_cast<HANDLE>(LONG_PTR{-2});
}

// The calling thread's object (made on first use for a thread that CreateThread did not
// start, which then stays unsignalled).
std::shared_ptr<Object> current_thread_object();

// Every right on a thread: the only kind of thread handle the layer gives out.
constexpr ACCESS_MASK kThreadAllAccess = 0x001FFFFF;

} // namespace winsim
