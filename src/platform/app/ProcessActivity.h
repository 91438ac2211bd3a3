#pragma once

#include <memory>
#include <string>

namespace korvu::platform {

// A declared activity keeps the system from idle sleep (and from suspending the application)
// while its token lives.
class ProcessActivity {
public:
    enum class Kind { userInitiated, background };

    class Token {
    public:
        virtual ~Token() = default;
    };

    virtual ~ProcessActivity() = default;
    virtual std::shared_ptr<Token> begin(Kind kind, std::string reason) = 0;
};

} // namespace korvu::platform
