#pragma once

#include "audio/AudioLayout.h"
#include "core/async/Task.h"
#include "core/http/HttpClient.h"
#include "service/ApiTransport.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvu::service::testing {

// Sample bytes that tell block, track and position apart.
std::uint8_t sampleByte(std::int64_t block, int track, std::int64_t at);

// One track's bytes of a block, made of sampleByte.
std::vector<std::uint8_t> trackBytes(std::int64_t block, int track, std::int64_t size = 3200);

// A recording's audio file of `blocks` blocks made of trackBytes: both tracks side by side, or
// their mix.
std::vector<std::uint8_t> recordingBytes(audio::AudioLayout layout, std::int64_t blocks);

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Sends to the fake service whatever origin the process resolved for the API.
class LoopbackTransport final : public ApiTransport {
public:
    explicit LoopbackTransport(std::string origin);
    Task<http::Response> send(http::Request request) override;

private:
    std::string origin_;
    HttpTransport http_;
};

} // namespace korvu::service::testing
