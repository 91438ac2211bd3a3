/*
 * Runs the archive against a real temporary folder and checks both what the calls return and what
 * is left on disk. The tests go from opening and identity through id checks, creation and removal
 * to manifests, listings and logging. Many of them plant files by hand instead of calling mark,
 * since mark refuses unknown states and stores the id of the running process. Others take a
 * snapshot first and compare it after a refused call, to show that the refusal changed nothing.
 * Listings are compared sorted, because a directory has no fixed order.
 */
#include "audio/NativeRecordingArchive.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/uuid/Uuid.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvu::audio {
namespace {

namespace fs = std::filesystem;
using Archive = NativeRecordingArchive;

// Looks at the entry itself and not at a link's target. The mask drops the file type, so a private
// folder's 040700 becomes 0700.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line of a test reads it. An existing file is overwritten.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
    return Files::readRegularFile(path);
}

// Upper case, so that a test can lower it to get a second spelling of the same UUID.
std::string newId() {
    return Uuid::random().uppercased();
}

// Expects `call` to throw korvu::Error of `domain` and `code`.
template <typename F> void expectError(F call, const std::string& domain, std::int64_t code) {
    try {
        call();
        // ADD_FAILURE records the failure without throwing, so the handler below does not see it.
        // An exception of another type leaves this helper and fails the test in the framework.
        ADD_FAILURE() << "no error, expected " << domain << " " << code;
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), domain);
        EXPECT_EQ(error.code(), code) << error.what();
    }
}

template <typename F> void expectRefusal(F call, Archive::ErrorCode code) {
    expectError(call, Archive::errorDomain, code);
}

// A process id that no longer runs: a child that has exited and been reaped.
std::int32_t goneProcessId() {
    // The child leaves with _exit so that it does not run the test program's exit handlers or
    // flush its copied buffers. The parent must wait for it, because a child that has exited but
    // is not reaped still answers signal 0 and would count as running.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Reduces a listing to its audio and meeting layouts, in listing order, so that a test can compare
// them without the ids.
std::vector<std::pair<std::optional<AudioLayout>, std::optional<AudioLayout>>>
layouts(const std::vector<RecordingRecovery>& list) {
    std::vector<std::pair<std::optional<AudioLayout>, std::optional<AudioLayout>>> pairs;
    for (const auto& r : list)
        pairs.emplace_back(r.audioLayout, r.meetingLayout);
    return pairs;
}

std::vector<std::string> ids(const std::vector<RecordingRecovery>& list) {
    std::vector<std::string> names;
    for (const auto& r : list)
        names.push_back(r.recordingId);
    // Directory order is unspecified, so callers with several expected ids sort those as well.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test an archive already opened in a folder of its own, so the root and "device-id"
// exist before the test body starts.
class NativeRecordingArchiveTest : public testing::Test {
protected:
    // A manifest written by hand into a new recording folder.
    std::string recordingWith(const std::string& manifest) {
        // The folder's id is new and unknown to the manifest text, so a text that names a
        // recording names a different one.
        auto id = newId();
        archive.create(id);
        writeFile(archive.directory(id) / "recovery.json", manifest);
        return id;
    }
    // Builds the JSON by hand, without layouts. The process id is 64 bits wide so that a test can
    // write one that does not fit the manifest's 32-bit field.
    static std::string manifest(const std::string& meeting, const std::string& recording,
                                const std::string& state, std::int64_t processId) {
        return R"({"meetingId":")" + meeting + R"(","recordingId":")" + recording +
               R"(","state":")" + state + R"(","processId":)" + std::to_string(processId) + "}";
    }
    std::vector<std::string> rootEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(archive.root()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are built in this order and destroyed in reverse: the archive needs base, base needs
    // temp, and the folder must outlast the archive.
    TemporaryFolder temp{"korvu-archive-unit-"};
    fs::path base = temp.path() / "Korvu";
    Archive archive{base};
};

