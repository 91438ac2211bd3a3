#pragma once

#include "core/async/SerialQueue.h"
#include "core/async/Task.h"
#include "core/http/Request.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace korvu::dictation {

// The local copy of one dictation's audio: raw 16 kHz mono 16-bit PCM appended on a queue of
// its own, so that the microphone's audio thread never waits on the disk. The first failed
// write is reported once; nothing is written after it.
class DictationAudioFile {
public:
    static constexpr std::string_view queueLabel = "example.korvu.dictation-file";

    // Appends all of `data` to the open file descriptor or throws; the default loops over short
    // writes. Tests give one that fails.
    using Writer = std::function<void(int fd, std::string_view data)>;

    // Creates an empty file with mode 0600 at `path` (replacing one of that name) and opens it
    // for writing; throws korvu::Error when it cannot.
    explicit DictationAudioFile(const std::filesystem::path& path, Writer writer = {});
    ~DictationAudioFile();
    DictationAudioFile(const DictationAudioFile&) = delete;
    DictationAudioFile& operator=(const DictationAudioFile&) = delete;

    // Any thread; returns at once. Empty data is ignored.
    void write(http::Bytes data);
    void write(const std::uint8_t* data, std::size_t size);
    // Waits for the writes queued before it; whether one of them failed.
    bool incomplete();
    // Flushes and closes after the writes queued before it: the bytes written and whether
    // every write succeeded. Later writes are dropped; a second close gives the same pair.
    // The file must outlive the returned task.
    Task<std::pair<std::int64_t, bool>> close();
    // Runs on the file's queue at the first failed write; set it before writing.
    void setOnFailure(std::function<void()> onFailure);

private:
    struct State;
    // Holds the queue by pointer: the last reference to a task may go on the queue's own
    // thread, which must not be the one to destroy the queue.
    static Task<std::pair<std::int64_t, bool>> closeOn(SerialQueue* queue,
                                                       std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::shared_ptr<SerialQueue> queue_;
};

} // namespace korvu::dictation
