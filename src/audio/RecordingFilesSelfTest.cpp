/*
 * Feeds a synthetic microphone and system source through the audio intake into a TimelineMixer and
 * keeps each emitted block twice, in the recording files and in memory. Once the intake has
 * finished and the files are closed, they are read back and compared byte for byte with the kept
 * blocks. The mix is then rebuilt from the stored tracks and must equal what the blocks themselves
 * mix to. The result is one JSON line on stdout, after which the scratch folder is removed.
 */
#include "audio/AudioSelfTests.h"
#include "audio/AudioUploadBody.h"
#include "audio/RecordingAudio.h"
#include "audio/RecordingFiles.h"
#include "audio/SelfTestSignals.h"
#include "core/files/TemporaryFolder.h"
#include "core/uuid/Uuid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace korvu::audio {

using namespace selftest;

namespace {

std::vector<std::uint8_t> readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        audioSelfTestFailed("recording files: " + path.filename().string() + " cannot be read");
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad())
        audioSelfTestFailed("recording files: " + path.filename().string() + " cannot be read");
    return bytes;
}

// Largest magnitude among little-endian 16-bit samples: the bytes 00 80 form 0x8000, which is
// -32768 and counts as 32768. An empty track gives 0, and a lone last byte is ignored.
std::int64_t peakOf(const std::vector<std::uint8_t>& track) {
    std::int64_t peak = 0;
    for (std::size_t i = 0; i + 1 < track.size(); i += 2) {
        const auto v =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(track[i] | (track[i + 1] << 8)));
        peak = std::max<std::int64_t>(peak, std::abs(static_cast<std::int64_t>(v)));
    }
    return peak;
}

} // namespace