TEST_F(NativeRecordingArchiveTest, OpeningMakesPrivateRootAndLastingIdentity) {
    EXPECT_EQ(archive.root(), base / "Recordings");
    // The base folder did not exist before the archive was opened, so its mode is checked as well
    // as the root's.
    EXPECT_EQ(modeOf(base), 0700u);
    EXPECT_EQ(modeOf(archive.root()), 0700u);
    EXPECT_EQ(modeOf(base / "device-id"), 0600u);
    auto stored = readFile(base / "device-id");
    EXPECT_EQ(stored, archive.deviceId());
    // A UUID in text form is 32 hex digits and 4 hyphens; the exact size also shows that no
    // newline was written.
    EXPECT_EQ(stored.size(), 36u);
    EXPECT_EQ(stored, Uuid::parse(stored)->lowercased());
    // A second archive on the same base takes the branch that reads the stored identity instead of
    // making a new one.
    EXPECT_EQ(Archive(base).deviceId(), archive.deviceId());
    EXPECT_EQ(readFile(base / "device-id"), stored); // never rewritten
}

TEST_F(NativeRecordingArchiveTest, IdentityFileIsTrimmedOrRefused) {
    // Upper case shows that a stored identity is kept as spelled, although a newly made one is
    // lower case.
    const std::string upper = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    struct Case {
        std::string contents;
        std::optional<std::string> deviceId; // none: refused as corrupt
    } cases[] = {
        {upper + "\n", upper},
        {" \t" + upper + "\r\n\n", upper},
        {upper, upper},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"not-a-uuid", std::nullopt},
        {"{" + upper + "}", std::nullopt},
        {upper + "x", std::nullopt},
        {upper + "\n" + upper, std::nullopt},
    };
    // Blanks are cut only at the ends, so two ids on two lines stay one invalid text, and blank or
    // empty contents become an empty string, which is refused.
    for (const auto& c : cases) {
        writeFile(base / "device-id", c.contents);
        if (c.deviceId) {
            EXPECT_EQ(Archive(base).deviceId(), *c.deviceId) << c.contents;
        } else {
            expectRefusal([&] { Archive{base}; }, Archive::fileReadCorruptFile);
        }
        // Neither branch writes: an accepted file keeps its blanks and a refused one keeps its
        // contents.
        EXPECT_EQ(readFile(base / "device-id"), c.contents);
    }
}

TEST_F(NativeRecordingArchiveTest, IdsThatAreNotUuidsAreRefusedEverywhere) {
    const auto meeting = newId();
    const auto valid = newId();
    archive.create(valid);
    archive.mark(meeting, valid, "pending", AudioLayout::tracks, std::nullopt);
    // The root's entries and the valid manifest are recorded here to show after the loop that no
    // refused id changed them.
    const auto before = rootEntries();
    const auto manifestBefore = readFile(archive.directory(valid) / "recovery.json");
    fs::create_directory(temp.path() / "outside");
    writeFile(temp.path() / "outside" / "recovery.json", manifest(meeting, "x", "pending", 9));

    // Besides paths, these are near misses of a real id: one character short or long, in braces,
    // with "_" for the hyphen at index 8, and with a G, which is no hex digit. The last has 37
    // characters ending in a NUL: code that stopped at the NUL would see a valid id of 36.
    const std::string bad[] = {"../outside",
                               "..",
                               ".",
                               "",
                               "/etc",
                               "../../Korvu",
                               valid + "/..",
                               "../" + valid,
                               valid.substr(0, 35),
                               valid + "0",
                               "{" + valid + "}",
                               valid.substr(0, 8) + "_" + valid.substr(9),
                               "0F8FAD5B-D9CB-469F-A165-70867728950G",
                               std::string("0f8fad5b-d9cb-469f-a165-70867728950e\0", 37)};
    for (const auto& id : bad) {
        SCOPED_TRACE(id);
        expectRefusal([&] { archive.directory(id); }, Archive::fileReadInvalidFileName);
        expectRefusal([&] { archive.create(id); }, Archive::fileReadInvalidFileName);
        // The meeting and the state are valid here, so the refusal can only come from the
        // recording id.
        expectRefusal([&] { archive.mark(meeting, id, "pending", {}, {}); },
                      Archive::fileReadInvalidFileName);
        expectRefusal([&] { archive.rememberTracks(id); }, Archive::fileReadInvalidFileName);
        expectRefusal([&] { archive.remove(id); }, Archive::fileReadInvalidFileName);
    }
    EXPECT_EQ(rootEntries(), before);
    EXPECT_TRUE(fs::exists(temp.path() / "outside" / "recovery.json"));
    EXPECT_EQ(readFile(archive.directory(valid) / "recovery.json"), manifestBefore);
}

