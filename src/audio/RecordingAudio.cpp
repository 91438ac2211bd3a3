/*
 * Filters, archives and forwards capture buffers. A buffer must first belong to the current
 * stream; then its format is compared with the last one of its source, and a change starts a new
 * archive part. The raw copy is written before the mixer gets the buffer, so a format the mixer
 * refuses is still archived. Archive failures and refused formats are logged without stopping the
 * recording. streamReplaced lets another stream take over, and finish closes everything for good.
 */
#include "audio/RecordingAudio.h"

#include "audio/CaptureFile.h"
#include "core/Error.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

namespace korvu::audio {

namespace {

// Far beyond any rate; keeps the conversions to integers defined for any input.
constexpr double rateLimit = 1e15;

// Truncates for log lines, while the format callback gets the rounded value: 44099.6 is logged as
// 44099 but reported as 44100. NaN fails the comparison and gives 0, as do infinities.
std::int64_t truncatedHertz(double rate) {
    return std::abs(rate) < rateLimit ? static_cast<std::int64_t>(rate) : 0;
}

std::int64_t roundedHertz(double rate) {
    return std::abs(rate) < rateLimit ? static_cast<std::int64_t>(std::round(rate)) : 0;
}

std::string channelText(std::uint32_t channels) {
    return channels == 1 ? "1 channel" : std::to_string(channels) + " channels";
}

} // namespace

std::string RecordingAudio::MicrophoneFormat::header() const {
    return std::to_string(sampleRate) + ";" + std::to_string(channels) + ";" +
           std::to_string(framesPerBuffer);
}

RecordingAudio::RecordingAudio(std::filesystem::path directory,
                               std::unique_ptr<TimelineMixer> mixer, Log log,
                               ReportError reportError, Localize localize, OpenArchive openArchive)
    : mixer_(std::move(mixer)), directory_(std::move(directory)), log_(std::move(log)),
      reportError_(std::move(reportError)), localize_(std::move(localize)),
      openArchive_(openArchive ? std::move(openArchive) : OpenArchive(openFile)) {
    if (!mixer_)
        throw Error("KorvuAudio", 3, "the recording audio needs a mixer");
    // Copies the member, because the `log` parameter has already been moved from.
    mixer_->log = log_;
}

RecordingAudio::ArchiveWriter RecordingAudio::openFile(const std::filesystem::path& path,
                                                       const AudioFormat& format) {
    // std::function needs a copyable callable, hence the shared pointer. The file stays open for
    // as long as some copy of the writer holds it.
    std::shared_ptr<CaptureFile> file = CaptureFile::open(path, format);
    return [file](const PcmBuffer& buffer) { file->write(buffer); };
}

const char* RecordingAudio::sourceName(Source source) {
    return source == Source::microphone ? "microphone" : "system";
}

std::string RecordingAudio::partFileName(Source source, std::int64_t number) {
    std::string name = sourceName(source);
    if (number > 1)
        name += "-" + std::to_string(number);
    return name + ".caf";
}

void RecordingAudio::receive(const PcmBuffer& buffer, double time, Source source, StreamId stream) {
    if (finished_ || buffer.frameLength() <= 0)
        return;

    // Retired streams must be ruled out before a current one is chosen. After streamReplaced there
    // is no current stream, and a late buffer of the old one would otherwise be adopted again.
    if (std::find(retired_.begin(), retired_.end(), stream) != retired_.end()) {
        staleBuffers_ += 1;
        return;
    }
    // The first accepted buffer decides the stream. From then on a different stream is counted as
    // stale until streamReplaced is called.
    if (!current_) {
        current_ = stream;
        generation_ += 1;
    } else if (*current_ != stream) {
        staleBuffers_ += 1;
        return;
    }

    const AudioFormat& format = buffer.format();
    const AudioFormatKey key(format);
    const auto known = formats_.find(source);
    if (known != formats_.end() && known->second == key) {
        archive(buffer, source);
    } else {
        const bool first = known == formats_.end();
        const auto part = archives_.find(source);
        // The number is read before the entry is overwritten. Going from format A to B and back to
        // A gives parts 1, 2 and 3, as a return to an earlier format does not reopen its file. The
        // fresh entry also clears `failed`, so archiving resumes after a failed part.
        const std::int64_t number = part == archives_.end() ? 1 : part->second.number + 1;
        archives_[source] = ArchivePart{number, {}, false};
        formats_[source] = key;

        std::string line = std::string(sourceName(source)) + " format ";
        if (!first)
            line += "changed to ";
        line += std::to_string(truncatedHertz(format.sampleRate)) + " Hz, " +
                channelText(format.channels) + ", " + std::to_string(buffer.frameLength()) +
                " frames per buffer";
        if (!first)
            line += ", archive part " + std::to_string(number);
        if (log_)
            log_(line);

        if (source == Source::microphone) {
            // A new microphone path invalidates what the canceller learnt.
            if (!first)
                mixer_->microphoneChanged();
            if (onMicrophoneFormat)
                onMicrophoneFormat(MicrophoneFormat{roundedHertz(format.sampleRate),
                                                    static_cast<std::int64_t>(format.channels),
                                                    buffer.frameLength()});
        }
        // The new part has no writer yet; this call opens its file with the buffer that brought
        // the new format.
        archive(buffer, source);
    }

    if (mixer_->append(buffer, time, source)) {
        // Forgetting the refusal means that if the same format fails again later, it is reported
        // again.
        refused_.erase(source);
        return;
    }
    // Buffers keep arriving in a refused format, so the gap is reported once per source and
    // format, not once per buffer.
    const auto refused = refused_.find(source);
    if (refused != refused_.end() && refused->second == key)
        return;
    refused_[source] = key;
    if (log_)
        log_(std::string(sourceName(source)) + " audio at " +
             std::to_string(truncatedHertz(format.sampleRate)) + " Hz, " +
             std::to_string(format.channels) + " channels could not be converted");
    if (reportError_)
        reportError_(localize_ ? localize_("capture.audioGap") : std::string("capture.audioGap"));
}

// Opens the file on a part's first buffer. A failure to open or write ends only this part: the
// exception stops here, the mixer still gets the buffer, and later buffers skip the part until a
// format change replaces it.
void RecordingAudio::archive(const PcmBuffer& buffer, Source source) {
    const auto found = archives_.find(source);
    if (found == archives_.end() || found->second.failed)
        return;
    ArchivePart& part = found->second;
    const std::string name = partFileName(source, part.number);
    try {
        if (!part.writer)
            part.writer = openArchive_(directory_ / name, buffer.format());
        if (!part.writer)
            throw Error("KorvuAudio", 4, "no capture file writer");
        part.writer(buffer);
    } catch (const std::exception& failure) {
        const auto* error = dynamic_cast<const Error*>(&failure);
        part.failed = true;
        part.writer = nullptr;
        if (log_)
            log_(name + " stopped after a failed write (error " +
                 (error ? error->codeWithMeaning() : Error::codeWithMeaning(failure)) + ")");
    }
}

void RecordingAudio::streamReplaced() {
    if (finished_)
        return;
    // Without an accepted buffer there is no stream to retire, but the mixer is told of the
    // interruption either way.
    if (current_) {
        retired_.push_back(*current_);
        current_.reset();
    }
    mixer_->sourcesInterrupted();
}

std::string RecordingAudio::summary(Source source) const {
    const SourceTimeline::Counts counts = mixer_->counts(source);
    std::string drift = "not measured";
    if (counts.driftPpm) {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f ppm", *counts.driftPpm);
        drift = text;
    }
    return std::string(sourceName(source)) + " gaps " + std::to_string(counts.gaps) +
           ", overlaps " + std::to_string(counts.overlaps) + ", samples inserted " +
           std::to_string(counts.inserted) + ", removed " + std::to_string(counts.removed) +
           ", drift " + drift;
}

std::int64_t RecordingAudio::finish() {
    if (finished_)
        return mixer_->nextBlock();
    // Set before the mixer finishes, so that even if that call throws, a later finish only returns
    // the count and receive drops its buffers.
    finished_ = true;
    mixer_->finish();
    // Dropping the parts releases their writers, and with them the capture files that openFile
    // opened.
    archives_.clear();
    current_.reset();
    retired_.clear();
    if (log_)
        log_("audio at stop: " + summary(Source::microphone) + "; " + summary(Source::system) +
             "; stale buffers " + std::to_string(staleBuffers_) + ", streams " +
             std::to_string(generation_));
    return mixer_->nextBlock();
}

} // namespace korvu::audio
