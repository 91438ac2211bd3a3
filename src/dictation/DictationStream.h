#pragma once

#include "core/async/Executor.h"
#include "core/async/Task.h"
#include "core/async/TaskHandle.h"
#include "core/http/Request.h"
#include "service/ApiTransport.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvu::dictation {

// Carries one server dictation's audio (16 kHz mono 16-bit PCM) to the service while it is being
// produced: in order, in requests of at most one second, each stamped with its byte offset.
// Transient failures are retried from the same offset with a doubling pause; the stream gives up
// once failures have lasted `giveUpAfter` without a success, or at once when the service says
// the dictation is gone. Everything runs on the executor it was made on (the main executor).
class DictationStream : public std::enable_shared_from_this<DictationStream> {
public:
    // Sends one chunk starting at `offset`; throws on failure.
    using Transport = std::function<Task<void>(http::Bytes chunk, std::int64_t offset)>;
    using Seconds = std::chrono::duration<double>;

    static constexpr std::int64_t maxRequestBytes = 32000;
    static constexpr std::array<std::string_view, 2> goneCodes{"dictation_not_listening",
                                                               "dictation_not_found"};
    static constexpr Seconds defaultGiveUpAfter{10.0};
    // The sent prefix is dropped once it is this long, or when everything was sent.
    static constexpr std::size_t dropSentAfter = 1000000;

    static bool isGone(std::string_view code);

    // Without a transport the stream posts to the service for `dictationId` (defaultTransport).
    static std::shared_ptr<DictationStream> make(std::string dictationId,
                                                 Seconds giveUpAfter = defaultGiveUpAfter,
                                                 Transport transport = {});

    // POST "/dictations/<id>/audio" with "X-Audio-Offset", on `session` (null: the audio
    // session), with the audio uploader's request time-out. The id is one path segment.
    static Task<void> send(std::string dictationId, http::Bytes chunk, std::int64_t offset,
                           service::ApiTransport* session);
    static Transport defaultTransport(std::string dictationId,
                                      service::ApiTransport* session = nullptr);

    // Appends audio and starts the sender when none runs; ignored once the stream failed.
    void enqueue(http::Bytes data);
    // Waits until no sender runs; gives the failure, or null.
    Task<std::exception_ptr> flush();

    std::exception_ptr failure() const { return failure_; }
    std::int64_t sentBytes() const { return sentBytes_; }
    bool sending() const { return static_cast<bool>(sender_); }

    DictationStream(Seconds giveUpAfter, Transport transport, Executor& executor);

private:
    static Task<void> sendLoop(std::weak_ptr<DictationStream> weak);

    Executor* executor_;
    Transport transport_;
    Seconds giveUpAfter_;
    http::Bytes pending_;
    std::size_t head_ = 0;
    std::int64_t sentBytes_ = 0;
    TaskHandle<void> sender_;
    std::exception_ptr failure_;
};

} // namespace korvu::dictation