TEST_F(NativeRecordingArchiveTest, CreateMakesOnePrivateFolderOnce) {
    const auto id = newId();
    // The second spelling gets its own folder only on a file system that tells upper from lower
    // case; elsewhere the create below would fail with EEXIST.
    const auto lower = Uuid::parse(id)->lowercased();
    EXPECT_EQ(archive.create(id), archive.root() / id);
    EXPECT_EQ(modeOf(archive.root() / id), 0700u);
    expectError([&] { archive.create(id); }, "POSIX", EEXIST);
    // The id names the folder exactly: another case is another folder.
    EXPECT_EQ(archive.create(lower), archive.root() / lower);

    // create uses a single mkdir and makes no parents, so without the root it fails and the root
    // is not made again.
    fs::remove_all(archive.root());
    expectError([&] { archive.create(newId()); }, "POSIX", ENOENT);
    EXPECT_FALSE(fs::exists(archive.root()));
}

TEST_F(NativeRecordingArchiveTest, RemovalIsScopedRepeatableAndRefusesLinks) {
    // The first recording is removed and the second is the bystander, whose files, one of them in
    // a subfolder, must survive every removal in this test.
    const auto a = newId(), b = newId();
    writeFile(archive.create(a) / "tracks.pcm", "\x01\x02");
    fs::create_directory(archive.create(b) / "screen");
    writeFile(archive.directory(b) / "screen" / "1.jpg", "x");
    writeFile(archive.directory(b) / "microphone.caf", "\x03\x04");

    archive.remove(a);
    // The folder is already gone, so this call takes the path where lstat reports ENOENT.
    archive.remove(a);
    archive.remove(newId()); // never existed
    EXPECT_FALSE(fs::exists(archive.directory(a)));

    // An order naming the recording in another case removes its folder all the same.
    const auto upper = newId();
    const auto lower = Uuid::parse(upper)->lowercased();
    archive.create(lower);
    // No folder has the upper-case name, so the first step finds nothing and the scan of the root
    // has to match the lower-case one by value.
    archive.remove(upper);
    EXPECT_FALSE(fs::exists(archive.root() / lower));
    EXPECT_EQ(readFile(archive.directory(b) / "microphone.caf"), "\x03\x04");
    EXPECT_TRUE(fs::exists(archive.directory(b) / "screen" / "1.jpg"));

    // A link named like a recording, to a folder outside, is left alone with its target.
    fs::create_directory(temp.path() / "target");
    writeFile(temp.path() / "target" / "keep", "k");
    const auto link = newId();
    // The link's name is a valid UUID, so the id check passes and only the lstat in removeFolder
    // can stop the removal.
    fs::create_directory_symlink(temp.path() / "target", archive.root() / link);
    expectRefusal([&] { archive.remove(link); }, Archive::fileReadInvalidFileName);
    EXPECT_TRUE(fs::is_symlink(archive.root() / link));
    EXPECT_TRUE(fs::exists(temp.path() / "target" / "keep"));

    // A plain file is refused like a link, because only a real folder counts as a recording.
    const auto file = newId();
    writeFile(archive.root() / file, "f");
    expectRefusal([&] { archive.remove(file); }, Archive::fileReadInvalidFileName);
    EXPECT_TRUE(fs::exists(archive.root() / file));
}

