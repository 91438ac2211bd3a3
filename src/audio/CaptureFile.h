#pragma once

#include "audio/DiskSync.h"
#include "audio/PcmBuffer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace korvu::audio {

// One raw capture file: a Core Audio Format file (64-bit chunk sizes) holding the capture's own
// samples, interleaved, written through libsndfile. A DiskSync round, about once a second and
// off the writing thread, writes what was gathered since, rewrites the header to name every
// frame written so far and brings the file to the disk: a file whose writer never closed (a crash)
// reads back all but at most about the last second.
class CaptureFile {
public:
    // Creates the file (mode 0600, replacing one of that name, never through a link) for
    // buffers of `format`: its rate, channel count and sample type are stored as they are.
    // Throws korvu::Error when the format cannot be stored or the file cannot be made. `sync`
    // defaults to the process's DiskSync.
    static std::unique_ptr<CaptureFile> open(const std::filesystem::path& path,
                                             const AudioFormat& format, DiskSync* sync = nullptr);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Appends the buffer's frames (interleaved or not); they reach the file by the next sync
    // round at the latest. Throws korvu::Error when the buffer's rate, channel count or sample
    // type is not the file's, or when a write of the frames so far failed or was short (then
    // every later call throws it too).
    void write(const PcmBuffer& buffer);

    // The frames taken, written or still gathered.
    std::int64_t framesWritten() const { return framesWritten_; }

private:
    struct Shared;
    CaptureFile(std::shared_ptr<Shared> shared, int fd, const AudioFormat& format,
                std::shared_ptr<DiskSync::Job> sync);

    std::shared_ptr<Shared> shared_;
    int fd_;
    std::shared_ptr<DiskSync::Job> sync_;
    AudioFormat format_;
    std::int64_t framesWritten_ = 0;
};

} // namespace korvu::audio
