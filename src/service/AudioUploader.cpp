/*
 * Sends a growing recording to the service block by block while other threads report what has been
 * written. Posted calls raise the available counts and start at most one worker, whose pass first
 * asks the service how much it holds, then cuts and sends batches until sent catches up with
 * available. A failure ends the pass and is turned into a refusal, a hand-over wait or a
 * backed-off retry, after which the position is usually asked for again. Finishing fixes the
 * expected size, then polls that same state, starting the worker itself when one is due. Fields
 * are read and written on the strand, so a value may have changed after any co_await.
 */
#include "service/AudioUploader.h"

#include "audio/RecordingFiles.h"
#include "audio/TimelineMixer.h"
#include "core/Error.h"
#include "core/async/Await.h"
#include "core/files/FileDescriptor.h"
#include "core/json/JsonReader.h"
#include "service/HandoverError.h"
#include "service/LocalAPI.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace korvu::service {

using audio::AudioLayout;
using audio::AudioUploadBody;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::int64_t blockBytes = AudioUploadBatch::trackBlockBytes;
// Far beyond a three-hour recording, and small enough that no offset or product overflows.
constexpr std::int64_t largestTrackBytes = std::int64_t{1} << 50;
// Upper bound for sequences and counts: any count up to this can be multiplied by blockBytes
// without passing largestTrackBytes.
constexpr std::int64_t largestBlocks = largestTrackBytes / blockBytes;
// A hand-over's wait is taken as given up to this (keeps the time point arithmetic finite).
constexpr std::int64_t longestHandoverWaitMs = 24LL * 3600 * 1000;

// Opens the track file for the pass: it must be a regular file, not a symbolic link. O_NOFOLLOW
// refuses a link and the status of what was opened anything else, with no look-up beforehand.
std::unique_ptr<FileDescriptor> openSource(const std::filesystem::path& source) {
    // O_NONBLOCK matters for what is not a regular file: opening a named pipe without a writer
    // would otherwise block the strand before the status check below could refuse it.
    const int opened = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (opened < 0 && errno == ELOOP)
        throw AudioUploadBody::invalidFileName("the track file is not a regular file");
    if (opened < 0)
        throw Error::posix(errno, "open of the track file");
    auto fd = std::make_unique<FileDescriptor>(opened);
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        throw Error::posix(errno, "status of the track file");
    if (!S_ISREG(st.st_mode))
        throw AudioUploadBody::invalidFileName("the track file is not a regular file");
    return fd;
}

// Rounds up, so a partial last block counts as one: 2 * blockBytes + 1 gives 3, and 0 gives 0.
// Testing the remainder avoids adding to `bytes` before the division.
std::int64_t blocksFor(std::int64_t bytes) {
    return bytes / blockBytes + (bytes % blockBytes > 0 ? 1 : 0);
}

} // namespace

std::shared_ptr<AudioUploader>
AudioUploader::make(std::string meetingId, std::filesystem::path source, AudioLayout sourceLayout,
                    std::optional<AudioLayout> layout, RememberTracks rememberTracks, Log log,
                    Transport transport, Executor& executor) {
    return std::make_shared<AudioUploader>(Passkey{}, std::move(meetingId), std::move(source),
                                           sourceLayout, layout, std::move(rememberTracks),
                                           std::move(log), std::move(transport), executor);
}

// An absent layout falls back to the source's, but does not count as the service having said
// tracks: comparing an empty optional with a value is false. When the start did say tracks, the
// fact is taken as already remembered and the callback is not called again. The initializers read
// layout_'s and levelsSource_'s inputs from members declared before them, so the declaration order
// in the class matters.
AudioUploader::AudioUploader(Passkey, std::string meetingId, std::filesystem::path source,
                             AudioLayout sourceLayout, std::optional<AudioLayout> layout,
                             RememberTracks rememberTracks, Log log, Transport transport,
                             Executor& executor)
    : meetingId_(std::move(meetingId)), source_(std::move(source)), sourceLayout_(sourceLayout),
      layout_(layout.value_or(sourceLayout)), tracksSaid_(layout == AudioLayout::tracks),
      tracksRemembered_(tracksSaid_), rememberTracks_(std::move(rememberTracks)),
      levelsSource_(source_.parent_path() / "levels.bin"),
      transport_(transport ? std::move(transport) : Transport([](Request request) {
          return AudioUploadBatch::send(std::move(request));
      })),
      log_(log ? std::move(log)
               : Log([](const std::string& line) { audio::audioLog().notice(line); })),
      strand_(executor) {}

