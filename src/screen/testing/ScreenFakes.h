/*
 * Stands in for the bar, the picker and the upload service in screen tests. The fakes record what
 * they are given in public fields, and the tests read those fields or call the stored callbacks to
 * play the user's part. Nothing here calls back by itself, so a test decides when an answer
 * arrives.
 */
#pragma once

#include "core/async/Task.h"
#include "screen/ScreenBar.h"
#include "screen/ScreenPicking.h"
#include "screen/ScreenUploader.h"

#include <string>
#include <vector>

namespace korvu::screen::testing {

// Records what the screen context shows on the bar and holds the consent bubble's answers.
class FakeScreenBar final : public ScreenBar {
public:
    void setScreen(bar::ScreenBarStatus status) override { statuses.push_back(status); }
    void showScreenNotice(const std::string& text) override { notices.push_back(text); }
    void showScreenConsent(Callback onFollow, Callback onNotNow) override {
        ++consents;
        // A second consent request replaces the callbacks of the first, while consents keeps
        // counting both.
        follow = std::move(onFollow);
        notNow = std::move(onNotNow);
    }
    bar::ScreenBarStatus last() const {
        // A default status stands for a bar that has not been told anything yet.
        return statuses.empty() ? bar::ScreenBarStatus{} : statuses.back();
    }

    std::vector<bar::ScreenBarStatus> statuses;
    std::vector<std::string> notices;
    int consents = 0;
    Callback follow, notNow;
};

// Counts presentations and keeps the callbacks of the last one until dismissed.
class FakeScreenPicker final : public ScreenPicking {
public:
    void present(const std::string& excluding, OnFilter filter, OnCancel cancel) override {
        ++requests;
        excluded = excluding;
        onFilter = std::move(filter);
        onCancel = std::move(cancel);
    }
    void dismiss() override {
        ++dismissals;
        // Emptied so that a test cannot answer a presentation that has already been taken down.
        onFilter = nullptr;
        onCancel = nullptr;
    }

    int requests = 0;
    int dismissals = 0;
    std::string excluded;
    OnFilter onFilter;
    OnCancel onCancel;
};

// The screen service: every upload request answered, recorded in order.
struct FakeScreenService {
    std::vector<ScreenUploader::Request> sent;
    ScreenUploader::Transport transport() {
        // The lambda keeps a plain pointer to this object, so the service must outlive the
        // transport and its running tasks.
        return [this](ScreenUploader::Request r) { return respond(this, std::move(r)); };
    }
    static Task<http::Bytes> respond(FakeScreenService* self, ScreenUploader::Request r) {
        // Recorded by copy, since the path is still read for the reply below.
        self->sent.push_back(r);
        const std::string reply = r.path.ends_with("/upload-state")
                                      ? R"({"thumbnails":[],"candidates":[]})"
                                      : std::string("{}");
        co_return http::Bytes(reply.begin(), reply.end());
    }
};

} // namespace korvu::screen::testing
