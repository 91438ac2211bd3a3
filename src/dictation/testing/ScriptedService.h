#pragma once

#include "core/async/Task.h"
#include "core/http/Request.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvu::dictation::testing {

// A refusal of the service as LocalAPI reports it: status and optional code.
std::exception_ptr refusal(int status, std::optional<std::string> code = std::nullopt);
// A failure of the connection itself (no refusal).
std::exception_ptr offline();

// Answers requests from a script, in order, recording each with its virtual time. An answer is
// a reply body or an error; with the script empty, `otherwise` answers (default: offline).
struct Script {
    struct Answer {
        std::optional<std::string> body;
        std::exception_ptr error;
        static Answer ok(std::string body = "{}") { return {std::move(body), nullptr}; }
        static Answer fail(std::exception_ptr error) { return {std::nullopt, std::move(error)}; }
    };
    struct Sent {
        std::string what; // "GET /dictations/x", or "upload x" for audio
        std::size_t size = 0;
        std::int64_t offset = 0;
        std::optional<std::string> dictationId;
        double timeout = 0;
        std::chrono::milliseconds at{0};
    };

    std::deque<Answer> answers;
    std::function<Answer(const Sent&)> otherwise;
    std::chrono::milliseconds latency{0};
    std::function<void(const Sent&)> onSend; // runs as the request goes out
    std::vector<Sent> sent;
    std::chrono::steady_clock::time_point start;

    Answer next(const Sent& sent);
};

Task<http::Bytes> answer(std::shared_ptr<Script> script, Script::Sent sent);

} // namespace korvu::dictation::testing
