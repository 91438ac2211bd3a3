#pragma once

#include "core/async/Cancellation.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The process's spawned tasks that have not finished yet, for an orderly end: the application
// asks all of them to stop, then waits until none is left before its executors go.
namespace korvu::runningTasks {

std::size_t count();
// Cancels every task spawned so far (as TaskHandle::cancel does); later spawns are not touched.
void cancelAll();

// spawn() registers each task and its end takes it out again.
std::uint64_t add(const std::shared_ptr<CancellationState>& cancellation);
void remove(std::uint64_t id);

} // namespace korvu::runningTasks
