#pragma once

#include "core/async/Executor.h"
#include "platform/browser/BrowserOpener.h"

#include <string>

namespace korvu::platform {

// Opens pages with the desktop's opener ("xdg-open"), started directly with the address as its
// one argument: no shell ever reads the address. Only http and https addresses are opened.
// The opener's exit status is reported on `executor` (by default the main executor at the time
// of the call), which must outlive the opener program.
class XdgBrowserOpener final : public BrowserOpener {
public:
    explicit XdgBrowserOpener(std::string program = "xdg-open", Executor* executor = nullptr);

    void open(std::string url, Completion completion) override;

private:
    std::string program_;
    Executor* executor_;
};

} // namespace korvu::platform
