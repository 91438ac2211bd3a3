/*
 * Runs the queue on one worker thread.
 */
#include "core/async/SerialQueue.h"

namespace korvu {

// `label_` is declared before `worker_`, so it copies `label` before the move empties it.
SerialQueue::SerialQueue(std::string label) : label_(label), worker_(1, std::move(label)) {}

} // namespace korvu
