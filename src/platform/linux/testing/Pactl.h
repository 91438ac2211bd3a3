#pragma once

#include <string>

// The sound server's own command-line client, for tests against the private server of
// scripts/with-sound-server.
namespace korvu::platform::testing {

// Runs `pactl ARGUMENTS` quietly and answers its status.
int pactl(const std::string& arguments);
// Loads a module; answers its index, or -1.
int loadModule(const std::string& arguments);

} // namespace korvu::platform::testing
