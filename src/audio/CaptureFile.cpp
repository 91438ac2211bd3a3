#include "audio/CaptureFile.h"

#include "audio/TimelineMixer.h"
#include "core/Error.h"
#include "core/files/FileDescriptor.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sndfile.h>
#include <unistd.h>

namespace korvu::audio {

namespace {

constexpr const char* domain = "sndfile";

int subformat(CommonFormat type) {
    switch (type) {
    case CommonFormat::float32:
        return SF_FORMAT_FLOAT;
    case CommonFormat::float64:
        return SF_FORMAT_DOUBLE;
    case CommonFormat::int16:
        return SF_FORMAT_PCM_16;
    case CommonFormat::int32:
        return SF_FORMAT_PCM_32;
    case CommonFormat::other:
        break;
    }
    return 0;
}

Error fileError(SNDFILE* file, const std::string& what) {
    const int code = sf_error(file);
    return Error(domain, code, what + ": " + sf_error_number(code));
}

} // namespace

// The file as the writer and the sync rounds share it. Frames gather in `pending` and go to
// the file a few hundred kilobytes at a time, or when a round comes: a write of a whole second
// costs the kernel about half as much per byte as ten writes of a tenth. A round first hands
// the gathered frames to the file, then rewrites the header, under the lock between two writes,
// so that the header never names a frame the file lacks; after the close the file is gone and a
// round only syncs. A failed write of the gathered frames is kept for the writer to throw.
struct CaptureFile::Shared {
    // About two thirds of a second of 48 kHz stereo float frames.
    static constexpr std::size_t gatherBytes = 256 * 1024;

    std::mutex lock;
    SNDFILE* file = nullptr;
    bool headerStale = false;
    AudioFormat format;
    std::vector<std::byte> pending; // interleaved frames not yet written
    std::optional<Error> failure;

    // With the lock: writes the gathered frames; a short write is kept as the failure.
    void writePending() {
        const std::size_t frameBytes = format.bytesPerSample() * format.channels;
        const auto frames = static_cast<sf_count_t>(pending.size() / frameBytes);
        if (frames == 0 || file == nullptr)
            return;
        const void* data = pending.data();
        sf_count_t written = 0;
        switch (format.commonFormat) {
        case CommonFormat::float32:
            written = sf_writef_float(file, static_cast<const float*>(data), frames);
            break;
        case CommonFormat::float64:
            written = sf_writef_double(file, static_cast<const double*>(data), frames);
            break;
        case CommonFormat::int16:
            written = sf_writef_short(file, static_cast<const short*>(data), frames);
            break;
        case CommonFormat::int32:
            written = sf_writef_int(file, static_cast<const int*>(data), frames);
            break;
        case CommonFormat::other:
            break;
        }
        pending.clear();
        if (written > 0)
            headerStale = true;
        if (written != frames && !failure)
            failure = fileError(file, "a capture file write fell short");
    }
};

std::unique_ptr<CaptureFile> CaptureFile::open(const std::filesystem::path& path,
                                               const AudioFormat& format, DiskSync* sync) {
    const int sub = subformat(format.commonFormat);
    const double sampleRate = format.sampleRate;
    const std::uint32_t channels = format.channels;
    // libsndfile keeps whole-hertz rates; capture rates are whole numbers.
    if (sub == 0 || channels == 0 || channels > 1024 || !std::isfinite(sampleRate) ||
        sampleRate < 1 || sampleRate > 1e7)
        throw Error(domain, SF_ERR_UNSUPPORTED_ENCODING,
                    "a capture format that a capture file cannot hold");

    // Replaces a file of that name; a link in its place is removed, never written through.
    ::unlink(path.c_str());
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw Error::posix(errno, "could not create " + path.filename().string());

    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(sampleRate));
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_CAF | sub | SF_ENDIAN_LITTLE;
    // The descriptor stays ours (closed after sf_close) so that no failure path closes it twice.
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) {
        const int code = sf_error(nullptr);
        ::close(fd);
        throw Error(domain, code,
                    "could not open " + path.filename().string() + ": " + sf_error_number(code));
    }
    auto shared = std::make_shared<Shared>();
    shared->file = file;
    shared->format = format;
    shared->pending.reserve(Shared::gatherBytes);
    // The rounds sync a copy of the descriptor, which may outlive this object by a round.
    auto copy = std::make_shared<FileDescriptor>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy->get() < 0) {
        const int error = errno;
        sf_close(file);
        ::close(fd);
        throw Error::posix(error, "could not open " + path.filename().string());
    }
    // Each round first brings the header's sizes up to the frames written, so a file whose
    // process died before closing it reads back all but its last second; rewriting the header
    // after every write cost more than the write.
    auto job = (sync ? *sync : DiskSync::shared()).add([copy, shared, failed = false]() mutable {
        {
            std::lock_guard guard(shared->lock);
            shared->writePending();
            if (shared->file != nullptr && shared->headerStale) {
                sf_command(shared->file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
                shared->headerStale = false;
            }
        }
        if (::fdatasync(copy->get()) != 0 && !failed) {
            const int error = errno;
            failed = true;
            audioLog().error("a capture file could not be brought to the disk (error " +
                             Error::codeWithMeaning(error) + ")");
        }
    });
    return std::unique_ptr<CaptureFile>(
        new CaptureFile(std::move(shared), fd, format, std::move(job)));
}

CaptureFile::CaptureFile(std::shared_ptr<Shared> shared, int fd, const AudioFormat& format,
                         std::shared_ptr<DiskSync::Job> sync)
    : shared_(std::move(shared)), fd_(fd), sync_(std::move(sync)), format_(format) {}

CaptureFile::~CaptureFile() {
    {
        std::lock_guard guard(shared_->lock);
        shared_->writePending();
        sf_close(shared_->file);
        shared_->file = nullptr;
    }
    ::close(fd_);
    sync_->mark();
    sync_->close();
}

void CaptureFile::write(const PcmBuffer& buffer) {
    const AudioFormat& format = buffer.format();
    if (format.channels != format_.channels || format.commonFormat != format_.commonFormat ||
        !(format.sampleRate == format_.sampleRate))
        throw Error(domain, SF_ERR_UNSUPPORTED_ENCODING,
                    "a buffer of another format than the file's");
    const std::int64_t frames = buffer.frameLength();
    if (frames <= 0)
        return;

    const std::uint32_t channels = format.channels;
    const std::size_t sampleBytes = format.bytesPerSample();
    const std::size_t n = static_cast<std::size_t>(frames);
    const std::size_t bytes = n * channels * sampleBytes;

    std::lock_guard guard(shared_->lock);
    if (shared_->failure)
        throw *shared_->failure;
    std::vector<std::byte>& pending = shared_->pending;
    if (!format.interleaved && channels > 1) {
        const std::size_t at = pending.size();
        pending.resize(at + bytes);
        std::byte* to = pending.data() + at;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const auto* from = static_cast<const std::byte*>(buffer.planeData(c));
            for (std::size_t f = 0; f < n; ++f)
                std::memcpy(to + (f * channels + c) * sampleBytes, from + f * sampleBytes,
                            sampleBytes);
        }
    } else {
        const auto* from = static_cast<const std::byte*>(buffer.planeData(0));
        pending.insert(pending.end(), from, from + bytes);
    }
    framesWritten_ += frames;
    sync_->mark();
    if (pending.size() >= Shared::gatherBytes) {
        shared_->writePending();
        if (shared_->failure)
            throw *shared_->failure;
    }
}

} // namespace korvu::audio
