#pragma once

#include "platform/accessibility/Accessibility.h"

namespace korvu::platform {

// Answers what the test sets and counts the prompts.
class FakeAccessibility final : public Accessibility {
public:
    bool trusted = false;
    // What the user answers a prompt with: trusted from then on, or not.
    bool grantsOnPrompt = false;
    int prompts = 0;
    // Where reads are made, for tests of callers that read off their own executor.
    Executor* reads = nullptr;
    bool isProcessTrusted() const override { return trusted; }
    Executor* readExecutor() const override { return reads; }
    bool askForTrust() override {
        ++prompts;
        if (grantsOnPrompt)
            trusted = true;
        return trusted;
    }
};

} // namespace korvu::platform