TEST_F(NativeRecordingArchiveTest, MarkRefusesBadMeetingsAndStatesAndWritesNothing) {
    const auto meeting = newId(), id = newId();
    archive.create(id);
    // A good manifest is stored first, so the comparison at the end shows that refused marks
    // neither replaced nor emptied it.
    archive.mark(meeting, id, "recording", AudioLayout::tracks, AudioLayout::mixed);
    const auto path = archive.directory(id) / "recovery.json";
    const auto before = readFile(path);
    // States match exactly: a capital letter, a trailing space or a newline makes a known state
    // unknown.
    for (const char* state : {"done", "Pending", "", "pending ", "submitted\n"})
        expectRefusal([&] { archive.mark(meeting, id, state, {}, {}); },
                      Archive::fileWriteInvalidFileName);
    for (const char* badMeeting : {"", "meeting", "../outside"})
        expectRefusal([&] { archive.mark(badMeeting, id, "pending", {}, {}); },
                      Archive::fileWriteInvalidFileName);
    EXPECT_EQ(readFile(path), before);

    const auto missing = newId();
    // mark does not make the recording's folder. No old manifest is found, the write then fails
    // with ENOENT, and the folder is still absent afterwards.
    expectError([&] { archive.mark(meeting, missing, "pending", {}, {}); }, "POSIX", ENOENT);
    EXPECT_FALSE(fs::exists(archive.directory(missing)));
}

TEST_F(NativeRecordingArchiveTest, MarkWritesTheWholeRecord) {
    const auto meeting = newId(), id = newId();
    archive.create(id);
    archive.mark(meeting, id, "recording", AudioLayout::tracks, AudioLayout::mixed);
    const auto path = archive.directory(id) / "recovery.json";
    EXPECT_EQ(RecordingRecovery::decode(readFile(path)),
              (RecordingRecovery{meeting, id, "recording", static_cast<std::int32_t>(::getpid()),
                                 AudioLayout::tracks, AudioLayout::mixed}));
    EXPECT_EQ(modeOf(path), 0600u);
    // No temporary file is left beside the manifest.
    EXPECT_EQ(std::distance(fs::directory_iterator(archive.directory(id)), {}), 1);

    // Any state may follow any other; an undecodable old manifest is simply replaced.
    writeFile(path, "garbage");
    // The decoding error of the garbage is swallowed inside mark, so no old layout is carried over
    // and the new record is written whole.
    archive.mark(meeting, id, "submitted", std::nullopt, std::nullopt);
    EXPECT_EQ(RecordingRecovery::decode(readFile(path)).state, "submitted");
    // Going back from "submitted" to "recording" is allowed, since mark checks the state's name
    // and not the one before it.
    archive.mark(meeting, id, "recording", std::nullopt, std::nullopt);
    EXPECT_EQ(RecordingRecovery::decode(readFile(path)).state, "recording");
}

TEST_F(NativeRecordingArchiveTest, LayoutsListBackAsWritten) {
    using L = std::optional<AudioLayout>;
    struct Case {
        L audio, meeting;
    } cases[] = {{AudioLayout::tracks, AudioLayout::mixed},
                 {std::nullopt, std::nullopt},
                 {AudioLayout::tracks, std::nullopt},
                 {std::nullopt, AudioLayout::tracks},
                 {AudioLayout::mixed, AudioLayout::mixed}};
    for (const auto& c : cases) {
        // New ids in each round: a tracks layout left from an earlier round can't be kept by mark
        // and change the result.
        const auto meeting = newId(), id = newId();
        archive.create(id);
        archive.mark(meeting, id, "pending", c.audio, c.meeting);
        EXPECT_EQ(layouts(archive.pendingRecoveries()),
                  (decltype(layouts({})){{c.audio, c.meeting}}));
        // The same recording moves from one listing to the other by its state alone, with both
        // layouts intact.
        archive.mark(meeting, id, "submitted", c.audio, c.meeting);
        EXPECT_EQ(layouts(archive.submittedRecordings()),
                  (decltype(layouts({})){{c.audio, c.meeting}}));
        // Each round expects a list of exactly one entry, so its recording has to go before the
        // next round.
        archive.remove(id);
    }
}

