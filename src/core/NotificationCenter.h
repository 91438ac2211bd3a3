#pragma once

#include "core/async/Executor.h"

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace korvu {

struct Notification {
    std::string name;
    std::any payload; // empty when the poster gave none
};

// Named notifications, posted from any thread and delivered to the observers of that name on
// the main executor, in the order they were posted. Observers stay registered while their
// Token lives.
//
// Removing an observer on the main executor guarantees it is not called again, even for a
// notification already on its way; removed from another thread, a call already running may
// still finish.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    // Unregisters its observer on remove() or destruction. Move-only.
    class Token {
    public:
        Token() = default;
        Token(Token&& other) noexcept;
        Token& operator=(Token&& other) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { remove(); }
        void remove();

    private:
        friend class NotificationCenter;
        struct Registry;
        Token(std::weak_ptr<Registry> registry, std::uint64_t id)
            : registry_(std::move(registry)), id_(id) {}
        std::weak_ptr<Registry> registry_;
        std::uint64_t id_ = 0;
    };

    // Delivers on whatever mainExecutor() is when a notification is posted.
    NotificationCenter();
    // Delivers on `executor`, which must outlive the centre's deliveries.
    explicit NotificationCenter(Executor& executor);

    // The process-wide centre, delivering on mainExecutor().
    static NotificationCenter& defaultCenter();

    [[nodiscard]] Token addObserver(std::string name, Observer observer);
    void post(std::string name, std::any payload = {});

private:
    std::shared_ptr<Token::Registry> registry_;
    Executor* executor_ = nullptr;
};

} // namespace korvu
