/*
 * Takes buffers from the capture stream and turns them into recorded blocks. A delivery is
 * filtered, copied into a reused buffer, metered if it is float microphone audio, and handed to
 * the intake, whose mixer calls back with finished blocks. Each block goes to the files first, and
 * only a written one is reported as levels and offered to the uploader. A route watch runs beside
 * this and reaches the mixer only through a shared mailbox. Closing shuts the entrance, drains the
 * intake and closes the files, in that order.
 */
#include "audio/AudioSink.h"

#include "audio/AudioFormatKey.h"
#include "audio/AudioRouteWatch.h"
#include "core/Error.h"
#include "core/Logger.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace korvu::audio {

using platform::media::OutputType;
using platform::media::SampleType;

namespace {

// Failures and the recovery line share this key, which lets the log fold repeated failures into
// one line until the key is cleared.
constexpr std::string_view writeFailureKey = "recording-file-write";

const Logger& captureLog() {
    static const Logger logger("capture");
    return logger;
}

// There is no default case, so a compiler can warn when a sample type is added without a mapping.
CommonFormat commonFormat(SampleType type) {
    switch (type) {
    case SampleType::float32:
        return CommonFormat::float32;
    case SampleType::float64:
        return CommonFormat::float64;
    case SampleType::int16:
        return CommonFormat::int16;
    case SampleType::int32:
        return CommonFormat::int32;
    case SampleType::other:
        break;
    }
    return CommonFormat::other;
}

// The audio format of a buffer's description, when one can be made of it.
std::optional<AudioFormat> audioFormat(const platform::media::PcmFormat& format) {
    // The finite check is needed besides the sign check: not-a-number compares false with
    // everything, so "<= 0" alone would let it through.
    if (!std::isfinite(format.sampleRate) || format.sampleRate <= 0 || format.channels == 0 ||
        format.channels > 1024 || format.sampleType == SampleType::other)
        return std::nullopt;
    return AudioFormat{format.sampleRate, format.channels, commonFormat(format.sampleType),
                       format.interleaved};
}

} // namespace

AudioSink::AudioSink(std::filesystem::path directory, std::shared_ptr<AudioUploadSink> uploader,
                     std::optional<std::string> microphone, OnError onError, OnLevels onLevels,
                     Environment environment)
    : uploader_(std::move(uploader)), onError_(std::move(onError)), onLevels_(std::move(onLevels)),
      localize_(std::move(environment.localize)) {
    // Made before the intake because the mixer's block callback writes to it. The member order
    // matters too: the intake is declared later and so destroyed first, while the files still
    // exist.
    files_ = std::make_unique<RecordingFiles>(directory, RecordingFiles::Log{},
                                              std::move(environment.filesWriter));

    const auto clock = environment.clock ? environment.clock
                                         : std::make_shared<platform::media::SystemHostClock>();
    // The host clock and the wall clock are read back to back, so both values name the same
    // moment: one places buffers on the timeline, the other dates the recording.
    epoch_ = clock->nowSeconds();
    originDate_ = std::chrono::system_clock::now();

    // The callbacks hold a plain pointer to this sink, so it must stay at one address; the deleted
    // copy operations also rule out moving it.
    auto mixer = std::make_unique<TimelineMixer>(
        epoch_, [this](TimelineMixer::Block block) { writeBlock(block); });
    audio_ = std::make_unique<RecordingAudio>(
        directory, std::move(mixer), [](const std::string& line) { audioLog().notice(line); },
        onError_, localize_, std::move(environment.openArchive));

    // The uploader's calls only hand the work to its own executor; none waits.
    audio_->onMicrophoneFormat = [this](const RecordingAudio::MicrophoneFormat& format) {
        if (uploader_)
            uploader_->noteMicrophone(format.header());
    };
    TimelineMixer& mixerRef = audio_->mixer();
    mixerRef.report = [this](const std::string& record) {
        if (uploader_)
            uploader_->noteHealth(record);
    };

    const UserDefaults defaults =
        environment.defaults ? *environment.defaults : UserDefaults::standard();
    if (defaults.boolValue("KorvuEchoCancellerOff").value_or(false)) {
        mixerRef.echoCancellation = false;
        audioLog().notice("the echo canceller is off for this recording (KorvuEchoCancellerOff)");
    }

    // Made even when there are no devices to watch, so the mixer has a mailbox either way; it then
    // just stays empty.
    routes_ = std::make_shared<AudioRouteMailbox>();
    mixerRef.routes = routes_;
    if (environment.devices) {
        if (environment.routeExecutor)
            routeWatch_ =
                std::make_unique<AudioRouteWatch>(environment.devices, microphone, routes_,
                                                  Logger("audio"), *environment.routeExecutor);
        else
            routeWatch_ = std::make_unique<AudioRouteWatch>(environment.devices, microphone,
                                                            routes_, Logger("audio"));
    }
}

// Stops only the watch, which may have been stopped by close already. The recording is not
// finished here, so the block count and the final health record exist only if close was called.
AudioSink::~AudioSink() {
    if (routeWatch_)
        routeWatch_->stop();
}

std::string AudioSink::text(std::string_view key) const {
    return localize_ ? localize_(key) : std::string(key);
}

