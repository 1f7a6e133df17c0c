#pragma once
// A thread of our own with a stack of a given size, for work that recurses deeply.
#include "core/error.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace qb::platform {

// Runs job on a new thread named name with stack_bytes of stack and waits for it to end. Fails,
// without running job, when no such thread can be made; the error is the system's. An exception
// that job throws comes out of this call once the thread has ended.
Result<> run_on_own_thread(std::size_t stack_bytes, const std::string &name,
                           std::function<void()> job);

} // namespace qb::platform
