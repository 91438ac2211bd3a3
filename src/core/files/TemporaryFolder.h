#pragma once

#include <filesystem>
#include <string_view>

namespace korvu {

// A private (0700) folder of its own inside the system's temporary folder, removed with all it
// holds when the object goes away, whichever way the scope is left (return or exception).
class TemporaryFolder {
public:
    // Creates "<tmp>/<prefix>XXXXXX"; throws `korvu::Error` (domain "POSIX") on failure.
    explicit TemporaryFolder(std::string_view prefix = "korvu-");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    TemporaryFolder(TemporaryFolder&& other) noexcept;
    TemporaryFolder& operator=(TemporaryFolder&& other) noexcept;

    const std::filesystem::path& path() const { return path_; }

    // Removes the folder now; a failure is logged. Idempotent.
    void remove() noexcept;

    // $TMPDIR when it names an absolute folder, else /tmp.
    static std::filesystem::path systemTemporaryDirectory();

private:
    std::filesystem::path path_;
};

} // namespace korvu
