#pragma once

#include "audio/AudioLayout.h"
#include "core/async/Task.h"
#include "core/http/Request.h"
#include "service/ApiTransport.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::service {

// One request of the audio upload, as the uploader hands it to its transport: the state query
// (GET, no other field) or one batch of audio (POST).
struct AudioUploadRequest {
    std::string path;   // under the API origin, beginning with "/"
    std::string method; // "GET" or "POST"
    std::optional<http::Bytes> body{};
    std::optional<std::int64_t> sequence{};     // the batch's first block
    std::optional<std::string> levels{};        // the batch's level bytes in hex
    std::optional<std::int64_t> lagMs{};        // audio on disk not yet confirmed
    std::optional<std::string> microphone{};    // the waiting microphone format text
    std::optional<std::string> health{};        // the oldest waiting health record
    std::optional<audio::AudioLayout> layout{}; // given only for two tracks

    bool operator==(const AudioUploadRequest&) const = default;
};

// How the next batch is cut out of a recording's files, what its request carries, and how a
// request goes on the wire.
struct AudioUploadBatch {
    static constexpr std::int64_t trackBlockBytes = 3200;
    static constexpr int maxBatchFrames = 10;
    static constexpr std::chrono::milliseconds requestTimeout{3000};
    // Service codes of a refused layout: no shrink, the state query learns the layout.
    static constexpr std::array<std::string_view, 2> layoutCodes = {"audio_layout_mismatch",
                                                                    "invalid_audio_layout"};

    // What the cut reads of the uploader.
    struct Input {
        std::string meetingId;
        std::filesystem::path levelsSource;
        audio::AudioLayout sourceLayout = audio::AudioLayout::tracks;
        audio::AudioLayout layout = audio::AudioLayout::tracks; // the upload layout
        std::int64_t sentBlocks = 0;
        std::int64_t availableBlocks = 0; // more than sentBlocks
        std::int64_t availableTrackBytes = 0;
        int batchFrames = maxBatchFrames;
        std::optional<std::string> microphone{};
        std::optional<std::string> health{}; // the oldest waiting record
    };
    struct Cut {
        AudioUploadRequest request;
        std::int64_t frames = 0; // blocks in the request
    };

    // The next batch from block `sentBlocks` on, read from the open track file `trackFile`.
    // Throws the read's POSIX error, corruptFile for a short read or a broken tracks piece, and
    // LayoutRefused(mixedFolder) for a tracks upload of a mixed folder.
    static Cut cut(int trackFile, const Input& input);

    // Milliseconds of audio on disk from block `sentBlocks` on.
    static std::int64_t lagMs(std::int64_t availableTrackBytes, std::int64_t sentBlocks);

    // "/meetings/{id}/audio" and "/meetings/{id}/upload-state", the id as one path segment.
    static std::string audioPath(const std::string& meetingId);
    static std::string statePath(const std::string& meetingId);
    static AudioUploadRequest stateQuery(const std::string& meetingId);

    // Sends `request` to the API origin with the client and audio headers, a 3-second time-out
    // and the service's reply rules (LocalAPI). `session` nullptr: the audio session.
    static Task<http::Bytes> send(AudioUploadRequest request, ApiTransport* session = nullptr);

    // Whether a failed batch of `frames` blocks makes the upload go on at once one block at a
    // time: a refusal 400 or 413 of a multi-block batch whose code is not a layout code.
    static bool shrinksBatch(const std::exception_ptr& error, std::int64_t frames);
};

} // namespace korvu::service