TEST_F(NativeRecordingArchiveTest, RememberedTracksSurviveMarksOfTheSameMeeting) {
    const auto meeting = newId(), other = newId(), id = newId();
    archive.create(id);
    const auto path = archive.directory(id) / "recovery.json";
    // The folder exists but holds no manifest, so the read fails; rememberTracks does not make
    // one.
    expectError([&] { archive.rememberTracks(id); }, "POSIX", ENOENT);

    // Process id 1 can't be the test's own, so finding it again below shows that rememberTracks
    // keeps the stored id, where mark would put its own. The newline shows that trailing blank
    // text still decodes.
    writeFile(path, manifest(meeting, id, "pending", 1) + "\n");
    archive.rememberTracks(id);
    EXPECT_EQ(RecordingRecovery::decode(readFile(path)),
              (RecordingRecovery{meeting, id, "pending", 1, std::nullopt, AudioLayout::tracks}));
    const auto remembered = readFile(path);
    archive.rememberTracks(id); // already tracks: untouched
    EXPECT_EQ(readFile(path), remembered);

    // An absent meeting layout does not clear the remembered one, and the mixed one passed next
    // does not replace it either.
    archive.mark(meeting, id, "pending", AudioLayout::tracks, std::nullopt);
    EXPECT_EQ(RecordingRecovery::decode(readFile(path)).meetingLayout, AudioLayout::tracks);
    archive.mark(meeting, id, "submitted", AudioLayout::tracks, AudioLayout::mixed);
    EXPECT_EQ(RecordingRecovery::decode(readFile(path)).meetingLayout, AudioLayout::tracks);
    // The remembered layout belongs to the old meeting, so a mark for another one writes mixed as
    // given.
    archive.mark(other, id, "submitted", AudioLayout::tracks, AudioLayout::mixed);
    EXPECT_EQ(RecordingRecovery::decode(readFile(path)).meetingLayout, AudioLayout::mixed);
    // The stored layout is now mixed, and only tracks is sticky, so the absent value is written as
    // given.
    archive.mark(other, id, "submitted", AudioLayout::tracks, std::nullopt);
    EXPECT_EQ(RecordingRecovery::decode(readFile(path)).meetingLayout, std::nullopt);

    writeFile(path, "{");
    // Where mark would replace the broken text, rememberTracks passes on the decoding error and
    // leaves the file as it was.
    expectError([&] { archive.rememberTracks(id); }, "KorvuJSON", 4);
    EXPECT_EQ(readFile(path), "{");
}

TEST_F(NativeRecordingArchiveTest, RememberedTracksAreNotLostToConcurrentMarks) {
    const auto meeting = newId(), id = newId();
    archive.create(id);
    archive.mark(meeting, id, "recording", AudioLayout::tracks, AudioLayout::mixed);
    // Every mark passes mixed. If one read the manifest before rememberTracks wrote and saved
    // after it, mixed would win and stay; the shared lock rules that out.
    std::thread marker([&] {
        for (int i = 0; i < 200; ++i)
            archive.mark(meeting, id, "recording", AudioLayout::tracks, AudioLayout::mixed);
    });
    // The pause only makes it likely that the marks are under way. The result must hold for any
    // timing: marks that come later keep tracks, and a rememberTracks that comes last writes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    archive.rememberTracks(id);
    marker.join();
    EXPECT_EQ(
        RecordingRecovery::decode(readFile(archive.directory(id) / "recovery.json")).meetingLayout,
        AudioLayout::tracks);
}