// Called by the mixer, also while close drains it. A failure ends here and does not travel back
// into the mixer, so later blocks are still tried.
void AudioSink::writeBlock(const TimelineMixer::Block& block) {
    try {
        files_->write(block);
    } catch (const std::exception& failure) {
        const auto* error = dynamic_cast<const Error*>(&failure);
        // One failure however many blocks it costs (a full disk fails every block).
        captureLog().log(LogLevel::error,
                         std::string("the recording file could not be written: ") +
                             (error ? error->description() : std::string(failure.what())),
                         writeFailureKey);
        writeFailing_ = true;
        // The user-facing callback runs for each failed block; only the log line is folded.
        if (onError_)
            onError_(text("capture.saveFailed"));
        return;
    }
    // Reads and resets the flag in one step, so recovery is logged once, at the first block
    // written after a failure. If blocks 3 and 5 fail, block 4 clears the key and block 5 logs a
    // new line.
    if (std::exchange(writeFailing_, false))
        captureLog().cleared(writeFailureKey, "the recording file is written again");
    if (onLevels_)
        onLevels_(block.levels[0], block.levels[1]);
    // Comes after the write, so the uploader is not offered a sequence whose block failed to reach
    // the files.
    if (uploader_)
        uploader_->enqueue(block.sequence);
}

void AudioSink::stream(platform::media::CaptureStreamId stream,
                       const platform::media::SampleBuffer& buffer, OutputType type) {
    if (closed_)
        return;
    if (type == OutputType::screen || (type == OutputType::microphone && microphoneDrill))
        return;
    if (!buffer.isValid() || !buffer.isDataReady())
        return;
    const auto description = buffer.pcmFormat();
    if (!description)
        return;
    const auto format = audioFormat(*description);
    if (!format)
        return;
    // A buffer without frames holds nothing to copy or lose; the intake would drop it anyway.
    if (buffer.sampleCount() <= 0)
        return;

    // One copy buffer serves every delivery of a format: a fresh one per buffer cost an
    // allocation and the zeroing of memory the copy overwrites at once.
    std::optional<PcmBuffer>& pcm = copies_[type == OutputType::microphone ? 1 : 0];
    if (!pcm || !(AudioFormatKey(pcm->format()) == AudioFormatKey(*format)) ||
        pcm->frameCapacity() < buffer.sampleCount()) {
        // Frees the old memory before asking for the new. If making the buffer fails, the slot
        // stays empty and the next delivery tries again.
        pcm.reset();
        try {
            pcm.emplace(*format, buffer.sampleCount());
        } catch (const Error&) {
            return; // no buffer of that size can be made
        }
    }
    // Needed on each delivery: after 4800 frames, a delivery of 480 reuses the same memory, and
    // the old length would pass on 4320 stale frames.
    pcm->setFrameLength(buffer.sampleCount());

    std::vector<platform::media::BufferRegion> regions;
    // The bytes of one plane. For 480 stereo float frames, a stride of 2 gives 480 * 2 * 4 = 3840
    // bytes in a single plane; separate channels give 1920 in each of two.
    const std::size_t regionBytes = static_cast<std::size_t>(pcm->frameLength()) *
                                    pcm->planeStride() * format->bytesPerSample();
    for (std::uint32_t p = 0; p < pcm->planeCount(); ++p)
        regions.push_back({static_cast<std::byte*>(pcm->planeData(p)), regionBytes});
    const std::int32_t status = buffer.copyPcmData(regions);
    if (status != platform::media::copySucceeded) {
        captureLog().error("an audio buffer could not be copied: OSStatus " +
                           std::to_string(status));
        // Reported once in the sink's life; the flag is not reset when copying works again.
        if (!copyFailureReported_) {
            copyFailureReported_ = true;
            if (reportError)
                reportError(text("capture.audioGap"));
        }
        return;
    }

    const bool microphone = type == OutputType::microphone;
    // Other sample types skip the meter but are still recorded.
    if (microphone && format->commonFormat == CommonFormat::float32) {
        // The first channel, read in place: interleaved frames are `channels` floats apart.
        const std::uint32_t stride = format->interleaved ? std::max(format->channels, 1u) : 1u;
        meter_->update(pcm->floatData(0), pcm->frameLength(), stride);
    }
    // The next delivery of this source overwrites the buffer, so the intake must be done with it,
    // or have copied it, when this returns.
    audio_->receive(*pcm, buffer.presentationSeconds(),
                    microphone ? TimelineMixer::Source::microphone : TimelineMixer::Source::system,
                    stream);
}

std::int64_t AudioSink::close() {
    if (closed_)
        return count_;
    // Set first, so buffers that still arrive are dropped while the rest is drained.
    closed_ = true;
    if (routeWatch_)
        routeWatch_->stop();
    // Finishing can emit last blocks through writeBlock, so the files must still be open. The
    // final report is taken afterwards to cover those blocks too.
    count_ = audio_->finish();
    finalHealth_ = audio_->mixer().finalReport();
    files_->close();
    return count_;
}

void AudioSink::watchMicrophone(TimelineMixer::MicrophoneHook hook) {
    audio_->mixer().onMicrophone = std::move(hook);
}

void AudioSink::streamReplaced() {
    // The drill silences the microphone to provoke a stall; if it lasted beyond the replacement,
    // the new stream would seem just as dead.
    microphoneDrill = false;
    audio_->streamReplaced();
}

} // namespace korvu::audio
