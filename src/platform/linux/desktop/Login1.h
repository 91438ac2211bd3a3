#pragma once

#include "core/Logger.h"
#include "core/async/Executor.h"
#include "platform/app/ProcessActivity.h"
#include "platform/app/WakeSource.h"

#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace korvu::platform {

namespace login1 {
inline constexpr const char* service = "org.freedesktop.login1";
inline constexpr const char* path = "/org/freedesktop/login1";
inline constexpr const char* manager = "org.freedesktop.login1.Manager";
// The system bus, or none (logged) when there is none. Owned by the caller.
GDBusConnection* systemBus();
// Whether the login manager owns its name on `connection`.
bool present(GDBusConnection* connection);
} // namespace login1

// An activity holds the login manager's idle and sleep inhibitor ("idle:sleep", mode "block")
// while its token lives: the inhibitor is the file descriptor the manager hands out, closed when
// the token goes (also when it goes before the manager answered). Without a login manager an
// activity is only its token, which is logged once. Main thread only.
class Login1ProcessActivity final : public ProcessActivity,
                                    public std::enable_shared_from_this<Login1ProcessActivity> {
public:
    static constexpr const char* what = "idle:sleep";
    static constexpr const char* mode = "block";
    static constexpr int callTimeoutMs = 5000;

    // On `connection` (the system bus when null, and none at all when there is none).
    static std::shared_ptr<Login1ProcessActivity> make(GDBusConnection* connection = nullptr);
    ~Login1ProcessActivity() override;

    std::shared_ptr<Token> begin(Kind kind, std::string reason) override;

    // Notes that there is no login manager, once.
    void noManager(const std::string& why);

private:
    explicit Login1ProcessActivity(GDBusConnection* connection) : connection_(connection) {}

    GDBusConnection* connection_;
    bool toldNoManager_ = false;
    Logger log_{"activity"};
};

// Wakes from sleep as the login manager announces them: PrepareForSleep(false) after a resume.
class Login1WakeSource final : public WakeSource {
public:
    // None when there is no login manager on `connection` (the system bus when null).
    static std::shared_ptr<Login1WakeSource> make(Executor& executor,
                                                  GDBusConnection* connection = nullptr);
    ~Login1WakeSource() override;

    std::shared_ptr<Subscription> observe(std::function<void()> onWake) override;

private:
    Login1WakeSource(Executor& executor, GDBusConnection* connection)
        : executor_(executor), connection_(connection) {}

    Executor& executor_;
    GDBusConnection* connection_;
};

} // namespace korvu::platform
