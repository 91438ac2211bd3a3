/*
 * Hands all the work to the worker threads and builds the two shared pools on first use, as
 * function-local statics that are destroyed at normal process exit.
 */
#include "core/async/ThreadPool.h"

#include <algorithm>
#include <thread>

namespace korvu {

ThreadPool::ThreadPool(std::size_t threadCount, std::string name)
    : workers_(threadCount, std::move(name)) {}

ThreadPool& ThreadPool::background() {
    static ThreadPool pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8),
                           "korvu-bg");
    return pool;
}

ThreadPool& ThreadPool::blockingWorkers() {
    static ThreadPool pool(4, "korvu-blocking");
    return pool;
}

} // namespace korvu
