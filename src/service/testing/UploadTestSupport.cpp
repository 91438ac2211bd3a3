/*
 * Builds predictable audio for upload tests, each byte computed from its block, track and position
 * so that expected files can be rebuilt and compared, and redirects API requests to a loopback
 * origin.
 */
#include "service/testing/UploadTestSupport.h"

#include "audio/TimelineMixer.h"
#include "service/Origins.h"

#include <fstream>

namespace korvu::service::testing {

// Multiplying by 7 alone would repeat every 256 positions; the shifted term moves each run on by
// one, so block 0, track 0 gives 0 at position 0 and 1 at 256.
std::uint8_t sampleByte(std::int64_t block, int track, std::int64_t at) {
    return static_cast<std::uint8_t>((block * 37 + track * 101 + at * 7 + (at >> 8)) & 0xff);
}

std::vector<std::uint8_t> trackBytes(std::int64_t block, int track, std::int64_t size) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i)
        out[static_cast<std::size_t>(i)] = sampleByte(block, track, i);
    return out;
}

std::vector<std::uint8_t> recordingBytes(audio::AudioLayout layout, std::int64_t blocks) {
    std::vector<std::uint8_t> file;
    for (std::int64_t b = 0; b < blocks; ++b) {
        const auto mic = trackBytes(b, 0), call = trackBytes(b, 1);
        // Tracks alternate block by block: at 3200 bytes each, block 1's microphone starts at 6400
        // and its call at 9600.
        if (layout == audio::AudioLayout::tracks) {
            file.insert(file.end(), mic.begin(), mic.end());
            file.insert(file.end(), call.begin(), call.end());
        } else {
            const auto mix = audio::TimelineMixer::mix(mic, call);
            file.insert(file.end(), mix.begin(), mix.end());
        }
    }
    return file;
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // Replaces an existing file; the parent folder must already exist, as the stream creates no
    // directories.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

LoopbackTransport::LoopbackTransport(std::string origin)
    : origin_(std::move(origin)), http_(std::make_shared<http::HttpClient>()) {}

Task<http::Response> LoopbackTransport::send(http::Request request) {
    // Cuts by length without comparing, so the URL must begin with the resolved API origin; path
    // and query are kept.
    request.url = origin_ + request.url.substr(Origins::api().text.size());
    return http_.send(std::move(request));
}

} // namespace korvu::service::testing
