/*
 * Keeps recordings as folders under one root and decides from their manifests which ones still
 * need work. The constructor settles root and identity; create must then make a recording's folder
 * before mark can write a manifest into it, and rememberTracks needs that manifest. Ids become
 * paths through directory(), which throws on a malformed one before the disk is touched. Both
 * writers share the manifests_ lock, while the listings scan the root without it and rely on
 * manifests being replaced atomically.
 */
#include "audio/NativeRecordingArchive.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "core/files/AppFolders.h"
#include "core/files/Files.h"
#include "core/uuid/Uuid.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvu::audio {
namespace {

namespace fs = std::filesystem;

Error refusal(NativeRecordingArchive::ErrorCode code, const std::string& what) {
    return Error(NativeRecordingArchive::errorDomain, code, what);
}

bool isState(const std::string& state) {
    return state == "recording" || state == "pending" || state == "submitted";
}

std::string trimmed(const std::string& text) {
    const char* blank = " \t\n\r\v\f";
    auto begin = text.find_first_not_of(blank);
    if (begin == std::string::npos)
        return {};
    // For "\tab\n" begin is 1 and the last non-blank is at 2, so 2 - 1 + 1 = 2 characters are
    // kept.
    return text.substr(begin, text.find_last_not_of(blank) - begin + 1);
}

// Whether the process that wrote a "recording" manifest is gone. Ids 0 and 1, and a process
// that cannot be signalled for want of permission, count as running.
bool processIsGone(std::int32_t processId) {
    // To kill, 0 and negative ids mean groups of processes, so probing them would say nothing
    // about one writer.
    if (processId < 2)
        return false;
    // Signal 0 delivers nothing and only checks that the target exists; errno tells a missing
    // process from other failures.
    return ::kill(processId, 0) != 0 && errno == ESRCH;
}

const Logger& archiveLog() {
    static const Logger log("audio");
    return log;
}

} // namespace

NativeRecordingArchive::NativeRecordingArchive(std::optional<fs::path> applicationRoot) {
    const fs::path base = applicationRoot ? *applicationRoot : AppFolders::applicationFolder();
    root_ = base / "Recordings";
    Files::createPrivateDirectory(root_);

    const fs::path identityFile = base / "device-id";
    if (!Files::exists(identityFile)) {
        deviceId_ = Uuid::random().lowercased();
        Files::writeAtomically(identityFile, deviceId_, Files::privateFileMode);
        if (::chmod(identityFile.c_str(), Files::privateFileMode) != 0)
            throw Error::posix(errno, "chmod " + identityFile.string());
        return;
    }
    // The trimmed text is kept only in memory. The file stays as it is, so an identity with a
    // trailing newline is accepted at every start.
    auto identity = trimmed(Files::readRegularFile(identityFile));
    if (!Uuid::isValid(identity))
        throw refusal(fileReadCorruptFile, "the installation identity is not a UUID");
    deviceId_ = std::move(identity);
}

fs::path NativeRecordingArchive::directory(const std::string& recordingId) const {
    if (!Uuid::isValid(recordingId))
        throw refusal(fileReadInvalidFileName, "a recording id must be a UUID");
    return root_ / recordingId;
}

fs::path NativeRecordingArchive::create(const std::string& recordingId) const {
    auto folder = directory(recordingId);
    // mkdir is also the existence test: of two callers racing for one id, only one gets the
    // folder.
    if (::mkdir(folder.c_str(), Files::privateFolderMode) != 0)
        throw Error::posix(errno, "mkdir " + folder.string());
    // The umask may have taken bits from the mode given to mkdir, so the exact mode is set
    // afterwards.
    if (::chmod(folder.c_str(), Files::privateFolderMode) != 0)
        throw Error::posix(errno, "chmod " + folder.string());
    // The new recording's name in "Recordings" must survive a crash as well as its files.
    Files::syncDirectory(root_);
    return folder;
}

void NativeRecordingArchive::mark(const std::string& meetingId, const std::string& recordingId,
                                  const std::string& state, std::optional<AudioLayout> audioLayout,
                                  std::optional<AudioLayout> meetingLayout) {
    if (!Uuid::isValid(meetingId))
        throw refusal(fileWriteInvalidFileName, "a meeting id must be a UUID");
    if (!isState(state))
        throw refusal(fileWriteInvalidFileName, "unknown manifest state");
    const auto path = directory(recordingId) / manifestName;

    // Held from the read to the write; otherwise a rememberTracks between them would be
    // overwritten with the older layout.
    std::lock_guard lock(manifests_);
    try {
        if (Files::exists(path)) {
            auto old = RecordingRecovery::decode(Files::readRegularFile(path, manifestLimit));
            // With tracks stored for meeting A, a mark for A with mixed still writes tracks, while
            // a mark for another meeting writes the layout it was given.
            if (old.meetingId == meetingId && old.meetingLayout == AudioLayout::tracks)
                meetingLayout = AudioLayout::tracks;
        }
    } catch (const std::exception&) {
        // An unreadable old manifest is replaced.
    }
    // The manifest names the calling process as its writer; list() later uses that id to tell a
    // live recording from an abandoned one.
    RecordingRecovery recovery{meetingId,   recordingId,
                               state,       static_cast<std::int32_t>(::getpid()),
                               audioLayout, meetingLayout};
    Files::writeAtomically(path, recovery.encode(), Files::privateFileMode);
}

