#pragma once

#include "platform/browser/BrowserOpener.h"

#include <vector>

namespace korvu::platform {

// Records the pages asked for and answers `opens` at once, or, with `holds`, keeps the
// completions for the test to answer later (a browser start that fails late).
class FakeBrowserOpener final : public BrowserOpener {
public:
    bool opens = true;
    bool holds = false;
    std::vector<std::string> opened;
    std::vector<Completion> held;

    void open(std::string url, Completion completion) override {
        opened.push_back(std::move(url));
        if (holds)
            held.push_back(std::move(completion));
        else if (completion)
            completion(opens);
    }
};

} // namespace korvu::platform
