#pragma once

#include "service/testing/FakeService.h"

#include <filesystem>
#include <memory>
#include <string>

namespace korvu::service {

// The fake service with every route the application calls, so that the real application can be
// tried against it without an account: meetings (create, register, read, discard, audio, stop),
// the device's deletion orders, the calendar, settings, the call log, the screen log and its
// pictures, dictations (start, audio, stop with a text reply, list, read, delete) and the
// browser sign-in's one-time tokens. What it receives is kept under `folder`:
//   settings.json
//   meetings/<id>/meeting.json          what the meeting's requests said, and its audio's state
//   meetings/<id>/microphone.pcm, call.pcm   (two tracks) or mixed.pcm, 16 kHz 16-bit mono
//   meetings/<id>/call-events.ndjson, screen-events.ndjson, thumbnails/, candidates/
//   dictations/<id>.pcm, dictations/<id>.json
//   violations.txt                      breaks of the upload protocol, one a line
// Extra routes (pages) go on `fake()`; they win over these. Thread-safe.
class LoopbackService {
public:
    LoopbackService(std::filesystem::path folder, int port = 0);
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    FakeService& fake() { return fake_; }
    std::string origin() const { return fake_.origin(); }
    const std::filesystem::path& folder() const { return folder_; }

    // A one-time token for the browser sign-in's return address ("korvu://auth?token=…").
    std::string issueToken();

private:
    struct State;
    std::filesystem::path folder_;
    std::shared_ptr<State> state_;
    FakeService fake_;
};

} // namespace korvu::service