TEST_F(NativeRecordingArchiveTest, ListingsTakeStatesAndTheLiveProcessRule) {
    const auto meeting = newId();
    // Each row pairs a state and writer with the listings that should take it. The writer matters
    // only for "recording", and there ids below 2 count as running, so -5, 0 and 1 are not
    // offered.
    struct Case {
        const char* what;
        std::string state;
        std::int64_t processId;
        bool pending, submitted;
    } cases[] = {
        {"pending", "pending", ::getpid(), true, false},
        {"pending of a gone process", "pending", goneProcessId(), true, false},
        {"recording here", "recording", ::getpid(), false, false},
        {"recording of process 1", "recording", 1, false, false},
        {"recording of process 0", "recording", 0, false, false},
        {"recording of a negative process", "recording", -5, false, false},
        {"recording of a gone process", "recording", goneProcessId(), true, false},
        {"submitted", "submitted", ::getpid(), false, true},
        {"unknown state", "finished", 1, false, false},
    };
    std::vector<std::string> pending, submitted;
    for (const auto& c : cases) {
        auto id = newId();
        archive.create(id);
        // Written by hand, because mark would store this process's id and refuse "finished".
        writeFile(archive.directory(id) / "recovery.json",
                  manifest(meeting, id, c.state, c.processId));
        if (c.pending)
            pending.push_back(id);
        if (c.submitted)
            submitted.push_back(id);
    }
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(ids(archive.pendingRecoveries()), pending);
    // Only one row is submitted, so the expected list needs no sorting.
    EXPECT_EQ(ids(archive.submittedRecordings()), submitted);
}

TEST_F(NativeRecordingArchiveTest, ListingsCheckNamesAndIgnoreWhatIsNotARecording) {
    const auto meeting = newId();
    // The manifest of another recording, and one whose meeting id is not a UUID.
    auto foreign = newId();
    // The manifest decodes and is pending, but it names another recording than its folder, so the
    // listing drops it.
    auto misnamed = recordingWith(manifest(meeting, foreign, "pending", 1));
    auto caseChanged = newId();
    archive.create(caseChanged);
    // Only the case differs between folder and manifest, which is enough for the exact comparison
    // to drop it, although removal would treat both as one recording.
    writeFile(archive.directory(caseChanged) / "recovery.json",
              manifest(meeting, Uuid::parse(caseChanged)->lowercased(), "submitted", 1));
    auto badMeeting = newId();
    archive.create(badMeeting);
    writeFile(archive.directory(badMeeting) / "recovery.json",
              manifest("meeting", badMeeting, "pending", 1));
    // The same bad meeting id as above, but submitted: that listing does not check meeting ids, so
    // this one is expected in the result.
    auto badMeetingSubmitted = newId();
    archive.create(badMeetingSubmitted);
    writeFile(archive.directory(badMeetingSubmitted) / "recovery.json",
              manifest("meeting", badMeetingSubmitted, "submitted", 1));

    // Entries that are not recordings: a file, a link to a recording, a folder not named by a
    // UUID, a folder without a manifest, a manifest that is a link.
    auto real = newId();
    archive.create(real);
    writeFile(archive.directory(real) / "recovery.json", manifest(meeting, real, "pending", 1));
    auto file = newId();
    // The text is a valid pending manifest, so only the check that the entry is a folder keeps it
    // out.
    writeFile(archive.root() / file, manifest(meeting, file, "pending", 1));
    auto link = newId();
    // The link is seen as a link and skipped; following it would reach a real recording's manifest
    // a second time.
    fs::create_directory_symlink(archive.directory(real), archive.root() / link);
    fs::create_directory(archive.root() / "not-a-uuid");
    writeFile(archive.root() / "not-a-uuid" / "recovery.json",
              manifest(meeting, "not-a-uuid", "pending", 1));
    archive.create(newId());
    auto linkedManifest = newId();
    archive.create(linkedManifest);
    // The target names the other recording, so even a read that followed the link would end at the
    // name check.
    fs::create_symlink(archive.directory(real) / "recovery.json",
                       archive.directory(linkedManifest) / "recovery.json");

    EXPECT_EQ(ids(archive.pendingRecoveries()), std::vector<std::string>{real});
    EXPECT_EQ(ids(archive.submittedRecordings()), std::vector<std::string>{badMeetingSubmitted});
    (void)misnamed;
}

