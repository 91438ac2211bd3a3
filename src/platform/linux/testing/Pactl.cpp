/*
 * Runs the pactl client through the shell, for its exit status or for the module index it prints.
 * The shell splits the arguments, so callers quote them.
 */
#include "platform/linux/testing/Pactl.h"

#include <cstdio>
#include <cstdlib>

namespace korvu::platform::testing {

int pactl(const std::string& arguments) {
    return std::system(("pactl " + arguments + " >/dev/null 2>&1").c_str());
}

int loadModule(const std::string& arguments) {
    std::FILE* out = popen(("pactl load-module " + arguments + " 2>/dev/null").c_str(), "r");
    if (!out)
        return -1;
    int index = -1;
    if (std::fscanf(out, "%d", &index) != 1)
        index = -1;
    pclose(out);
    return index;
}

} // namespace korvu::platform::testing
