#pragma once

#include "audio/AudioLayout.h"
#include "core/Error.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvu::audio {

// The pure parts of the audio upload that read a recording's files: the body of one request in
// the layout the service takes, and the level bytes of a batch. The uploader (service) and the
// recording files self-test both use them.
struct AudioUploadBody {
    // File errors of the upload, with the platform's codes for them.
    static constexpr const char* fileErrorDomain = "KorvuFile";
    enum FileErrorCode : std::int64_t {
        fileReadInvalidFileName = 258, // the track file is not a regular file, or is a link
        fileReadCorruptFile = 259,     // the files or a reply do not hold what they should
    };
    static Error corruptFile(const std::string& what);
    static Error invalidFileName(const std::string& what);

    // The service takes the meeting in a layout the folder cannot give; the upload stops for
    // good and the recording stays on disk.
    class LayoutRefused : public std::exception {
    public:
        enum class Case {
            mixedFolder,     // two tracks asked of a folder that holds only the mixed file
            tracksWithdrawn, // the service said two tracks and now says mixed or nothing
        };
        explicit LayoutRefused(Case which) : case_(which) {}
        Case which() const noexcept { return case_; }
        const char* what() const noexcept override;
        bool operator==(const LayoutRefused& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };

    // Bytes of one track in one 100 ms block.
    static constexpr std::int64_t trackBlockBytes = 3200;

    // The body of a request from bytes read out of the folder's track file: unchanged for the
    // same layout; tracks to mixed, each (up to) 6400-byte piece split in halves (microphone,
    // call) and mixed, so n blocks give n x 3200 bytes. A piece that cannot be split into two
    // halves of whole samples throws corruptFile; mixed to tracks throws mixedFolder.
    static std::vector<std::uint8_t> requestBody(std::span<const std::uint8_t> bytes,
                                                 AudioLayout from, AudioLayout as);

    struct LevelsRecords {
        std::string hex;        // 4 lower-case hex digits a block: microphone, then call
        std::int64_t count = 0; // whole blocks in `hex`
        bool operator==(const LevelsRecords&) const = default;
    };
    // The level bytes of up to `limit` blocks from block `first` on, read from "levels.bin";
    // none when the file cannot be opened or read there, or holds less than one block.
    static std::optional<LevelsRecords> levelsRecords(const std::filesystem::path& levelsFile,
                                                      std::int64_t first, std::int64_t limit);
};

} // namespace korvu::audio
