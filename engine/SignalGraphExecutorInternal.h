#pragma once

// Shared by the executor's source files only.

namespace tonewell::executor_internal {

inline constexpr const char* kLogTag = "[GraphExecutor] ";

} // namespace tonewell::executor_internal
