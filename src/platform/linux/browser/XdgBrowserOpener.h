#pragma once

#include "core/async/Executor.h"
#include "platform/browser/BrowserOpener.h"

#include <string>

namespace korvu::platform {

// Opens pages with the desktop's opener ("xdg-open"), started directly with the address as its
// one argument: no shell ever reads the address. Only http and https addresses are opened, and
// page files by their absolute path (regular files, not through a link).
// The opener's exit status is reported on `executor` (by default the main executor at the time
// of the call), which must outlive the opener program.
class XdgBrowserOpener final : public BrowserOpener {
public:
    explicit XdgBrowserOpener(std::string program = "xdg-open", Executor* executor = nullptr);

    void open(std::string url, Completion completion) override;
    void openPage(std::filesystem::path page, Completion completion) override;

private:
    void launch(std::string argument, Completion completion);

    std::string program_;
    Executor* executor_;
};

} // namespace korvu::platform
