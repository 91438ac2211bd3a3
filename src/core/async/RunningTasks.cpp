#include "core/async/RunningTasks.h"

#include <map>
#include <mutex>
#include <vector>

namespace korvu::runningTasks {
namespace {

struct Register {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::weak_ptr<CancellationState>> tasks;
};

// Never destroyed: tasks may end during the process's exit.
Register& tasks() {
    static auto* all = new Register();
    return *all;
}

} // namespace

std::size_t count() {
    std::lock_guard lock(tasks().mutex);
    return tasks().tasks.size();
}

void cancelAll() {
    std::vector<std::shared_ptr<CancellationState>> live;
    {
        std::lock_guard lock(tasks().mutex);
        for (const auto& [id, task] : tasks().tasks)
            if (auto cancellation = task.lock())
                live.push_back(std::move(cancellation));
    }
    // Outside the lock: a cancellation's callbacks may end tasks, which take the lock.
    for (const auto& cancellation : live)
        cancellation->cancel();
}

std::uint64_t add(const std::shared_ptr<CancellationState>& cancellation) {
    std::lock_guard lock(tasks().mutex);
    const std::uint64_t id = tasks().next++;
    tasks().tasks.emplace(id, cancellation);
    return id;
}

void remove(std::uint64_t id) {
    std::lock_guard lock(tasks().mutex);
    tasks().tasks.erase(id);
}

} // namespace korvu::runningTasks
