#include "platform/browser/HandoverPage.h"

#include "core/Error.h"
#include "core/files/FileDescriptor.h"
#include "core/files/Files.h"
#include "core/text/Text.h"
#include "core/uuid/Uuid.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvu::platform {

namespace {

bool isAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Inside a double-quoted script string: everything but letters, digits and a few URL
// characters as \uXXXX, so no character can end the string or the script.
std::string scriptEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (isAlphanumeric(c) ||
            std::string_view("-._~:/?#=,%").find(c) != std::string_view::npos) {
            out += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
            out += escape;
        }
    }
    return out;
}

// The folder must be a folder of this user that nobody else may enter.
void requirePrivateFolder(const std::filesystem::path& folder) {
    if (!Files::isDirectory(folder))
        Files::createPrivateDirectory(folder);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        throw Error::posix(errno, "status of " + folder.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw Error::posix(EPERM, "not a private folder: " + folder.string());
}

} // namespace

std::string HandoverPage::text(std::string_view url) {
    const std::string html = Text::htmlEscaped(url);
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
           "<meta name=\"referrer\" content=\"no-referrer\">"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           html + "\"><title>Korvu</title></head>\n<body><script>location.replace(\"" +
           scriptEscaped(url) + "\");</script>\n<p><a href=\"" + html +
           "\">Korvu</a></p></body></html>\n";
}

std::unique_ptr<HandoverPage> HandoverPage::write(const std::filesystem::path& folder,
                                                  std::string_view url) {
    requirePrivateFolder(folder);
    const std::filesystem::path path =
        folder / ("handover-" + Uuid::random().lowercased() + ".html");
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        throw Error::posix(errno, "create the hand-over page");
    std::unique_ptr<HandoverPage> page(new HandoverPage(path));
    // The umask may leave fewer bits, never more; fchmod makes it exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0)
        throw Error::posix(errno, "chmod the hand-over page");
    Files::writeAll(fd.get(), text(url));
    if (::close(fd.release()) != 0)
        throw Error::posix(errno, "close the hand-over page");
    return page;
}

HandoverPage::~HandoverPage() {
    ::unlink(path_.c_str());
}

} // namespace korvu::platform