// Stands outside the fixture because captureLog is a free function with no test object to write
// to. It outlives a single test, so it has to be cleared before use.
std::vector<std::string> loggedLines;
void captureLog(LogLevel, const std::string&, const std::string&, std::string_view message) {
    loggedLines.emplace_back(message);
}

TEST_F(NativeRecordingArchiveTest, OneBrokenManifestDoesNotHoldBackTheOthers) {
    const auto meeting = newId();
    auto good = newId();
    archive.create(good);
    archive.mark(meeting, good, "pending", AudioLayout::tracks, std::nullopt);
    auto done = newId();
    archive.create(done);
    archive.mark(meeting, done, "submitted", AudioLayout::tracks, std::nullopt);
    // In turn: empty text, a cut-off object, an array, a manifest without its first 5 characters,
    // a missing recording id, a process id of 2147483648, one more than 32 signed bits hold, and a
    // layout name in the wrong case.
    const std::string broken[] = {
        "",
        "{\"meetingId\":",
        "[]",
        manifest(meeting, "x", "pending", 1).substr(5),
        R"({"meetingId":")" + meeting + R"(","state":"pending","processId":1})",
        manifest(meeting, "ID", "pending", 1ll << 31),
        R"({"meetingId":")" + meeting +
            R"(","recordingId":"r","state":"pending","processId":1,"audioLayout":"Mixed"})",
    };
    std::vector<std::string> brokenIds;
    for (const auto& text : broken)
        brokenIds.push_back(recordingWith(text));
    // A manifest that cannot be read at all.
    auto unreadable = newId();
    archive.create(unreadable);
    // A folder in the manifest's place passes the existence check but can't be read as a regular
    // file.
    fs::create_directory(archive.directory(unreadable) / "recovery.json");

    loggedLines.clear();
    Logger::setTestSink(captureLog);
    EXPECT_EQ(ids(archive.pendingRecoveries()), std::vector<std::string>{good});
    // The second run must give the same result without logging again, since the names are already
    // in reported_. The submitted listing after it skips the same folders and logs nothing.
    EXPECT_EQ(ids(archive.pendingRecoveries()), std::vector<std::string>{good});
    EXPECT_EQ(ids(archive.submittedRecordings()), std::vector<std::string>{done});
    // The sink is taken out before the checks on the lines, so later tests do not write into this
    // list.
    Logger::setTestSink(nullptr);

    // Each broken folder is logged once, by name, however often the listing runs.
    EXPECT_EQ(loggedLines.size(), brokenIds.size() + 1);
    // This id joins only now, which is why the size above has 1 added: 7 broken texts and this
    // folder make 8 lines.
    brokenIds.push_back(unreadable);
    for (const auto& id : brokenIds)
        EXPECT_EQ(
            std::count_if(loggedLines.begin(), loggedLines.end(),
                          [&](const std::string& l) { return l.find(id) != std::string::npos; }),
            1)
            << id;
    // The messages name a recording by id alone; the path of the base folder must not get into the
    // log.
    for (const auto& line : loggedLines)
        EXPECT_EQ(line.find(base.string()), std::string::npos);
}

TEST_F(NativeRecordingArchiveTest, AMissingRootFailsTheListingsButNotARemoval) {
    fs::remove_all(archive.root());
    // A listing can't tell a missing root from one without recordings unless it throws, so the
    // failure of opendir is passed on.
    expectError([&] { archive.pendingRecoveries(); }, "POSIX", ENOENT);
    expectError([&] { archive.submittedRecordings(); }, "POSIX", ENOENT);
    // Nothing is there, so a deletion order is carried out.
    EXPECT_NO_THROW(archive.remove(newId()));
    // Removal accepts the missing root as it is and does not make it again.
    EXPECT_FALSE(fs::exists(archive.root()));
}

} // namespace
} // namespace korvu::audio
