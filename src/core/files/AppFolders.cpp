/*
 * Works out the application's folders from the environment, with the password database as the last
 * resort for the home folder. The three folder methods go through `underBase`, which asks for
 * `home()` only when its XDG variable is unusable, so a missing home does no harm otherwise.
 */
#include "core/files/AppFolders.h"

#include "core/Error.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace korvu {

namespace {

const char* absoluteVariable(const char* name) {
    const char* v = std::getenv(name);
    // An empty value fails here too, as its first character is the terminator.
    if (v == nullptr || v[0] != '/')
        return nullptr;
    return v;
}

std::filesystem::path underBase(const char* variable, const char* fallbackBelowHome) {
    if (const char* base = absoluteVariable(variable)) {
        return std::filesystem::path(base) / "Korvu";
    }
    return AppFolders::home() / fallbackBelowHome / "Korvu";
}

} // namespace

std::filesystem::path AppFolders::home() {
    if (const char* h = absoluteVariable("HOME"))
        return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // `sysconf` gives -1 when there is no fixed limit.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == 0 && result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    // `getpwuid_r` returns its error code directly; zero without a usable entry becomes ENOENT.
    throw Error::posix(rc != 0 ? rc : ENOENT, "find the home folder");
}

std::filesystem::path AppFolders::applicationFolder() {
    return underBase("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path AppFolders::configFolder() {
    return underBase("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path AppFolders::stateFolder() {
    return underBase("XDG_STATE_HOME", ".local/state");
}

} // namespace korvu
