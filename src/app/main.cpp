#include "app/CommandLine.h"
#include "core/Logger.h"
#include "platform/permissions/HeadlessPermissions.h"

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace korvu {
namespace {

// "--check": what the platform would allow, without capturing or asking anything.
int runPermissionCheck(const platform::Permissions& permissions) {
    const bool screen = permissions.screenCapturePreflight();
    const int microphone = static_cast<int>(permissions.microphoneAuthorization());
    std::printf("{\"screenCapturePermission\":%s,\"microphoneAuthorization\":%d,"
                "\"captureStarted\":false}\n",
                screen ? "true" : "false", microphone);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// A mode whose subsystem is not part of this build yet.
int notBuilt(const Mode& mode) {
    std::fprintf(stderr, "korvu: %.*s is not available in this build\n",
                 static_cast<int>(modeSwitch(mode).size()), modeSwitch(mode).data());
    return 2;
}

int run(const std::vector<std::string>& arguments) {
    const Mode mode = chooseMode(arguments);
    return std::visit(
        [&](const auto& chosen) -> int {
            using M = std::decay_t<decltype(chosen)>;
            if constexpr (std::is_same_v<M, mode::Check>) {
                platform::HeadlessPermissions permissions;
                return runPermissionCheck(permissions);
            } else if constexpr (std::is_same_v<M, mode::StartApplication>) {
                Logger("app").notice("the application shell is not built yet");
                return 0;
            } else {
                // Each mode gets its own branch above when its subsystem is built.
                return notBuilt(mode);
            }
        },
        mode);
}

} // namespace
} // namespace korvu

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    return korvu::run(arguments);
}
