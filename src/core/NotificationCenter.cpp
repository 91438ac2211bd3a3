/*
 * Keeps observers in a registry keyed by id and delivers posted notifications to them through an
 * executor. The centre owns the registry, while tokens and posted deliveries refer to it weakly,
 * so both do nothing once the centre is gone. Posting only queues a closure; the names are matched
 * when that closure runs. The registry's mutex guards the entries and is never held while an
 * observer runs.
 */
#include "core/NotificationCenter.h"

#include <utility>
#include <vector>

namespace korvu {

struct NotificationCenter::Token::Registry {
    struct Entry {
        std::string name;
        std::shared_ptr<const Observer> observer;
    };
    std::mutex mutex;
    // Ids start at 1 because a token uses 0 for "holds no observer". They only grow, so walking
    // the map visits observers in the order they were added.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, Entry> entries;

    void deliver(const Notification& notification) {
        std::vector<std::uint64_t> ids;
        {
            std::lock_guard lock(mutex);
            // Only ids are gathered here, so an observer added during this delivery waits for a
            // later notification.
            for (const auto& [id, entry] : entries)
                if (entry.name == notification.name)
                    ids.push_back(id);
        }
        // Each observer is looked up again just before its call, so that one removed by an
        // earlier observer of the same notification is not called.
        for (std::uint64_t id : ids) {
            // This copy keeps the function alive through its own call, even if it removes its own
            // token. The lock ends before the call, so observers may add or remove others.
            std::shared_ptr<const Observer> observer;
            {
                std::lock_guard lock(mutex);
                auto it = entries.find(id);
                if (it == entries.end())
                    continue;
                observer = it->second.observer;
            }
            (*observer)(notification);
        }
    }
};

NotificationCenter::Token::Token(Token&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

NotificationCenter::Token& NotificationCenter::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        // Unregisters the observer this token held until now; otherwise it would stay registered
        // with no token left to remove it.
        remove();
        registry_ = std::move(other.registry_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void NotificationCenter::Token::remove() {
    if (id_ == 0)
        return;
    // Clearing the id first makes a second call return at the check above.
    const std::uint64_t id = std::exchange(id_, 0);
    auto registry = registry_.lock();
    registry_.reset();
    if (!registry)
        return;
    // Declared before the lock so that it is destroyed after it. Destroying an observer can
    // destroy a token it captured, whose remove() would lock this same mutex again.
    std::shared_ptr<const Observer> dropped;
    std::lock_guard lock(registry->mutex);
    auto it = registry->entries.find(id);
    if (it == registry->entries.end())
        return;
    dropped = std::move(it->second.observer);
    registry->entries.erase(it);
}

NotificationCenter::NotificationCenter() : registry_(std::make_shared<Token::Registry>()) {}

NotificationCenter::NotificationCenter(Executor& executor)
    : registry_(std::make_shared<Token::Registry>()), executor_(&executor) {}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
    std::lock_guard lock(registry_->mutex);
    const std::uint64_t id = registry_->nextId++;
    registry_->entries.emplace(
        id, Token::Registry::Entry{std::move(name),
                                   std::make_shared<const Observer>(std::move(observer))});
    return Token(registry_, id);
}

void NotificationCenter::post(std::string name, std::any payload) {
    // Chosen at posting time; without an executor of its own, the centre needs a main executor to
    // be set, or this throws.
    Executor& executor = executor_ ? *executor_ : mainExecutor();
    auto notification =
        std::make_shared<const Notification>(Notification{std::move(name), std::move(payload)});
    executor.post([weak = std::weak_ptr<Token::Registry>(registry_), notification] {
        if (auto registry = weak.lock())
            registry->deliver(*notification);
    });
}

} // namespace korvu
