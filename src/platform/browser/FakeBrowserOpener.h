#pragma once

#include "platform/browser/BrowserOpener.h"

#include <fstream>
#include <iterator>
#include <string>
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

    // Page files asked for, and their text at the time.
    std::vector<std::filesystem::path> pages;
    std::vector<std::string> pageTexts;

    void open(std::string url, Completion completion) override {
        opened.push_back(std::move(url));
        answer(std::move(completion));
    }

    void openPage(std::filesystem::path page, Completion completion) override {
        std::ifstream in(page, std::ios::binary);
        pageTexts.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        pages.push_back(std::move(page));
        answer(std::move(completion));
    }

private:
    void answer(Completion completion) {
        if (holds)
            held.push_back(std::move(completion));
        else if (completion)
            completion(opens);
    }
};

} // namespace korvu::platform
