#pragma once

#include "core/http/Request.h"
#include "dictation/DictationAudioFile.h"
#include "dictation/SavedDictation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvu::dictation {

// The saved dictations on disk: one folder holding, per dictation, its record `<id>.json` and
// its audio `<id>.pcm`. Nothing is cached; every operation goes to the folder. Main executor
// only. File errors never reach the caller (except the constructor's): reads give none or 0,
// deletions ignore them, audio without a record is deleted by all(). A damaged record beside
// audio is set aside with it in `setAsideFolder` (the words are the user's); one without audio
// is deleted.
class DictationStore {
public:
    using Date = SavedDictation::Date;

    static constexpr std::int64_t defaultCapacity = 500000000;
    static constexpr std::chrono::seconds lifetime{604800};
    static constexpr std::string_view setAsideFolder = "Damaged";

    // The folder under the application folder.
    static std::filesystem::path defaultRoot();

    // Creates the folder (and its parents) with mode 0700 unless it exists; throws korvu::Error
    // when it cannot.
    DictationStore(std::optional<std::filesystem::path> root, std::string origin,
                   std::int64_t capacity = defaultCapacity);

    const std::filesystem::path& root() const { return root_; }
    const std::string& origin() const { return origin_; }
    std::int64_t capacity() const { return capacity_; }

    // Called after every successful save and after every remove, removeAudio and removeAll;
    // all() calls it once when it deleted something.
    std::function<void()> onChange;

    std::filesystem::path audioURL(const std::string& id) const;

    struct Begun {
        SavedDictation record;
        std::shared_ptr<DictationAudioFile> audio;
    };
    // A new record and its audio file; none when the budget is reached or a file cannot be made.
    std::optional<Begun> begin(std::optional<std::string> account, bool pastes, Date now);

    // Whole 16-bit samples of every `.pcm` file of the folder.
    std::int64_t usedBytes() const;
    // Size of `<id>.pcm` rounded down to an even number; 0 when it cannot be read.
    std::int64_t fileBytes(const std::string& id) const;

    bool save(const SavedDictation& record);
    // The record of `<id>.json`, none when it is missing or not that id's record.
    std::optional<SavedDictation> get(const std::string& id) const;
    // Every record, oldest first, after deleting damaged records and audio without a record.
    std::vector<SavedDictation> all();
    void remove(const std::string& id);
    // The audio, whole samples only; none when it cannot be read.
    std::optional<http::Bytes> audio(const std::string& id) const;
    void removeAudio(const std::string& id);
    // Deletes everything in the folder, whatever its name.
    void removeAll();
    // Drops records 7 days old or older, records of another origin and set-aside dictations
    // 7 days old or older.
    void expire(Date now);
    // The server ids and leftovers of every record.
    std::set<std::string> trackedServerIds();

    // A dictation whose record could not be read: its audio, kept aside, cannot be sent again.
    struct SetAside {
        std::string id;
        Date savedAt{}; // when its audio was last written
        std::int64_t bytes = 0;
        bool operator==(const SetAside&) const = default;
    };
    // The dictations set aside, oldest first.
    std::vector<SetAside> setAside() const;
    // Deletes a set-aside dictation's files; whether there was one.
    bool removeSetAside(const std::string& id);

    // Whether a name can be a record's id here: a UUID written in lower case.
    static bool isRecordId(std::string_view id);

private:
    std::filesystem::path recordURL(const std::string& id) const;
    // Deletes both files of `id`; whether anything was deleted. No onChange.
    bool removeFiles(const std::string& id);
    // Moves both files of `id` into the set-aside folder; whether the audio got there.
    bool setAsideFiles(const std::string& id);
    void changed() const;

    std::filesystem::path root_;
    std::string origin_;
    std::int64_t capacity_;
};

} // namespace korvu::dictation
