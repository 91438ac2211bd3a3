#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace korvu::platform {

// A local page that sends the browser on to an address, so that an address holding a secret
// (a one-time token) reaches the browser without being on any program's command line, which
// every local user can read. The page is a file of mode 0600 in a folder of this user closed to
// everyone else; destroying the object removes it.
class HandoverPage {
public:
    // Writes the page for `url` (an http or https address) into `folder`, made 0700 with its
    // missing parents when absent. Throws `korvu::Error` when the folder is not this user's
    // alone, or the page cannot be written.
    static std::unique_ptr<HandoverPage> write(const std::filesystem::path& folder,
                                               std::string_view url);
    ~HandoverPage();
    HandoverPage(const HandoverPage&) = delete;
    HandoverPage& operator=(const HandoverPage&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The page's text for `url`: a refresh, a script and a link, each with the address escaped.
    static std::string text(std::string_view url);

private:
    explicit HandoverPage(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

} // namespace korvu::platform
