/*
 * Keeps each dictation as two files in one private folder, a JSON record and its audio, both named
 * by the record's lower-case id. begin() creates the pair, save() and get() write and read the
 * record, and the folder itself is the only index. all() is more than a listing: it also sets
 * damaged dictations aside and deletes stray audio, so whatever calls it can change the disk.
 * Audio set aside lives in a subfolder with its own listing and removal. Changes are reported
 * through onChange, which may call back into the store.
 */
#include "dictation/DictationStore.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "core/files/AppFolders.h"
#include "core/files/Files.h"
#include "core/uuid/Uuid.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace korvu::dictation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view recordSuffix = ".json";
constexpr std::string_view audioSuffix = ".pcm";

// A name taken from the folder or from a caller, used as one file name: never a path.
bool plainName(std::string_view id) {
    // A null character is refused because the system calls would end the path there and reach
    // another file.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

// The names in the folder; empty when it cannot be listed.
std::vector<std::string> names(const fs::path& root) {
    // The names are collected before anything is done with them, so callers can delete or move
    // files without disturbing a running directory iteration.
    std::vector<std::string> out;
    std::error_code error;
    fs::directory_iterator it(root, error);
    if (error)
        return out;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        out.push_back(it->path().filename().string());
    }
    return out;
}

bool unlinkFile(const fs::path& path) {
    // Also false when the file was not there. A symbolic link is removed itself, not its target.
    return ::unlink(path.c_str()) == 0;
}

const Logger& storeLog() {
    static const Logger log("dictation");
    return log;
}

} // namespace

fs::path DictationStore::defaultRoot() {
    return AppFolders::applicationFolder() / "Dictations";
}

DictationStore::DictationStore(std::optional<fs::path> root, std::string origin,
                               std::int64_t capacity)
    : root_(root ? std::move(*root) : defaultRoot()), origin_(std::move(origin)),
      capacity_(capacity) {
    Files::createPrivateDirectory(root_);
}

// Parsing alone would accept upper-case forms. Comparing with the lower-case form leaves one
// spelling per id, and so one file name.
bool DictationStore::isRecordId(std::string_view id) {
    std::optional<Uuid> uuid = Uuid::parse(id);
    return uuid && uuid->lowercased() == id;
}

fs::path DictationStore::audioURL(const std::string& id) const {
    return root_ / (id + std::string(audioSuffix));
}

fs::path DictationStore::recordURL(const std::string& id) const {
    return root_ / (id + std::string(recordSuffix));
}

void DictationStore::changed() const {
    if (onChange)
        onChange();
}

std::optional<DictationStore::Begun> DictationStore::begin(std::optional<std::string> account,
                                                           bool pastes, Date now) {
    // The limit is checked only before a dictation starts, and reaching it exactly already
    // refuses. One that starts just below it may grow past it.
    if (usedBytes() >= capacity_)
        return std::nullopt;
    SavedDictation record;
    record.id = Uuid::random().lowercased();
    record.createdAt = SavedDictation::storable(now);
    record.account = std::move(account);
    record.origin = origin_;
    record.pastes = pastes;
    std::shared_ptr<DictationAudioFile> audio;
    try {
        // The audio file comes first, so when save() reports the change, a listener that calls
        // all() finds both files. Between the two steps all() must not run: it would delete the
        // audio as stray.
        audio = std::make_shared<DictationAudioFile>(audioURL(record.id));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!save(record)) {
        // The handle is let go before the file is deleted, so a failed start leaves no audio
        // behind.
        audio.reset();
        unlinkFile(audioURL(record.id));
        return std::nullopt;
    }
    return Begun{std::move(record), std::move(audio)};
}

// Counts the audio directly in the folder. Records and the set-aside subfolder do not count
// towards the capacity.
std::int64_t DictationStore::usedBytes() const {
    std::int64_t total = 0;
    for (const std::string& name : names(root_))
        if (name.ends_with(audioSuffix))
            total += fileBytes(name.substr(0, name.size() - audioSuffix.size()));
    return total;
}

