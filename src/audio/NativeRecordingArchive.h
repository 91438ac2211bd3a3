#pragma once

#include "audio/AudioLayout.h"
#include "audio/RecordingRecovery.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvu::audio {

// Keeps every recording on disk, one private folder per recording id under base/"Recordings",
// with its recovery manifest "recovery.json", and the installation identity base/"device-id".
// It never reads or writes the audio, call or screen files. Every operation that takes a
// recording id refuses one that is not a UUID, so no id can name anything outside the root.
// Thread-safe; only the read-modify-write of a manifest is serialised.
class NativeRecordingArchive final {
public:
    // Errors of the archive's own refusals; file-system failures keep their "POSIX" errors.
    static constexpr const char* errorDomain = "KorvuArchive";
    enum ErrorCode : std::int64_t {
        fileReadInvalidFileName = 258,  // a recording id that is not a UUID, or no folder there
        fileReadCorruptFile = 259,      // a "device-id" that is not a UUID
        fileWriteInvalidFileName = 514, // a meeting id that is not a UUID, or an unknown state
    };

    // Opens the archive in `applicationRoot`, by default the application folder; makes
    // "Recordings" (0700) and "device-id" (0600) when missing.
    explicit NativeRecordingArchive(
        std::optional<std::filesystem::path> applicationRoot = std::nullopt);
    NativeRecordingArchive(const NativeRecordingArchive&) = delete;
    NativeRecordingArchive& operator=(const NativeRecordingArchive&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::string& deviceId() const { return deviceId_; }

    std::filesystem::path directory(const std::string& recordingId) const;
    // Makes the recording's folder (0700); an existing folder or a missing root fails.
    std::filesystem::path create(const std::string& recordingId) const;
    // Replaces the manifest atomically and durably. A "tracks" meeting layout already stored
    // for the same meeting is kept whatever `meetingLayout` says.
    void mark(const std::string& meetingId, const std::string& recordingId,
              const std::string& state, std::optional<AudioLayout> audioLayout,
              std::optional<AudioLayout> meetingLayout);
    // Stores that the service takes the meeting as two tracks; nothing else changes.
    void rememberTracks(const std::string& recordingId);
    // Manifests "pending", and "recording" of a process that is gone. A folder whose manifest
    // cannot be read or decoded is skipped (and logged once).
    std::vector<RecordingRecovery> pendingRecoveries() const;
    // Manifests "submitted"; unreadable ones are skipped.
    std::vector<RecordingRecovery> submittedRecordings() const;
    // Removes the recording's folder with everything in it, also one whose name spells the same
    // UUID in another case; nothing there is fine. A symbolic link or a non-folder at its path
    // is refused and left alone.
    void remove(const std::string& recordingId) const;

    static constexpr const char* manifestName = "recovery.json";
    // A manifest is a few hundred bytes; a larger file than this is refused unread.
    static constexpr std::size_t manifestLimit = 64 * 1024;

private:
    enum class Listing { pending, submitted };
    std::vector<RecordingRecovery> list(Listing listing) const;
    static void removeFolder(const std::filesystem::path& folder);

    std::filesystem::path root_;
    std::string deviceId_;
    std::mutex manifests_;
    // Folders whose broken manifest was already logged.
    mutable std::mutex reportedMutex_;
    mutable std::set<std::string> reported_;
};

} // namespace korvu::audio
