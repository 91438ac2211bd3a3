#include "core/async/Strand.h"

#include <deque>
#include <mutex>

namespace korvu {

struct Strand::Impl : std::enable_shared_from_this<Strand::Impl> {
    explicit Impl(Executor& under) : underlying(under) {}

    Executor& underlying;
    std::mutex mutex;
    std::deque<Work> queue;
    bool scheduled = false; // a drain is posted to, or running on, the underlying executor
    bool closed = false;

    void post(Work work);
    void drain();
};

namespace {
thread_local const Strand::Impl* currentStrand = nullptr;
// Items one drain runs before it yields the underlying thread to other work.
constexpr int drainBatch = 64;
} // namespace

void Strand::Impl::post(Work work) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex);
        if (closed)
            return; // `work` is destroyed after the lock is released
        queue.push_back(std::move(work));
        if (!scheduled)
            scheduled = schedule = true;
    }
    if (schedule)
        underlying.post([self = shared_from_this()] { self->drain(); });
}

void Strand::Impl::drain() {
    const Impl* previous = currentStrand;
    currentStrand = this;
    for (int i = 0; i < drainBatch; ++i) {
        Work work;
        {
            std::lock_guard lock(mutex);
            if (queue.empty() || closed) {
                scheduled = false;
                currentStrand = previous;
                return;
            }
            work = std::move(queue.front());
            queue.pop_front();
        }
        work();
    }
    currentStrand = previous;
    // More left: go to the back of the underlying queue; `scheduled` stays true meanwhile.
    underlying.post([self = shared_from_this()] { self->drain(); });
}

Strand::Strand(Executor& underlying) : impl_(std::make_shared<Impl>(underlying)) {}

Strand::~Strand() {
    std::deque<Work> dropped;
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    dropped.swap(impl_->queue);
    // `dropped` is destroyed after the lock is released (reverse order of declaration).
}

void Strand::post(Work work) {
    impl_->post(std::move(work));
}

TimerHandle Strand::postAfter(Duration delay, Work work) {
    std::weak_ptr<Impl> weak = impl_;
    auto shared = std::make_shared<Work>(std::move(work));
    return impl_->underlying.postAfter(delay, [weak, shared] {
        if (auto impl = weak.lock())
            impl->post(std::move(*shared));
    });
}

Clock& Strand::clock() {
    return impl_->underlying.clock();
}

bool Strand::runsInCurrentThread() const {
    return currentStrand == impl_.get();
}

} // namespace korvu