std::int64_t DictationStore::fileBytes(const std::string& id) const {
    if (!plainName(id))
        return 0;
    struct stat info {};
    // lstat does not follow links, so a link named like audio counts as 0 bytes, as does a missing
    // file.
    if (::lstat(audioURL(id).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    // Clears the lowest bit, so that a half-written pair at the end is not counted: 6401 becomes
    // 6400.
    return static_cast<std::int64_t>(info.st_size) & ~std::int64_t{1};
}

bool DictationStore::save(const SavedDictation& record) {
    // Writing under another spelling would create a file that get() refuses to read.
    if (!isRecordId(record.id))
        return false;
    const fs::path path = recordURL(record.id);
    try {
        Files::writeAtomically(path, record.encoded(), Files::privateFileMode);
    } catch (const std::exception&) {
        return false;
    }
    if (::chmod(path.c_str(), Files::privateFileMode) != 0)
        return false;
    changed();
    return true;
}

// A missing, unreadable, malformed or misnamed record all give an empty result. all() can take it
// as damage because it has already seen that the file exists.
std::optional<SavedDictation> DictationStore::get(const std::string& id) const {
    // Only the store's own names: a record file is named by its lower-case id.
    if (!isRecordId(id))
        return std::nullopt;
    std::optional<std::string> text;
    try {
        text = Files::readRegularFileIfPresent(recordURL(id));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!text)
        return std::nullopt;
    std::optional<SavedDictation> record = SavedDictation::decode(*text);
    // The file name decides which files belong together: a record naming another id is no
    // record of this file.
    if (!record || record->id != id)
        return std::nullopt;
    return record;
}

std::vector<SavedDictation> DictationStore::all() {
    const std::vector<std::string> listing = names(root_);
    std::vector<SavedDictation> records;
    std::set<std::string> recordFiles;
    bool removed = false;
    for (const std::string& name : listing) {
        if (!name.ends_with(recordSuffix))
            continue;
        // Folders, links and devices named like records are neither records nor damage.
        if (!Files::isRegularFile(root_ / name))
            continue;
        // Noted before the record is read, so the second loop treats as stray only audio that had
        // no record file at all.
        recordFiles.insert(name);
        const std::string id = name.substr(0, name.size() - recordSuffix.size());
        if (std::optional<SavedDictation> record = get(id)) {
            records.push_back(std::move(*record));
        } else if (plainName(id)) {
            // fileBytes() counts whole pairs, so a single byte of audio counts as none and is
            // removed with its record.
            if (fileBytes(id) > 0 && setAsideFiles(id)) {
                storeLog().error("a saved dictation's record cannot be read: its audio is set "
                                 "aside, listed as not recoverable");
                removed = true;
            } else if (removeFiles(id)) {
                storeLog().error("a saved dictation's record cannot be read and it has no audio: "
                                 "it is removed");
                removed = true;
            }
        }
    }
    for (const std::string& name : listing) {
        if (!name.ends_with(audioSuffix))
            continue;
        const std::string id = name.substr(0, name.size() - audioSuffix.size());
        // Checked against the listing taken at the start, not against the folder as it is now.
        if (!recordFiles.contains(id + std::string(recordSuffix)) &&
            Files::isRegularFile(root_ / name))
            unlinkFile(root_ / name);
    }
    // Oldest first. The runner and the page both follow this order, and records of the same moment
    // keep the order of the folder.
    std::stable_sort(
        records.begin(), records.end(),
        [](const SavedDictation& a, const SavedDictation& b) { return a.createdAt < b.createdAt; });
    // Once, after the listing: the listener may call all() again, and finds the damage gone.
    if (removed)
        changed();
    return records;
}

bool DictationStore::removeFiles(const std::string& id) {
    if (!plainName(id))
        return false;
    // Both deletions are done before the results are combined. Joined directly with ||, the second
    // would be skipped whenever the first succeeded.
    const bool audio = unlinkFile(audioURL(id));
    const bool record = unlinkFile(recordURL(id));
    return audio || record;
}

bool DictationStore::setAsideFiles(const std::string& id) {
    const fs::path folder = root_ / std::string(setAsideFolder);
    try {
        Files::createPrivateDirectory(folder);
    } catch (const Error& e) {
        storeLog().error("the folder for damaged dictations cannot be made (error " +
                         e.codeWithMeaning() + ")");
        return false;
    }
    const std::string audioName = id + std::string(audioSuffix);
    // A rename within one file system moves the audio in one step without copying it, and keeps
    // the modification time that setAside() later shows as its date. It replaces an earlier file
    // of that name.
    if (::rename(audioURL(id).c_str(), (folder / audioName).c_str()) != 0) {
        storeLog().error("a damaged dictation's audio cannot be set aside (error " +
                         Error::codeWithMeaning(errno) + ")");
        return false;
    }
    // The damaged record goes along, for whoever wants to look at it.
    const std::string recordName = id + std::string(recordSuffix);
    // If the damaged record cannot move, it is deleted, or the next all() would find the same
    // damage again.
    if (::rename(recordURL(id).c_str(), (folder / recordName).c_str()) != 0)
        unlinkFile(recordURL(id));
    try {
        // Both folders are synced because a rename changes an entry in each of them.
        Files::syncDirectory(folder);
        Files::syncDirectory(root_);
    } catch (const Error&) {
        // The renames stand; only their durability is less sure.
    }
    return true;
}

std::vector<DictationStore::SetAside> DictationStore::setAside() const {
    const fs::path folder = root_ / std::string(setAsideFolder);
    std::vector<SetAside> out;
    // The folder is first made when something is set aside, so its absence simply means an empty
    // list.
    if (!Files::isDirectory(folder))
        return out;
    for (const std::string& name : names(folder)) {
        if (!name.ends_with(audioSuffix))
            continue;
        const std::string id = name.substr(0, name.size() - audioSuffix.size());
        struct stat info {};
        if (!isRecordId(id) || ::lstat((folder / name).c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        // The record cannot be read, so the file's modification time stands in for the date.
        // Seconds and nanoseconds are added first and then converted to the precision of Date.
        const auto since = std::chrono::seconds(info.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(info.st_mtim.tv_nsec);
        out.push_back({id, Date(std::chrono::duration_cast<Date::duration>(since)),
                       static_cast<std::int64_t>(info.st_size) & ~std::int64_t{1}});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SetAside& a, const SetAside& b) { return a.savedAt < b.savedAt; });
    return out;
}

bool DictationStore::removeSetAside(const std::string& id) {
    // The id becomes part of a path, and this test lets no slash or dot through.
    if (!isRecordId(id))
        return false;
    const fs::path folder = root_ / std::string(setAsideFolder);
    const bool audio = unlinkFile(folder / (id + std::string(audioSuffix)));
    const bool record = unlinkFile(folder / (id + std::string(recordSuffix)));
    if (audio || record)
        changed();
    return audio || record;
}

void DictationStore::remove(const std::string& id) {
    removeFiles(id);
    // Reported even when there was nothing to delete, unlike in removeSetAside().
    changed();
}

std::optional<http::Bytes> DictationStore::audio(const std::string& id) const {
    if (!plainName(id))
        return std::nullopt;
    std::string content;
    try {
        content = Files::readRegularFile(audioURL(id));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Drops the same odd last byte that fileBytes() leaves out, so the size and the content agree.
    if (content.size() % 2 != 0)
        content.pop_back();
    return http::Bytes(content.begin(), content.end());
}

void DictationStore::removeAudio(const std::string& id) {
    if (plainName(id))
        unlinkFile(audioURL(id));
    changed();
}

void DictationStore::removeAll() {
    // Takes everything in the folder, including the set-aside subfolder and files the store did
    // not write. Each entry has its own try block, so one that cannot be deleted does not keep the
    // rest.
    for (const std::string& name : names(root_)) {
        try {
            Files::removeAll(root_ / name);
        } catch (const std::exception&) {
            // Left for the next wipe.
        }
    }
    changed();
}

void DictationStore::expire(Date now) {
    // all() returns copies, so records can be removed during the loop. It also runs before
    // setAside() below, so audio it has just set aside is judged in the same call.
    for (const SavedDictation& record : all()) {
        const bool old = now - record.createdAt >= lifetime;
        // A record from another origin goes whatever its age. The limit is inclusive: a record
        // exactly as old as the lifetime is removed.
        if (old || record.origin != origin_)
            remove(record.id);
    }
    // Set-aside audio has no readable origin, so its age alone decides.
    for (const SetAside& kept : setAside())
        if (now - kept.savedAt >= lifetime)
            removeSetAside(kept.id);
}

std::set<std::string> DictationStore::trackedServerIds() {
    std::set<std::string> ids;
    // Settled and unfinished records count too, so an id stays tracked until its record drops it
    // or is removed. The set merges duplicates.
    for (const SavedDictation& record : all()) {
        ids.insert(record.serverIds.begin(), record.serverIds.end());
        ids.insert(record.leftovers.begin(), record.leftovers.end());
    }
    return ids;
}

} // namespace korvu::dictation
