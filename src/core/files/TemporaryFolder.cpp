/*
 * Creates a uniquely named folder and deletes it with the object. A non-empty `path_` marks
 * ownership: moves hand it over and leave the source empty, so only one object removes the folder.
 */
#include "core/files/TemporaryFolder.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "core/files/Files.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace korvu {

std::filesystem::path TemporaryFolder::systemTemporaryDirectory() {
    const char* t = std::getenv("TMPDIR");
    if (t != nullptr && t[0] == '/' && Files::isDirectory(t))
        return t;
    return "/tmp";
}

TemporaryFolder::TemporaryFolder(std::string_view prefix) {
    // A slash would move the folder out of the chosen temporary directory.
    if (prefix.find('/') != std::string_view::npos) {
        throw Error::posix(EINVAL, "a temporary folder prefix holds a slash");
    }
    std::string templ = (systemTemporaryDirectory() / (std::string(prefix) + "XXXXXX")).string();
    // `mkdtemp` writes the final name over the X characters, so it needs a writable buffer.
    if (::mkdtemp(templ.data()) == nullptr) {
        throw Error::posix(errno, "create a temporary folder");
    }
    path_ = templ;
}

TemporaryFolder::~TemporaryFolder() {
    remove();
}

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TemporaryFolder& TemporaryFolder::operator=(TemporaryFolder&& other) noexcept {
    if (this != &other) {
        // The folder held so far would otherwise be left behind.
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TemporaryFolder::remove() noexcept {
    if (path_.empty())
        return;
    // The error-code overload reports failures without throwing, as `noexcept` requires.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) {
        Logger("files").error("could not remove a temporary folder: " + ec.message());
    }
    path_.clear();
}

} // namespace korvu
