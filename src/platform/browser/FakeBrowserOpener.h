#pragma once

#include "platform/browser/BrowserOpener.h"

#include <vector>

namespace korvu::platform {

// Records the pages asked for and answers `opens` at once.
class FakeBrowserOpener final : public BrowserOpener {
public:
    bool opens = true;
    std::vector<std::string> opened;

    void open(std::string url, Completion completion) override {
        opened.push_back(std::move(url));
        if (completion)
            completion(opens);
    }
};

} // namespace korvu::platform
