/*
 * Runs call contexts, the event store and the uploader through set cases and judges them by what
 * they leave behind: log lines, sequence numbers and requests. The context cases share one path: a
 * scripted reader and a context are set up in a sub-folder of the work folder, steps and level
 * blocks are fed in at chosen times, the audio is stopped, and the log is read back as JSON. The
 * torn-line and upload cases write their own log first. A failed check ends the process, so the
 * result line, printed last, stands for all of them.
 */
#include "call/CallSelfTest.h"

#include "call/CallContext.h"
#include "call/CallEventStore.h"
#include "call/CallSelfTestEndpoints.h"
#include "call/CallUploader.h"
#include "call/FixtureCallReader.h"
#include "core/Error.h"
#include "core/async/Await.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/json/JsonReader.h"
#include "core/uuid/Uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace korvu::call {

namespace fs = std::filesystem;
using Date = CallContext::Date;
using Step = FixtureCallReader::Step;
using Strings = std::vector<std::string>;

// std::_Exit runs no destructors and need not flush streams, hence the flush before it. Ending the
// process instead of throwing matters for checks made inside a transport: an exception there would
// reach the uploader like a failed request.
void callSelfTestFailed(const std::string& what) {
    std::fprintf(stderr, "call self-test: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

std::vector<nlohmann::json> callLines(const fs::path& folder) {
    std::vector<nlohmann::json> out;
    for (const auto& line :
         CallEventStore::wholeLines(folder / std::string(CallEventStore::fileName))) {
        nlohmann::json value = json::JsonReader::parse(line.text);
        // In nlohmann::json, find gives end() on a value that is no object, so without this check
        // an array would look like a line whose members are all absent.
        callSelfTestCheck(value.is_object(), "a call line that is not an object");
        out.push_back(std::move(value));
    }
    return out;
}

namespace {

// Fixed text, not assembled from the checks: it holds because it is printed after the last of
// them. Whoever adds or drops a check has to change the members here by hand.
constexpr const char* resultLine =
    "{\"callLog\":\"passed\",\"rosterPerChange\":true,\"speakingPerChange\":true,"
    "\"captionPerTextChange\":true,\"heartbeats\":true,\"sourceOpensOnlyWhenPresent\":true,"
    "\"sourceHiddenClosesCoverage\":true,\"readerStates\":true,\"blindAfterThreeMinutes\":true,"
    "\"hintOncePerRecording\":true,\"tornLineDropped\":true,\"uploadResumed\":true,"
    "\"noDuplicateLines\":true,\"expectedCallSequence\":true}";

// The number of speech blocks that fill blindAfterMs. checkBlind tests both sides of this limit:
// one block fewer leaves the source open, the full number makes it blind.
constexpr std::int64_t blindBlocks = CallContext::blindAfterMs / CallSpeechCounter::blockMs;

// The text of a member, or none when it is absent; present but no text is a failed check.
std::optional<std::string> text(const nlohmann::json& line, const char* key) {
    // An absent member gives none, which is unequal to any text. So a check of the form text(...)
    // == "meet" also fails when the member is missing, while text(...) != "blind" holds for lines
    // that carry no state.
    const auto it = line.find(key);
    if (it == line.end())
        return std::nullopt;
    callSelfTestCheck(it->is_string(), "a call line member that is not text");
    return it->get<std::string>();
}

std::string kind(const nlohmann::json& line) {
    const auto k = text(line, "kind");
    callSelfTestCheck(k.has_value(), "a call line without a kind");
    return *k;
}

std::vector<nlohmann::json> ofKind(const std::vector<nlohmann::json>& lines, const char* k) {
    std::vector<nlohmann::json> out;
    // Each line is asked for its kind, so a line without one ends the process even when another
    // kind is sought.
    for (const auto& line : lines)
        if (kind(line) == k)
            out.push_back(line);
    return out;
}

Strings peopleNames(const nlohmann::json& line) {
    const auto it = line.find("people");
    callSelfTestCheck(it != line.end() && it->is_array(), "a roster line without people");
    Strings names;
    for (const auto& person : *it) {
        callSelfTestCheck(person.is_object(), "a person that is not an object");
        const auto self = person.find("self");
        // The member must be present and false; a person logged without it fails just like one
        // logged as true.
        callSelfTestCheck(self != person.end() && self->is_boolean() && !self->get<bool>(),
                          "a fixture person marked as self or without self");
        const auto name = text(person, "name");
        callSelfTestCheck(name.has_value(), "a person without a name");
        names.push_back(*name);
    }
    return names;
}

// A context with its own scripted reader, begun in its sub-folder.
struct Scenario {
    // Kept beside the context so that a check can read how often the reader was begun and ended.
    std::shared_ptr<FixtureCallReader> reader;
    std::shared_ptr<CallContext> context;
    fs::path folder;
};

// Nothing is stepped here: the caller drives the returned context with step and noteLevels, and
// calls audioStopped before judging the finished log.
Scenario begin(const fs::path& work, const char* name, const char* meetingId, const char* page,
               std::vector<Step> steps, Date origin, Executor& main) {
    Scenario s;
    s.reader = std::make_shared<FixtureCallReader>(page, "captions", std::move(steps));
    CallContext::Ports ports;
    // Nothing of the self-test may reach the service.
    ports.transport = [](std::string, std::string, std::optional<http::Bytes>,
                         CallUploader::Headers) -> Task<http::Bytes> {
        // The lambda has no co_await or co_return, so it is a plain function and throws at the
        // call itself, not when its task is awaited.
        throw Error("KorvuSelfTest", 1, "the call self-test sends nothing");
    };
    s.context = CallContext::make(std::move(ports), main, s.reader);
    s.folder = work / name;
    s.context->begin(meetingId, s.folder, origin);
    return s;
}

// The checks need the default pair, 40 and 20, to count as speech; checkBlind passes other pairs
// that must not count.
void speech(CallContext& context, std::int64_t blocks, std::uint8_t mic = 40,
            std::uint8_t call = 20) {
    for (std::int64_t i = 0; i < blocks; ++i)
        context.noteLevels(mic, call);
}

// Checks what is logged, and in which order, as people, speakers, captions and sources come and
// go. A script entry gives the status, people, speaking names, their source, a caption's name and
// the sources present. The expected counts further down follow from where neighbouring entries
// differ, so a changed entry means working them out again.
void checkScripted(const fs::path& work, Date o, Executor& main, const CallPerson& pell,
                   const CallPerson& tavi) {
    const std::vector<CallPerson> both{pell, tavi};
    // CallSample keeps an empty speaking list, nobody is speaking, apart from no list, the reader
    // cannot tell. The script writes the first as none and the second as {}.
    const Strings none;
    const Strings speaker{"Tavi"};
    const Strings tree{"tree"};
    const Strings treeAndCaptions{"tree", "captions"};
    std::vector<Step> steps{
        {"reading", std::vector<CallPerson>{tavi}, {}, {}, {}, Strings{}},
        {"reading", std::vector<CallPerson>{tavi}, {}, {}, {}, Strings{}},
        {"reading", both, {}, {}, {}, Strings{}},
        {"reading", both, none, "tree", {}, tree},
        {"reading", both, speaker, "tree", {}, tree},
        {"reading", both, speaker, "tree", "Tavi", treeAndCaptions},
        {"reading", both, speaker, "tree", "Tavi", treeAndCaptions},
        {"reading", both, speaker, "tree", {}, tree},
        {"reading", both, speaker, "tree", {}, tree},
        {"lost", {}, {}, {}, {}, {}},
        {"reading", both, none, "tree", {}, tree},
    };
    Scenario s = begin(work, "scripted", "fixture", "meet", std::move(steps), o, main);
    callSelfTestCheck(s.reader->begins == 1, "the scripted reader was not taken once");
    for (int k = 0; k < 8; ++k)
        s.context->step(o + k * CallContext::pollInterval);
    // These steps start one second past the heartbeat, so people and speakers come due for a
    // repeat although the script leaves them unchanged there. The times are passed in, so nothing
    // waits.
    for (int k = 0; k < 4; ++k)
        s.context->step(o + CallContext::heartbeat + std::chrono::seconds(1) +
                        k * CallContext::pollInterval);
    s.context->audioStopped();
    callSelfTestCheck(s.reader->ends >= 1, "the scripted reader was not let go");

    const auto lines = callLines(s.folder);
    // Each sequence must equal the line's index, which rules out gaps, repeats and a start other
    // than 0 in one comparison.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        const auto sequence = line.find("sequence");
        callSelfTestCheck(sequence != line.end() && sequence->is_number_integer() &&
                              sequence->get<std::int64_t>() == static_cast<std::int64_t>(i),
                          "a sequence out of place");
        const auto id = text(line, "id");
        callSelfTestCheck(id && id->starts_with("call:"), "an id without call:");
        callSelfTestCheck(text(line, "meetingId") == "fixture", "another meeting id");
        // Called only for its check that the line has a kind.
        kind(line);
        const auto t = line.find("t");
        callSelfTestCheck(t != line.end() && t->is_number_integer() && t->get<std::int64_t>() >= 0,
                          "a time that is no whole non-negative number");
    }
    callSelfTestCheck(!lines.empty() && kind(lines[0]) == "reader", "the log does not open");
    std::vector<Strings> triples;
    for (const auto& line : ofKind(lines, "reader")) {
        const auto state = text(line, "state");
        callSelfTestCheck(state.has_value(), "a reader line without a state");
        // An absent source or reason becomes "-", so that a line which should carry none is
        // compared as strictly as one which should.
        triples.push_back(
            {*state, text(line, "source").value_or("-"), text(line, "reason").value_or("-")});
        callSelfTestCheck(text(line, "page") == "meet", "a reader line of another page");
    }
    // The tree source opens with the fourth entry and captions with the sixth. The eighth no
    // longer lists captions, which closes that source as source_hidden while tree stays open.
    // After "lost" the page is reading again and tree opens anew, but captions does not, since it
    // is not present.
    const std::vector<Strings> expectedTriples{
        {"reading", "-", "-"},        {"reading", "tree", "-"},
        {"reading", "captions", "-"}, {"blind", "captions", "source_hidden"},
        {"lost", "-", "-"},           {"reading", "-", "-"},
        {"reading", "tree", "-"}};
    callSelfTestCheck(triples == expectedTriples, "other reader states");
    bool sourceSeen = false;
    for (const auto& line : lines) {
        // The flag is set before the test on the same line, so names may follow directly after the
        // reader line that opens the first source.
        if (kind(line) == "reader" && line.contains("source"))
            sourceSeen = true;
        if (!sourceSeen)
            callSelfTestCheck(kind(line) != "caption" && kind(line) != "speaking",
                              "names logged before a source opened");
    }
    callSelfTestCheck(sourceSeen, "no source opened");
    const auto rosters = ofKind(lines, "roster");
    // The script accounts for four: Tavi alone, both people, the heartbeat's repeat, and both
    // again after "lost".
    callSelfTestCheck(rosters.size() == 4, "not one roster line per change and heartbeat");
    callSelfTestCheck(peopleNames(rosters[1]) == Strings{"Pell", "Tavi"}, "an unsettled roster");
    // The names are dropped here; the call is for the checks on each person.
    for (const auto& roster : rosters)
        peopleNames(roster);
    const auto speaking = ofKind(lines, "speaking");
    // Again four: nobody, Tavi, the heartbeat's repeat, and nobody after "lost". The first three
    // entries give no speaking list and so add no line.
    callSelfTestCheck(speaking.size() == 4, "not one speaking line per change and heartbeat");
    for (const auto& line : speaking)
        callSelfTestCheck(text(line, "source") == "tree", "speaking from another source");
    const auto captions = ofKind(lines, "caption");
    // Two entries in a row carry a caption by Tavi. A caption in a sample means that its text
    // changed, so the same name twice makes two lines.
    callSelfTestCheck(captions.size() == 2, "not one caption line per caption");
    for (const auto& line : captions)
        callSelfTestCheck(text(line, "name") == "Tavi" && !line.contains("names") &&
                              !line.contains("people"),
                          "a caption line with more than its name");
    // Sequences count from 0, so the last one is the number of lines less one. The context and the
    // folder have to give the same answer.
    const auto last = static_cast<std::int64_t>(lines.size()) - 1;
    callSelfTestCheck(s.context->expectedCallSequence() == last, "the sealed sequence is off");
    callSelfTestCheck(CallEventStore::expectedCallSequence(s.folder) == last,
                      "the folder's sequence is off");
    callSelfTestCheck(!s.context->captionsHintShown(), "a hidden source brought the hint");
}

// Checks that only speech brings a source closer to blind, that the limit is met to the block, and
// that going blind is logged once.
void checkBlind(const fs::path& work, Date o, Executor& main, const std::vector<CallPerson>& both) {
    const Strings captions{"captions"};
    Scenario s =
        begin(work, "blind", "blind", "meet", {{"reading", both, {}, {}, {}, captions}}, o, main);
    s.context->step(o);
    // One block short of the limit. The two runs of 500 that follow must add nothing, or the blind
    // line would already be in the log read below.
    speech(*s.context, blindBlocks - 1);
    speech(*s.context, 500, 10, 200);
    speech(*s.context, 500, 10, CallSpeechCounter::noData);
    s.context->step(o + std::chrono::seconds(1));
    auto readers = ofKind(callLines(s.folder), "reader");
    callSelfTestCheck(readers.size() == 2 && text(readers[0], "state") == "reading" &&
                          text(readers[1], "state") == "reading" &&
                          !readers[0].contains("source") &&
                          text(readers[1], "source") == "captions",
                      "the captions source did not open alone");
    // The missing block: blindBlocks − 1 + 0 + 0 + 1 reaches the limit exactly, and the next step
    // has to log it. The step after that must not log it again.
    speech(*s.context, 1);
    s.context->step(o + std::chrono::seconds(2));
    s.context->step(o + std::chrono::seconds(3));
    s.context->audioStopped();
    std::vector<nlohmann::json> blind;
    for (const auto& line : callLines(s.folder))
        if (text(line, "state") == "blind")
            blind.push_back(line);
    callSelfTestCheck(blind.size() == 1 && text(blind[0], "source") == "captions" &&
                          text(blind[0], "reason") == "no_names_marked",
                      "the source did not go blind once after three minutes");
    callSelfTestCheck(s.context->captionsHintShown(), "a blind source did not bring the hint");
}

// With no source present there is nothing that could go blind, yet the same amount of speech must
// still bring the captions hint. The two are therefore checked apart.
void checkCaptionsOff(const fs::path& work, Date o, Executor& main,
                      const std::vector<CallPerson>& both) {
    Scenario s = begin(work, "captions-off", "captions-off", "teams",
                       {{"reading", both, {}, {}, {}, Strings{}}}, o, main);
    speech(*s.context, blindBlocks);
    s.context->step(o);
    s.context->audioStopped();
    for (const auto& line : callLines(s.folder)) {
        callSelfTestCheck(!line.contains("source"), "a source without any present");
        callSelfTestCheck(text(line, "state") != "blind", "a blind line without a source");
        if (line.contains("page"))
            callSelfTestCheck(text(line, "page") == "teams", "another page");
    }
    callSelfTestCheck(s.context->captionsHintShown(), "long unread speech did not bring the hint");
}

// The counterpart of checkBlind with a single person in the roster: the source still goes blind,
// but the hint must stay away.
void checkAlone(const fs::path& work, Date o, Executor& main, const CallPerson& tavi) {
    const Strings captions{"captions"};
    Scenario s = begin(work, "alone", "alone", "meet",
                       {{"reading", std::vector<CallPerson>{tavi}, {}, {}, {}, captions}}, o, main);
    s.context->step(o);
    speech(*s.context, blindBlocks);
    s.context->step(o + std::chrono::seconds(1));
    s.context->audioStopped();
    bool blind = false;
    for (const auto& line : callLines(s.folder))
        blind = blind || text(line, "state") == "blind";
    callSelfTestCheck(blind, "no blind line");
    callSelfTestCheck(!s.context->captionsHintShown(), "a roster of one brought the hint");
}

void checkDenied(const fs::path& work, Date o, Executor& main) {
    Scenario s = begin(work, "denied", "denied", "meet", {{"denied", {}, {}, {}, {}, {}}}, o, main);
    s.context->step(o);
    s.context->step(o + std::chrono::seconds(1));
    s.context->audioStopped();
    std::vector<std::optional<std::string>> states;
    for (const auto& line : callLines(s.folder))
        states.push_back(text(line, "state"));
    // A line without a state would put a none into the list, so this also demands that the log
    // holds these two lines and no others, although the context was stepped twice.
    callSelfTestCheck(states == std::vector<std::optional<std::string>>{"reading", "denied"},
                      "a denied reader was read again");
}

// Gives whole caption lines numbered from 0, tStep apart, and then the start of one more line with
// no newline at its end. fixtureLog(3, 100) has sequences 0, 1 and 2 at times 0, 100 and 200
// before the torn piece.
std::string fixtureLog(std::int64_t lines, std::int64_t tStep) {
    std::string text;
    for (std::int64_t i = 0; i < lines; ++i) {
        if (i > 0)
            text += "\n";
        text += "{\"id\":\"call:" + std::to_string(i) +
                "\",\"kind\":\"caption\",\"sequence\":" + std::to_string(i) +
                ",\"t\":" + std::to_string(i * tStep) + "}";
    }
    return text + "\n{\"id\":\"call:torn";
}

void checkTorn(const fs::path& work) {
    const fs::path folder = work / "torn";
    Files::createPrivateDirectory(folder);
    Files::writeAtomically(folder / std::string(CallEventStore::fileName), fixtureLog(3, 100));
    // Asked before a store is opened on the folder, so the torn piece is still in the log and has
    // to be passed over: three whole lines give 2.
    callSelfTestCheck(CallEventStore::expectedCallSequence(folder) == 2, "a torn line counted");
    CallEventStore store(folder, "torn");
    store.caption(400, "Tavi");
    store.finish();
    const auto lines = callLines(folder);
    // Three whole lines and the new one. Had the torn piece stayed, the new line would have been
    // written onto its end and could not be read as an object.
    callSelfTestCheck(lines.size() == 4, "the torn line was not cut");
    callSelfTestCheck(lines[3].value("sequence", -1) == 3 && text(lines[3], "name") == "Tavi",
                      "the appended line does not follow the whole lines");
    callSelfTestCheck(CallEventStore::expectedCallSequence(folder) == 3,
                      "the new line not counted");
}

// Fails the process unless the uploader's finish fails with a cancellation.
Task<void> expectCancelled(std::shared_ptr<CallUploader> uploader) {
    bool cancelled = false;
    try {
        Task<void> finishing = uploader->finish();
        // A finish that returns normally leaves the flag false and fails the check; an error of
        // another type is not caught and goes on to the caller.
        co_await finishing;
    } catch (const Cancelled&) {
        cancelled = true;
    }
    callSelfTestCheck(cancelled, "a cancelled uploader finished");
}

// Runs three uploaders over the same log: one through a failed state request and a lost reply, one
// against an endpoint that already holds lines, and one that is cancelled first.
Task<void> checkUpload(fs::path work) {
    const fs::path folder = work / "upload";
    const std::int64_t m = CallUploader::batchSize + 5;
    Files::createPrivateDirectory(folder);
    Files::writeAtomically(folder / std::string(CallEventStore::fileName), fixtureLog(m, 1000));
    callSelfTestCheck(CallEventStore::expectedCallSequence(folder) == m - 1,
                      "the upload fixture's sequence is off");

    auto lost = std::make_shared<LostCallAcknowledgmentServer>();
    auto first = CallUploader::make("fixture", folder, lost->transport());
    first->enqueue();
    Task<void> firstFinish = first->finish();
    co_await firstFinish;
    Task<void> verifyLost = LostCallAcknowledgmentServer::verify(lost, m);
    co_await verifyLost;
    Task<std::int64_t> reading = first->progress();
    const std::int64_t progress = co_await reading;
    // Progress is a number of lines, 25 here, and not the last sequence, 24.
    callSelfTestCheck(progress == m, "the first uploader's progress is off");

    auto resuming = std::make_shared<ResumingCallServer>(10);
    auto second = CallUploader::make("fixture", folder, resuming->transport());
    second->enqueue();
    Task<void> secondFinish = second->finish();
    co_await secondFinish;
    callSelfTestCheck(m >= 10, "the fixture is too short");
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 10; i < m; ++i)
        expected.push_back(i);
    Task<void> verifyResumed = ResumingCallServer::verify(resuming, std::move(expected));
    co_await verifyResumed;

    CallUploader::Transport never = [](std::string, std::string, std::optional<http::Bytes>,
                                       CallUploader::Headers) -> Task<http::Bytes> {
        // Reached at the call itself, since the lambda is no coroutine; a request whose task is
        // never awaited is caught as well.
        callSelfTestFailed("a cancelled uploader sent a request");
    };
    auto third = CallUploader::make("cancelled", folder, std::move(never));
    // Cancelled before finish is called, with unsent work still in the folder, so finish has no
    // excuse to send first.
    third->cancel();
    Task<void> cancelled = expectCancelled(third);
    co_await cancelled;
}

// Removes the work folder however the run ends but by a failed check.
struct WorkFolder {
    fs::path path;
    ~WorkFolder() {
        try {
            // A destructor is noexcept by default, so an exception that got out would terminate
            // the process; a folder that cannot be removed is left behind instead.
            Files::removeAll(path);
        } catch (const std::exception&) {
        }
    }
};

} // namespace