// A later header replaces one still unsent; it stays until a request that carried it succeeds.
void AudioUploader::noteMicrophone(std::string header) {
    strand_.post([self = shared_from_this(), header = std::move(header)]() mutable {
        self->microphone_ = std::move(header);
    });
}

void AudioUploader::noteHealth(std::string record) {
    strand_.post([self = shared_from_this(), record = std::move(record)]() mutable {
        self->health_.push_back(std::move(record));
        // Drops from the front, so the newest records survive: with eight held, a ninth pushes out
        // the oldest.
        while (self->health_.size() > heldHealthRecords)
            self->health_.pop_front();
    });
}

// Sequences count from zero, so sequence 4 means five blocks are available. Taking the maximum
// makes repeated or late calls harmless, as the counts never go down here.
void AudioUploader::enqueue(std::int64_t sequence) {
    if (sequence < 0 || sequence >= largestBlocks)
        return; // not a block of any recording
    strand_.post([self = shared_from_this(), sequence] {
        self->availableBlocks_ = std::max(self->availableBlocks_, sequence + 1);
        self->availableTrackBytes_ =
            std::max(self->availableTrackBytes_, self->availableBlocks_ * blockBytes);
        self->startWorkerIfNeeded();
    });
}

// Safe to call at any time on the strand: it does nothing while a pass runs, during a retry wait,
// after cancellation or a refusal, or with nothing left to send. A running pass needs no second
// start because its loop rereads availableBlocks_.
void AudioUploader::startWorkerIfNeeded() {
    if (cancelled_ || refused_ || worker_ || strand_.clock().monotonicNow() < retryAfter_ ||
        sentBlocks_ >= availableBlocks_)
        return;
    worker_ = spawn(strand_, sendPending(shared_from_this()));
}

// The parameter holds a reference for the whole pass. Clearing the handle afterwards is what lets
// the next worker start, so pass() has to turn its failures into state instead of throwing them.
Task<void> AudioUploader::sendPending(std::shared_ptr<AudioUploader> self) {
    co_await self->pass();
    self->worker_ = {};
}

AudioUploadBatch::Input AudioUploader::batchInput() const {
    AudioUploadBatch::Input in;
    in.meetingId = meetingId_;
    in.levelsSource = levelsSource_;
    in.sourceLayout = sourceLayout_;
    in.layout = layout_;
    in.sentBlocks = sentBlocks_;
    in.availableBlocks = availableBlocks_;
    in.availableTrackBytes = availableTrackBytes_;
    in.batchFrames = batchFrames_;
    in.microphone = microphone_;
    // One health record travels per batch; the rest wait their turn in the queue.
    if (!health_.empty())
        in.health = health_.front();
    return in;
}

