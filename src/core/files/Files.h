#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace korvu {

// File helpers with the house rules: folders 0700, files 0600, whole-file replacement atomic
// and durable, checks that never follow a symbolic link. Failures throw `korvu::Error` of the
// domain "POSIX" whose code is the errno value (ENOENT for an absent file).
struct Files {
    static constexpr mode_t privateFolderMode = 0700;
    static constexpr mode_t privateFileMode = 0600;
    // Open's default mode: the process's umask decides.
    static constexpr mode_t defaultFileMode = 0666;

    // Replaces `path` with `data`: a temporary file in the same folder, written in full,
    // fsync'd, renamed over `path`, then the folder fsync'd. On failure `path` is untouched and
    // the temporary file removed. The new file gets `mode` (minus the umask).
    static void writeAtomically(const std::filesystem::path& path, std::string_view data,
                                mode_t mode = privateFileMode);

    // The contents of a regular file, opened without following a symbolic link (ELOOP for a
    // link, EINVAL for something that is not a regular file).
    static std::string readRegularFile(const std::filesystem::path& path);
    // The same for a file that must not be larger than `maxBytes`: a larger one is refused
    // unread (POSIX EFBIG), so that a file grown by accident or on purpose costs nothing.
    static std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);
    // The same, nullopt when nothing is at `path`.
    static std::optional<std::string> readRegularFileIfPresent(const std::filesystem::path& path);

    // lstat-based checks: a symbolic link is never a regular file or a folder here.
    static bool isRegularFile(const std::filesystem::path& path);
    static bool isDirectory(const std::filesystem::path& path);
    static bool exists(const std::filesystem::path& path); // anything, a dangling link included
    // Size of a regular file (not followed through a link).
    static std::uint64_t regularFileSize(const std::filesystem::path& path);

    // Creates `path` and missing parents, each new folder with mode 0700. An existing folder
    // is kept as it is; a file or a symbolic link in the way is an error (ENOTDIR).
    static void createPrivateDirectory(const std::filesystem::path& path);

    // Creates an empty file with mode 0600 when absent (never through a symbolic link).
    static void createPrivateFile(const std::filesystem::path& path);

    // Writes all of `data` to `fd`, looping over short writes and EINTR.
    static void writeAll(int fd, std::string_view data);

    // fsync of a folder, so that a rename or a new entry in it survives a crash.
    static void syncDirectory(const std::filesystem::path& path);

    // Removes `path` and everything in it; nothing there is no error. Symbolic links are
    // removed, not followed.
    static void removeAll(const std::filesystem::path& path);
};

} // namespace korvu