void NativeRecordingArchive::rememberTracks(const std::string& recordingId) {
    const auto path = directory(recordingId) / manifestName;
    std::lock_guard lock(manifests_);
    // Unlike in mark, a missing or undecodable manifest is an error here, because there is no full
    // record to write in its place. The stored state and process id are written back unchanged.
    auto recovery = RecordingRecovery::decode(Files::readRegularFile(path, manifestLimit));
    if (recovery.meetingLayout == AudioLayout::tracks)
        return;
    recovery.meetingLayout = AudioLayout::tracks;
    Files::writeAtomically(path, recovery.encode(), Files::privateFileMode);
}

std::vector<RecordingRecovery> NativeRecordingArchive::pendingRecoveries() const {
    return list(Listing::pending);
}

std::vector<RecordingRecovery> NativeRecordingArchive::submittedRecordings() const {
    return list(Listing::submitted);
}

std::vector<RecordingRecovery> NativeRecordingArchive::list(Listing listing) const {
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(root_.c_str()), ::closedir);
    if (!folder)
        throw Error::posix(errno, "list " + root_.string());
    const int folderFd = ::dirfd(folder.get());

    std::vector<RecordingRecovery> taken;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(folder.get());
        if (entry == nullptr) {
            if (errno != 0)
                throw Error::posix(errno, "list " + root_.string());
            break;
        }
        const std::string name = entry->d_name;
        if (!Uuid::isValid(name))
            continue;
        struct stat flags {};
        // Links are not followed, so a link to a folder fails the directory check below even if
        // its name is a UUID.
        if (::fstatat(folderFd, name.c_str(), &flags, AT_SYMLINK_NOFOLLOW) != 0)
            throw Error::posix(errno, "stat " + (root_ / name).string());
        if (!S_ISDIR(flags.st_mode))
            continue;
        const auto manifest = root_ / name / manifestName;
        if (!Files::exists(manifest))
            continue;

        RecordingRecovery recovery;
        try {
            recovery = RecordingRecovery::decode(Files::readRegularFile(manifest, manifestLimit));
        } catch (const std::exception& error) {
            // One broken manifest must not hold back the others.
            if (listing == Listing::pending) {
                std::lock_guard lock(reportedMutex_);
                if (reported_.insert(name).second)
                    archiveLog().error("recovery manifest of recording " + name +
                                       " cannot be read and is skipped (" + "error " +
                                       Error::codeWithMeaning(error) + ")");
            }
            continue;
        }
        // A manifest that reads well again is forgotten here, so if it breaks later it is logged
        // once more.
        if (listing == Listing::pending) {
            std::lock_guard lock(reportedMutex_);
            reported_.erase(name);
        }
        // The comparison is exact, case included: a caller uses the returned id to find the
        // folder, and another spelling would lead elsewhere.
        if (recovery.recordingId != name)
            continue;
        // Submitted entries are taken before the meeting id is checked; only the pending listing
        // requires that to be a UUID.
        if (listing == Listing::submitted) {
            if (recovery.state == "submitted")
                taken.push_back(std::move(recovery));
            continue;
        }
        if (!Uuid::isValid(recovery.meetingId))
            continue;
        // A "recording" manifest whose writer still runs is a recording in progress and must not
        // be offered for recovery.
        if (recovery.state == "pending" ||
            (recovery.state == "recording" && processIsGone(recovery.processId)))
            taken.push_back(std::move(recovery));
    }
    return taken;
}

void NativeRecordingArchive::remove(const std::string& recordingId) const {
    const auto folder = directory(recordingId);
    // The exact name goes first, so a link or file in its place throws before the scan deletes any
    // other spelling.
    removeFolder(folder);
    // The same recording named in another case is the same recording: an order to remove it
    // must not leave its folder behind.
    std::error_code ec;
    fs::directory_iterator entry(root_, ec);
    // Without a root nothing of the recording is left: removing it is done.
    if (ec == std::errc::no_such_file_or_directory)
        return;
    for (; !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        if (name != recordingId && Uuid::sameValue(name, recordingId))
            removeFolder(entry->path());
    }
    if (ec)
        throw Error::posix(ec.value(), "list " + root_.string());
}

void NativeRecordingArchive::removeFolder(const fs::path& folder) {
    struct stat flags {};
    // lstat looks at the link itself, so a link to a folder is refused below instead of being
    // taken for a recording. A missing entry counts as removed, which makes removal repeatable.
    if (::lstat(folder.c_str(), &flags) != 0) {
        if (errno == ENOENT)
            return;
        throw Error::posix(errno, "stat " + folder.string());
    }
    if (!S_ISDIR(flags.st_mode))
        throw refusal(fileReadInvalidFileName, "not a recording folder: " + folder.string());
    Files::removeAll(folder);
}

} // namespace korvu::audio
