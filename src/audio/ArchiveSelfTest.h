/*
 * Drives one archive through creation, removal, reopening, path rejection and manifest marking in
 * a fresh folder, where later steps build on what earlier ones left on disk. Recording a is
 * removed early, while b stays and carries the manifest that is marked, overwritten by hand and
 * read back. Conditions go through archiveCheck, which aborts, whereas exceptions unwind through
 * the cleanup guard. The success line is printed last, so its presence means that the checks held.
 */
#pragma once

#include "audio/AudioLayout.h"
#include "audio/RecordingRecovery.h"
#include "core/Error.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/uuid/Uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvu::audio {

// The archive self-test of "--archive-self-test": works in a private folder of the system's
// temporary folder and prints its one success line. A check that does not hold aborts the
// process at once (no line, the folder stays for inspection); an error of the archive or of a
// file write is thrown after the folder was removed.
void checkRecordingArchive();

namespace detail {

[[noreturn]] inline void archiveCheckFailed(const char* what) {
    std::fprintf(stderr, "archive self-test: check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void archiveCheck(bool holds, const char* what) {
    if (!holds)
        archiveCheckFailed(what);
}

inline void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
    // O_TRUNC lets the test overwrite an existing manifest, and O_NOFOLLOW makes the open fail
    // when the last path component is a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    Files::privateFileMode);
    if (fd < 0)
        throw Error::posix(errno, "create " + path.string());
    // The descriptor is closed on failure too, and the rethrow keeps the original write error.
    try {
        Files::writeAll(fd, bytes);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // close can report a delayed write error, so its result counts as part of the write.
    if (::close(fd) != 0)
        throw Error::posix(errno, "close " + path.string());
}

using LayoutPairs = std::vector<std::pair<std::optional<AudioLayout>, std::optional<AudioLayout>>>;

// Reduces each entry to its recording and meeting layouts, so one comparison checks the number of
// entries, their order and both values.
inline LayoutPairs layoutPairs(const std::vector<RecordingRecovery>& listing) {
    LayoutPairs pairs;
    for (const auto& r : listing)
        pairs.emplace_back(r.audioLayout, r.meetingLayout);
    return pairs;
}

// The test over any archive type with the archive's operations; `checkRecordingArchive` runs
// it on NativeRecordingArchive in the system's temporary folder.
template <typename Archive>
void checkRecordingArchiveWith(const std::filesystem::path& temporaryDirectory) {
    // The random name keeps runs that share a temporary directory apart.
    const auto folder = temporaryDirectory / ("korvu-archive-test-" + Uuid::random().uppercased());
    // Removed whichever way the test returns or throws; a failed check aborts before this.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() {
            // An exception leaving a destructor would terminate the process, so a failed removal
            // is dropped.
            try {
                Files::removeAll(path);
            } catch (...) {
            }
        }
    } cleanup{folder};

    const auto tracks = AudioLayout::tracks;
    const auto mixed = AudioLayout::mixed;
    // Declared after cleanup, so the archive object is destroyed before its folder is removed.
    Archive archive(folder);

    const auto a = Uuid::random().uppercased();
    const auto b = Uuid::random().uppercased();
    archive.create(a);
    archive.create(b);
    writeBytes(archive.directory(a) / fileName(tracks), "\x01\x02");
    writeBytes(archive.directory(b) / "microphone.caf", "\x03\x04");

    archive.remove(a);
    // Removing a recording that is already gone must not be an error.
    archive.remove(a);
    archiveCheck(!Files::exists(archive.directory(a)), "the removed folder is gone");
    archiveCheck(Files::isDirectory(archive.directory(b)), "the other folder stays");

    // A second archive object over the same folder must report the same id, so the id cannot live
    // in memory alone.
    archiveCheck(Archive(folder).deviceId() == archive.deviceId(), "identity persisted");

    // An exception of any type counts as the rejection.
    bool rejected = false;
    try {
        archive.directory("../outside");
    } catch (...) {
        rejected = true;
    }
    archiveCheck(rejected, "traversal rejected");

    const auto m = Uuid::random().uppercased();
    archive.mark(m, b, "pending", tracks, mixed);
    // The expected list has exactly one pair, so an extra pending entry would fail the check too.
    archiveCheck(layoutPairs(archive.pendingRecoveries()) == LayoutPairs{{tracks, mixed}},
                 "pending manifest has both layouts");
    archive.mark(m, b, "submitted", tracks, mixed);
    archiveCheck(layoutPairs(archive.submittedRecordings()) == LayoutPairs{{tracks, mixed}},
                 "submitted manifest has both layouts");

    const auto manifest = archive.directory(b) / "recovery.json";
    // The closing brace is left off so that the two writes below can end the object with or
    // without an audioLayout field.
    const std::string handWritten = R"({"meetingId":")" + m + R"(","recordingId":")" + b +
                                    R"(","state":"pending","processId":1)";
    writeBytes(manifest, handWritten + "}");
    archiveCheck(layoutPairs(archive.pendingRecoveries()) ==
                     LayoutPairs{{std::nullopt, std::nullopt}},
                 "a manifest without layouts lists without layouts");
    writeBytes(manifest, handWritten + R"(,"audioLayout":"tracks"})");
    archiveCheck(layoutPairs(archive.pendingRecoveries()) == LayoutPairs{{tracks, std::nullopt}},
                 "a manifest with only the folder's layout lists so");

    // The manifest now has tracks as audioLayout and no meetingLayout; rememberTracks must fill in
    // the second.
    archive.rememberTracks(b);
    const auto remembered = RecordingRecovery::decode(Files::readRegularFile(manifest));
    archiveCheck(remembered.meetingLayout == tracks, "two tracks remembered");
    archiveCheck(remembered.audioLayout == tracks && remembered.state == "pending" &&
                     remembered.processId == 1,
                 "remembering changes nothing else");
    archiveCheck(remembered.meetingId == m, "remembering keeps the meeting");

    // Neither the absent meeting layout nor the later mixed one may replace the remembered tracks.
    // The same submitted mark gave {tracks, mixed} earlier; now it must give {tracks, tracks}.
    archive.mark(m, b, "pending", tracks, std::nullopt);
    archive.mark(m, b, "submitted", tracks, mixed);
    archiveCheck(layoutPairs(archive.submittedRecordings()) == LayoutPairs{{tracks, tracks}},
                 "remembered tracks survive marks of the same meeting");

    std::cout << R"({"nativeArchive":"passed","identityPersisted":true,"scopedDeletion":true,)"
                 R"("traversalRejected":true,"layoutInManifest":true,)"
                 R"("meetingLayoutInManifest":true,"tracksRemembered":true})"
              << std::endl;
}

} // namespace detail
} // namespace korvu::audio
