#pragma once

// Runs a piece of X work with X protocol errors swallowed instead of reported: for work on
// windows that another process owns and may have destroyed already. A host whose toolkit
// treats X errors as fatal (GTK 2 does) must never see those. Outstanding requests are
// flushed before and after, so only errors of this work are swallowed.
//
// Message thread. Process-wide while it runs (Xlib has one error handler per process).

#include <functional>

namespace tonewell {

void RunIgnoringXErrors(const std::function<void()>& work);

} // namespace tonewell