void checkRecordingFiles() {
    const std::filesystem::path folder = TemporaryFolder::systemTemporaryDirectory() /
                                         ("korvu-tracks-check-" + Uuid::random().uppercased());
    // create_directory returns false without an error when the folder already exists, so both
    // results are tested.
    std::error_code made;
    if (!std::filesystem::create_directory(folder, made) || made)
        audioSelfTestFailed("recording files: the folder " + folder.string() + " cannot be made");

    std::vector<TimelineMixer::Block> blocks;
    std::int64_t count = 0;
    try {
        // Declared before the intake and so destroyed after it: the mixer's callback holds a
        // reference to these files.
        RecordingFiles files(folder);
        auto mixer = std::make_unique<TimelineMixer>(0.0, [&](TimelineMixer::Block block) {
            try {
                // The write has to come before the move below, after which the block's contents
                // can no longer be relied on.
                files.write(block);
            } catch (const std::exception& error) {
                audioSelfTestFailed(std::string("recording files: a block write failed: ") +
                                    error.what());
            }
            blocks.push_back(std::move(block));
        });
        mixer->echoCancellation = true;
        RecordingAudio audio(
            folder, std::move(mixer), [](const std::string&) {},
            [](const std::string& text) {
                audioSelfTestFailed("recording files: the intake reported \"" + text + "\"");
            },
            Localize{},
            [](const std::filesystem::path&, const AudioFormat&) {
                return RecordingAudio::ArchiveWriter([](const PcmBuffer&) {});
            });
        // The intake set the mixer's log to its own, which ignores texts.
        const auto stream = RecordingAudio::StreamId::next();

        // The microphone is driven far past full scale from 1.5 s to 2 s.
        FeedSource microphone = FeedSource::of(0.5, 48000, 480);
        // Loudness is chosen per buffer by its stamp, not per frame. A buffer lasts 480 / 48000 =
        // 0.01 s, so buffer 100 is stamped 1.5 s and buffer 150 is stamped 2.0 s: buffers 100 to
        // 149 get amplitude 3.0. The lambda refers to the local source, which must stay in place
        // while it is used.
        microphone.sample = [&microphone](std::int64_t k, std::int64_t, double t) {
            const double stamp = microphone.stamp(k);
            return (stamp >= 1.5 && stamp < 2.0 ? 3.0 : 0.5) * tone(t);
        };
        FeedSource system = FeedSource::of(0.5, 44100, 1024);
        system.sample = [](std::int64_t, std::int64_t, double t) { return 0.6 * tone(t, 440); };
        // Before each system buffer, every microphone buffer ending no later than it.
        std::int64_t k = 0;
        // System buffer 0 ends at 0.5 + 1024 / 44100 = 0.523 s, so microphone buffers 0 and 1,
        // ending at 0.51 and 0.52 s, go first.
        for (std::int64_t m = 0; system.end(m) <= 3.5; ++m) {
            while (microphone.end(k) <= 3.5 && microphone.end(k) <= system.end(m)) {
                audio.receive(microphone.make(k), microphone.stamp(k), Source::microphone, stream);
                ++k;
            }
            audio.receive(system.make(m), system.stamp(m), Source::system, stream);
        }
        // The last system buffer that fits ends near 3.495 s, so the microphone buffer ending at
        // 3.5 s is still due here.
        while (microphone.end(k) <= 3.5) {
            audio.receive(microphone.make(k), microphone.stamp(k), Source::microphone, stream);
            ++k;
        }
        // The intake finishes while the files are still open, since blocks it emits now go through
        // the callback into them.
        count = audio.finish();
        files.close();
    } catch (const std::exception& error) {
        audioSelfTestFailed(std::string("recording files: ") + error.what());
    }

    // A track of 3200 bytes is 1600 samples, 0.1 s at 16 kHz. Audio ending at 3.5 s on a timeline
    // from 0.0 is thus about 35 blocks, and the bound leaves one block of room.
    audioSelfTestCheck(count >= 34, "recording files: fewer than 34 blocks");
    audioSelfTestCheck(count == static_cast<std::int64_t>(blocks.size()),
                       "recording files: the block count is not the blocks emitted");
    audioSelfTestCheck(!std::filesystem::exists(folder / "mixed.pcm"),
                       "recording files: a mixed file was written");

    const std::vector<std::uint8_t> tracks = readWhole(folder / RecordingFiles::tracksName);
    // Each block takes 3200 bytes of microphone, then 3200 of call. The offsets in the loop below
    // rely on this length.
    audioSelfTestCheck(static_cast<std::int64_t>(tracks.size()) == count * 6400,
                       "recording files: the tracks file has the wrong length");
    std::vector<std::uint8_t> levels, mixed;
    std::int64_t peak = 0;
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        const auto& block = blocks[n];
        const auto at = tracks.begin() + static_cast<std::ptrdiff_t>(6400 * n);
        // The sizes are tested first, so the comparisons stay inside the block's own 6400 bytes.
        audioSelfTestCheck(block.microphone.size() == 3200 && block.call.size() == 3200 &&
                               std::equal(block.microphone.begin(), block.microphone.end(), at) &&
                               std::equal(block.call.begin(), block.call.end(), at + 3200),
                           "recording files: a block's tracks do not split back");
        levels.insert(levels.end(), block.levels.begin(), block.levels.end());
        const std::vector<std::uint8_t> mix = block.mix();
        mixed.insert(mixed.end(), mix.begin(), mix.end());
        peak = std::max(peak, peakOf(block.microphone));
    }
    audioSelfTestCheck(readWhole(folder / RecordingFiles::levelsName) == levels,
                       "recording files: levels.bin is not the blocks' levels");
    // Amplitude 0.5 is only about 16384, so a peak in this range has to come from the overdriven
    // half second. A sample of -32768 would count as 32768 and be refused by the upper bound.
    audioSelfTestCheck(peak >= 27852 && peak <= 32767,
                       "recording files: the microphone peak is outside the limiter's range");

    try {
        // The mix is not stored, so it must follow from the tracks alone, with the same bytes as
        // block.mix().
        audioSelfTestCheck(
            AudioUploadBody::requestBody(tracks, AudioLayout::tracks, AudioLayout::mixed) == mixed,
            "recording files: the mixed body is not the mixer's mix");
        audioSelfTestCheck(AudioUploadBody::requestBody(tracks, AudioLayout::tracks,
                                                        AudioLayout::tracks) == tracks,
                           "recording files: the tracks body is not the tracks file");
    } catch (const std::exception& error) {
        audioSelfTestFailed(std::string("recording files: a body could not be built: ") +
                            error.what());
    }

    std::fputs(("{\"recordingFiles\":\"passed\",\"blocks\":" + std::to_string(count) +
                ",\"tracksSplitBack\":true,\"levelsInStep\":true,"
                "\"mixFromTracksIsTheMixersMix\":true,\"microphonePeak\":" +
                std::to_string(peak) + "}\n")
                   .c_str(),
               stdout);
    std::fflush(stdout);
    std::error_code ignored;
    // The error_code overload does not throw, so a failed clean-up does not undo a passed check.
    std::filesystem::remove_all(folder, ignored);
}

} // namespace korvu::audio