Task<void> checkCallContext() {
    Executor& main = mainExecutor();
    const fs::path folder = TemporaryFolder::systemTemporaryDirectory() /
                            ("korvu-call-check-" + Uuid::random().uppercased());
    // mkdir fails when the path already exists, so the run starts in a new folder, open to its
    // owner alone.
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw Error::posix(errno, "create " + folder.string());
    // Made only after mkdir succeeded, so that a failed creation removes nothing.
    WorkFolder work{folder};

    const CallPerson pell{"Pell", false};
    const CallPerson tavi{"Tavi", false};
    const std::vector<CallPerson> both{pell, tavi};

    // One origin serves all context cases; they pass offsets from it to step, so heartbeats and
    // polls go by without real waiting.
    const Date o = main.clock().wallNow();
    // Each check has its own sub-folder and builds its own objects, so none relies on the one
    // before it.
    checkScripted(work.path, o, main, pell, tavi);
    checkBlind(work.path, o, main, both);
    checkCaptionsOff(work.path, o, main, both);
    checkAlone(work.path, o, main, tavi);
    checkDenied(work.path, o, main);
    checkTorn(work.path);
    Task<void> uploading = checkUpload(work.path);
    co_await uploading;

    std::printf("%s\n", resultLine);
    std::fflush(stdout);
}

} // namespace korvu::call