// Runs synchronize, open and send in that order, and the first exception skips what is left.
// Exceptions are carried out of the catch blocks in `failure` because co_await is not allowed
// inside a handler and the file should be closed before the failure is dealt with.
Task<void> AudioUploader::pass() {
    std::exception_ptr failure;
    if (!synchronized_) {
        try {
            co_await synchronize();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    std::unique_ptr<FileDescriptor> file;
    if (!failure) {
        try {
            file = openSource(source_);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    while (!failure && sentBlocks_ < availableBlocks_ && !cancelled_) {
        AudioUploadBatch::Cut cut;
        try {
            cut = AudioUploadBatch::cut(file->get(), batchInput());
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        requestFrames_ = cut.frames;
        // Copied before the request is moved into the transport, to compare with the fields once
        // the reply is in.
        const std::optional<std::string> carriedMicrophone = cut.request.microphone;
        const std::optional<std::string> carriedHealth = cut.request.health;
        std::exception_ptr sendFailure;
        try {
            http::Bytes reply = co_await transport_(std::move(cut.request));
            (void)reply; // an audio reply's body says nothing
        } catch (...) {
            sendFailure = std::current_exception();
        }
        if (sendFailure) {
            // sentBlocks_ has not moved, so the next round cuts from the same position. Nothing
            // raises batchFrames_ again, so this uploader keeps to single blocks from here on.
            if (!cancelled_ && AudioUploadBatch::shrinksBatch(sendFailure, cut.frames)) {
                // The service takes no batches this large: the same blocks, one at a time.
                batchFrames_ = 1;
                continue;
            }
            failure = sendFailure;
            break;
        }
        // Cleared only if it is still the header that was sent. One noted while the request was
        // under way differs and must go with a later batch.
        if (carriedMicrophone && microphone_ == carriedMicrophone)
            microphone_.reset();
        // The queue may have dropped its front during the wait; popping without the comparison
        // would then lose a record that was never sent.
        if (carriedHealth && !health_.empty() && health_.front() == *carriedHealth)
            health_.pop_front();
        sentBlocks_ += cut.frames;
        failure_ = nullptr;
        retryDelay_ = firstRetry;
        // A single block getting through says nothing about larger batches, so it leaves their
        // failure count alone.
        if (cut.frames > 1)
            failedBatches_ = 0;
    }
    file.reset();
    if (failure)
        handleFailure(failure);
}

// Takes layout and position from the service's answer. synchronized_ is set last, so any throw on
// the way makes the next pass ask again.
Task<void> AudioUploader::synchronize() {
    http::Bytes reply = co_await transport_(AudioUploadBatch::stateQuery(meetingId_));

    const nlohmann::json document = json::JsonReader::parse(
        std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    const json::JsonReader state(document);
    state.requireObject();
    const std::int64_t bytes = state.integer("bytes");
    const bool complete = state.boolean("complete");
    const std::optional<std::string> said = state.optionalString("audioLayout");

    const std::optional<AudioLayout> layout = audio::audioLayoutFromRaw(said.value_or("mixed"));
    if (!layout)
        throw AudioUploadBody::corruptFile("the upload state names an unknown audio layout");
    if (*layout == AudioLayout::tracks) {
        if (sourceLayout_ == AudioLayout::mixed)
            throw LayoutRefused(LayoutRefused::Case::mixedFolder);
        tracksSaid_ = true;
        // The flag follows the callback: if storing throws, it stays false and the next
        // synchronization tries to store again.
        if (!tracksRemembered_) {
            if (rememberTracks_)
                rememberTracks_();
            tracksRemembered_ = true;
        }
        layout_ = AudioLayout::tracks;
    } else {
        if (tracksSaid_) {
            log_("the API said meeting " + meetingId_ + " takes two tracks and now says " +
                 (said ? *said : std::string("no layout")) +
                 "; its upload stops and the recording stays on this computer");
            throw LayoutRefused(LayoutRefused::Case::tracksWithdrawn);
        }
        layout_ = AudioLayout::mixed;
    }

    // Applies only to whole blocks within the limit given to finish. With 10 blocks expected,
    // heldUpTo at 12 blocks and 11 held by the service, the available count becomes 11 and the
    // check below passes.
    if (bytes > availableTrackBytes_ && bytes <= heldUpTo_ && bytes % blockBytes == 0) {
        // Sent from the file before a restart left those blocks in doubt on the disk.
        availableTrackBytes_ = bytes;
        availableBlocks_ = bytes / blockBytes;
    }
    if (bytes < 0 || bytes > availableTrackBytes_)
        throw AudioUploadBody::corruptFile("the service holds more audio than is on disk");
    if (complete) {
        if (bytes != availableTrackBytes_)
            throw AudioUploadBody::corruptFile("the service calls other audio complete");
        // Not computed by division: with a partial last block, 2.5 blocks are available as 3, and
        // rounding down would leave finish waiting for the third.
        sentBlocks_ = availableBlocks_;
    } else {
        sentBlocks_ = bytes / blockBytes; // a block held in part goes again whole
    }
    synchronized_ = true;
}

// Sorts a failure into three outcomes: a layout refusal is final, a hand-over with rotation
// details sets position and wait, and everything else, including a hand-over without those
// details, falls through to the back-off below.
void AudioUploader::handleFailure(const std::exception_ptr& error) {
    const auto now = strand_.clock().monotonicNow();
    try {
        std::rethrow_exception(error);
    } catch (const LayoutRefused& refusal) {
        refused_ = refusal.which();
        failure_ = error;
        return;
    } catch (const HandoverError& handover) {
        if (const auto* rotation = handover.rotation()) {
            handoverSeen_ = true;
            // A usable next sequence replaces the state query. A missing one, or one outside 0 to
            // availableBlocks_, makes the next pass synchronize first.
            const auto next = rotation->nextSequence;
            if (next && *next >= 0 && *next <= availableBlocks_) {
                sentBlocks_ = *next;
                synchronized_ = true;
            } else {
                synchronized_ = false;
            }
            const std::int64_t waitMs =
                std::clamp<std::int64_t>(rotation->retryAfterMs, 0, longestHandoverWaitMs);
            retryAfter_ = now + std::chrono::milliseconds(waitMs);
            // No timer is posted for this wait: the next enqueue after it, or the polling loop of
            // finish, starts the worker again.
            return;
        }
    } catch (...) {
    }
    // An ordinary failure: back off, ask the service where it stands before the next batch.
    failure_ = error;
    synchronized_ = false;
    // Counts only when the last batch cut held more than one block; the second such failure
    // without a successful larger batch in between drops to single blocks.
    if (requestFrames_ > 1 && ++failedBatches_ >= 2)
        batchFrames_ = 1;
    // Successive failures wait 100, 200, 400, 800 and then 1000 ms; a sent batch sets the delay
    // back to 100.
    const Steady::duration delay = retryDelay_;
    retryDelay_ = std::min<Steady::duration>(2 * delay, longestRetry);
    retryAfter_ = now + delay;
    if (cancelled_)
        return;
    // Holds only a weak reference, so a pending retry does not keep a discarded uploader alive.
    strand_.postAfter(delay, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->startWorkerIfNeeded();
    });
}

Task<void> AudioUploader::finish(ExpectedBlocks expected) {
    // Counts beyond any recording are refused by finishBytes, not multiplied.
    const std::int64_t bytes =
        expected.count > largestBlocks ? largestTrackBytes + 1 : expected.count * blockBytes;
    return finishBytes(shared_from_this(), bytes);
}

Task<void> AudioUploader::finish(ExpectedBytes expected) {
    return finishBytes(shared_from_this(), expected.count, expected.heldUpTo);
}

// `self` is taken by value so that the coroutine owns the uploader across its suspensions. The
// switch to the strand must come before any field is touched.
Task<void> AudioUploader::finishBytes(std::shared_ptr<AudioUploader> self, std::int64_t expected,
                                      std::int64_t heldUpTo) {
    co_await switchTo(self->strand_);
    AudioUploader& u = *self;
    if (u.cancelled_)
        throw Cancelled();
    if (expected > largestTrackBytes)
        throw AudioUploadBody::corruptFile("more audio expected than a recording holds");
    u.heldUpTo_ = std::min(heldUpTo, largestTrackBytes);
    const std::int64_t blocks = blocksFor(expected);
    // Replaces the block-rounded byte count with the exact one: an expected 2.5 blocks becomes 3
    // blocks and 2.5 blocks' bytes. A smaller expectation leaves the available counts alone and
    // only shortens what is waited for.
    if (expected >= u.availableTrackBytes_) {
        u.availableBlocks_ = blocks;
        u.availableTrackBytes_ = expected;
        // Seen before all the audio was known: asked again against the whole recording.
        if (u.failure_ && belongsToRecording(u.failure_)) {
            u.failure_ = nullptr;
            u.synchronized_ = false;
        }
    }
    korvu::Clock& clock = u.strand_.clock();
    const auto start = clock.monotonicNow();
    for (;;) {
        // Tested first, so audio that has fully arrived counts as success even if a cancellation
        // or failure was recorded as well.
        if (u.sentBlocks_ >= blocks)
            co_return;
        if (u.cancelled_)
            throw Cancelled();
        if (u.refused_)
            throw LayoutRefused(*u.refused_);
        // All the audio is known now: a failure of the recording itself will not heal.
        if (u.failure_ && belongsToRecording(u.failure_))
            std::rethrow_exception(u.failure_);
        const auto now = clock.monotonicNow();
        if (!u.worker_ && now >= u.retryAfter_ && u.sentBlocks_ < u.availableBlocks_)
            u.worker_ = spawn(u.strand_, sendPending(self));
        // Worked out anew each round from the same start: a hand-over met after 20 s moves the
        // limit from 30 s to 75 s after the start, not to 75 s from then.
        const auto deadline = start + (u.handoverSeen_ ? std::chrono::seconds(handoverPatience)
                                                       : std::chrono::seconds(finishPatience));
        if (now > deadline) {
            if (u.failure_)
                std::rethrow_exception(u.failure_);
            throw Error(std::string(LocalAPI::errorDomain), 2, resumeLaterMessage);
        }
        co_await sleepFor(finishPoll);
    }
}

// A refusal by the service is judged by its status alone; other errors by domain and code.
// Anything that is not an Error counts as passing, and so does null.
bool AudioUploader::belongsToRecording(const std::exception_ptr& error) {
    if (!error)
        return false;
    if (const std::optional<LocalAPI::Refusal> refused = LocalAPI::refusal(error))
        return refused->status == 400 || refused->status == 404 || refused->status == 410 ||
               refused->status == 422;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // An upload state about this meeting that does not decode.
        if (e.domain() == json::errorDomain)
            return true;
        return e.domain() == AudioUploadBody::fileErrorDomain &&
               (e.code() == AudioUploadBody::fileReadCorruptFile ||
                e.code() == AudioUploadBody::fileReadInvalidFileName);
    } catch (...) {
        return false;
    }
}

void AudioUploader::cancel() {
    strand_.post([self = shared_from_this()] {
        // Set before the worker is cancelled, so the pass that then fails neither retries with
        // smaller batches nor posts a retry timer.
        self->cancelled_ = true;
        if (self->worker_)
            self->worker_.cancel();
    });
}

Task<void> AudioUploader::cancellationTaken() {
    return waitForStrand(shared_from_this());
}

Task<void> AudioUploader::waitForStrand(std::shared_ptr<AudioUploader> self) {
    co_await switchTo(self->strand_);
}

Task<AudioUploader::Progress> AudioUploader::progress() {
    return readProgress(shared_from_this());
}

// Both counts are read in one step on the strand, so they belong to the same moment.
Task<AudioUploader::Progress> AudioUploader::readProgress(std::shared_ptr<AudioUploader> self) {
    co_await switchTo(self->strand_);
    co_return Progress{self->sentBlocks_, self->availableBlocks_};
}

std::optional<std::int64_t> AudioUploader::recoverableBytes(const std::filesystem::path& folder,
                                                            AudioLayout layout) {
    const std::optional<std::int64_t> whole = wholeBytes(folder, layout);
    if (!whole || layout != AudioLayout::tracks)
        return whole;
    // Of the tracks, only blocks that are known to be on the disk as written (see the synced
    // mark): after a power cut the file may end in zero-filled blocks.
    const std::int64_t bytes =
        audio::RecordingFiles::recoverableBlocks(folder, *whole / blockBytes) * blockBytes;
    if (bytes < 1)
        return std::nullopt;
    return bytes;
}

std::optional<std::int64_t> AudioUploader::wholeBytes(const std::filesystem::path& folder,
                                                      AudioLayout layout) {
    const std::filesystem::path file = folder / std::string(audio::fileName(layout));
    struct stat st {};
    // lstat reports on a link itself instead of its target, which is what lets the next check turn
    // links away.
    if (::lstat(file.c_str(), &st) != 0)
        throw Error::posix(errno, "status of " + file.filename().string());
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode))
        return std::nullopt; // no size to trust
    const std::int64_t size = st.st_size;
    // A tracks file spends 2 * blockBytes on each block of a track: a size of 5 * blockBytes holds
    // two whole blocks, so 2 * blockBytes per track. A mixed file is cut to an even size, 7 bytes
    // to 6.
    const std::int64_t bytes =
        layout == AudioLayout::tracks ? size / (2 * blockBytes) * blockBytes : size / 2 * 2;
    if (bytes < 1)
        return std::nullopt;
    return bytes;
}

} // namespace korvu::service
