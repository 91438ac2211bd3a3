#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace korvu::platform {

// Opens a web page in the user's default browser.
class BrowserOpener {
public:
    // Called once on the main thread: whether the browser could be asked to open the page.
    using Completion = std::function<void(bool opened)>;

    virtual ~BrowserOpener() = default;
    virtual void open(std::string url, Completion completion) = 0;
    // Opens a page file of the application's own (an absolute path of a regular file).
    virtual void openPage(std::filesystem::path page, Completion completion) = 0;
};

} // namespace korvu::platform
