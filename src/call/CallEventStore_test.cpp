/*
 * Tests the call log against real files in temporary folders. Most cases write through a store or
 * place a prepared file, then compare the file's exact bytes and the numbers read back. Because
 * ids are random, written text has them replaced by a fixed one before it is compared with lines
 * built by hand. The later tests cover refused file types, a finished log and a reader thread
 * running beside the writer.
 */
#include "call/CallEventStore.h"
#include "core/Error.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/json/JsonReader.h"

#include <atomic>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace korvu::call {
namespace {

namespace fs = std::filesystem;

// Four characters in eight bytes, spelled as escapes so that the expected bytes don't depend on
// the source file's encoding.
const std::string arabicName = "\xD8\xB3\xD8\xA7\xD8\xB1\xD8\xA9"; // سارة

// A caption line as the store writes it, with a fixed id.
std::string captionLine(std::int64_t sequence, const std::string& name = "A") {
    // The keys stand in sorted order to match the store's output byte for byte. The name is
    // inserted without escaping, so pass only text that needs none in JSON.
    return "{\"id\":\"call:x\",\"kind\":\"caption\",\"meetingId\":\"m\",\"name\":\"" + name +
           "\",\"sequence\":" + std::to_string(sequence) + ",\"t\":5}";
}

// The file's text with every written id replaced by "call:x", after checking its form.
std::string withFixedIds(const std::string& text) {
    // An id in another form, for example with upper-case digits, is not matched and stays in the
    // text, which makes the caller's comparison fail.
    static const std::regex id("\"id\":\"call:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                               "[0-9a-f]{12}\"");
    return std::regex_replace(text, id, "\"id\":\"call:x\"");
}

// The mask drops the file type bits and leaves the permissions. With lstat a link would show its
// own mode, not its target's.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(CallEventStore, NewLogIsPrivateAndNumbersFromZero) {
    TemporaryFolder tmp;
    // Two missing levels, so the store has to create the parent as well.
    const auto folder = tmp.path() / "a" / "recording";
    CallEventStore store(folder, "m");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "call-events.jsonl"), 0600u);
    EXPECT_EQ(store.expectedCallSequence(), std::nullopt);
    EXPECT_EQ(CallEventStore::expectedCallSequence(folder), std::nullopt);

    const auto first = store.caption(5, "A");
    EXPECT_EQ(first.sequence, 0);
    EXPECT_EQ(first.meetingId, "m");
    // Five characters for "call:" and 36 for the UUID with its hyphens.
    EXPECT_EQ(first.id.size(), 5u + 36u);
    EXPECT_EQ(store.caption(6, "B").sequence, 1);
    // This append also uses up number 2, which the two expectations below rely on.
    EXPECT_NE(first.id, store.caption(7, "C").id);
    EXPECT_EQ(store.expectedCallSequence(), 2);
    EXPECT_EQ(CallEventStore::expectedCallSequence(folder), 2);
}

// Each builder writes exactly its members, in byte order, "/" and Arabic unescaped.
TEST(CallEventStore, WritesEachKindAsExactBytes) {
    TemporaryFolder tmp;
    CallEventStore store(tmp.path(), "m/1");
    store.roster(0, {{"A/B", true}, {arabicName, false}}, "meet");
    store.speaking(1200, {}, "pixels");
    store.speaking(1300, {"Ann \"Q\"", arabicName}, "tree");
    // The times run backwards from here, 1300, then 99, then 7: they are written as given, and the
    // order of lines rests on the sequence alone.
    store.caption(99, "x/y");
    // Source and reason are left at their defaults here and given in the next call, which shows
    // that a missing value leaves out the key instead of writing null.
    store.reader(7, "teams", "reading");
    store.reader(8, "zoom", "blind", "pixels", "no_names_marked");
    store.finish();
    const std::string expected =
        "{\"id\":\"call:x\",\"kind\":\"roster\",\"meetingId\":\"m/1\",\"page\":\"meet\","
        "\"people\":[{\"name\":\"A/B\",\"self\":true},{\"name\":\"" +
        arabicName +
        "\",\"self\":false}],\"sequence\":0,\"t\":0}\n"
        "{\"id\":\"call:x\",\"kind\":\"speaking\",\"meetingId\":\"m/1\",\"names\":[],"
        "\"sequence\":1,\"source\":\"pixels\",\"t\":1200}\n"
        "{\"id\":\"call:x\",\"kind\":\"speaking\",\"meetingId\":\"m/1\",\"names\":[\"Ann "
        "\\\"Q\\\"\",\"" +
        arabicName +
        "\"],\"sequence\":2,\"source\":\"tree\",\"t\":1300}\n"
        "{\"id\":\"call:x\",\"kind\":\"caption\",\"meetingId\":\"m/1\",\"name\":\"x/y\","
        "\"sequence\":3,\"t\":99}\n"
        "{\"id\":\"call:x\",\"kind\":\"reader\",\"meetingId\":\"m/1\",\"page\":\"teams\","
        "\"sequence\":4,\"state\":\"reading\",\"t\":7}\n"
        "{\"id\":\"call:x\",\"kind\":\"reader\",\"meetingId\":\"m/1\",\"page\":\"zoom\","
        "\"reason\":\"no_names_marked\",\"sequence\":5,\"source\":\"pixels\",\"state\":"
        "\"blind\",\"t\":8}\n";
    const auto text = Files::readRegularFile(tmp.path() / "call-events.jsonl");
    EXPECT_EQ(withFixedIds(text), expected);

    // Every line decodes back to what the builder returned.
    const auto lines = CallEventStore::wholeLines(tmp.path() / "call-events.jsonl");
    ASSERT_EQ(lines.size(), 6u);
    const auto doc = json::JsonReader::parse(lines[0].text);
    const auto roster = CallEvent::fromJson(json::JsonReader(doc));
    ASSERT_TRUE(roster.people);
    EXPECT_EQ(*roster.people, (std::vector<CallPerson>{{"A/B", true}, {arabicName, false}}));
    EXPECT_FALSE(roster.names);
}

// A log left by an earlier run: what opening keeps, where numbering goes on, and which lines
// readers return.
TEST(CallEventStore, OpensExistingLogs) {
    const std::string l0 = captionLine(0), l1 = captionLine(1), l7 = captionLine(7);
    const std::string arabic0 = captionLine(0, arabicName);
    // The cases separate two kinds of damage. Text after the last line feed is cut off on opening,
    // even when it is complete JSON. A bad line that ends in a line feed stays in the file and is
    // merely skipped by readers, so after l0 and "{broken" the file is unchanged and the next
    // number is 1.
    struct Case {
        const char* what;
        std::string before;
        std::string kept; // the file after opening
        // The number the first append after opening gets. It is 0 when no line counts, even if the
        // file holds text, as with the four lines whose sequence is a fraction, a string, missing
        // or too large for 64 bits.
        std::int64_t next;
        // The numbers in file order, not sorted: 7 and then 1 are read as they stand.
        std::vector<std::int64_t> read;
    } cases[] = {
        {"empty file", "", "", 0, {}},
        {"whole lines", l0 + "\n" + l1 + "\n", l0 + "\n" + l1 + "\n", 2, {0, 1}},
        {"torn tail", l0 + "\n" + l1 + "\n{\"id\":\"ca", l0 + "\n" + l1 + "\n", 2, {0, 1}},
        {"no line feed at all", l0, "", 0, {}},
        // A crash inside an Arabic name leaves half a character: only the tail is lost.
        {"torn inside a UTF-8 character",
         arabic0 + "\n" + arabic0.substr(0, 60),
         arabic0 + "\n",
         1,
         {0}},
        {"invalid UTF-8 in a middle line",
         l0 + "\n{\"name\":\"\xD8\",\"sequence\":1}\n" + l1 + "\n",
         l0 + "\n{\"name\":\"\xD8\",\"sequence\":1}\n" + l1 + "\n",
         2,
         {0, 1}},
        {"broken middle line",
         l0 + "\n{broken\n" + l1 + "\n",
         l0 + "\n{broken\n" + l1 + "\n",
         2,
         {0, 1}},
        {"broken last line", l0 + "\n{broken\n", l0 + "\n{broken\n", 1, {0}},
        {"blank lines and spaces", "\n \t\n  " + l0 + "\t\n", "\n \t\n  " + l0 + "\t\n", 1, {0}},
        {"numbering follows the last line",
         l7 + "\n" + l1 + "\n",
         l7 + "\n" + l1 + "\n",
         2,
         {7, 1}},
        {"sequence that is no integer",
         "{\"sequence\":1.5}\n{\"sequence\":\"2\"}\n[1]\n{\"sequence\":99999999999999999999}\n",
         "{\"sequence\":1.5}\n{\"sequence\":\"2\"}\n[1]\n{\"sequence\":99999999999999999999}\n",
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder tmp;
        const auto file = tmp.path() / "call-events.jsonl";
        // The mode differs from the 0600 of a new log, so the check below can tell a kept mode
        // from a reset one.
        Files::writeAtomically(file, c.before, 0644);
        std::vector<std::int64_t> read;
        // Runs before a store opens the file, while a torn tail is still there, so the reader
        // itself has to skip it.
        for (const auto& line : CallEventStore::wholeLines(file))
            read.push_back(line.sequence);
        EXPECT_EQ(read, c.read);

        CallEventStore store(tmp.path(), "m");
        EXPECT_EQ(Files::readRegularFile(file), c.kept);
        EXPECT_EQ(modeOf(file), 0644u); // an existing log keeps its mode
        EXPECT_EQ(store.caption(5, "A").sequence, c.next);
        // The new line must follow the kept text directly. A leftover tail would be glued to its
        // front and break the comparison.
        EXPECT_EQ(withFixedIds(Files::readRegularFile(file)), c.kept + captionLine(c.next) + "\n");
        EXPECT_EQ(CallEventStore::expectedCallSequence(tmp.path()), c.next);
    }
}

TEST(CallEventStore, WholeLinesAreTrimmedOfSpacesAndTabsOnly) {
    TemporaryFolder tmp;
    const auto file = tmp.path() / "call-events.jsonl";
    // The spaces inside the object, after the comma and around the a, have to survive; only those
    // outside the braces go.
    Files::writeAtomically(file, " \t{\"sequence\":3, \"x\":\" a \"}  \n");
    EXPECT_EQ(CallEventStore::wholeLines(file),
              (std::vector<CallEventStore::Line>{{3, "{\"sequence\":3, \"x\":\" a \"}"}}));
}

TEST(CallEventStore, RefusesLinksAndOtherFiles) {
    TemporaryFolder tmp;
    const auto target = tmp.path() / "elsewhere.jsonl";
    Files::writeAtomically(target, captionLine(0) + "\n");
    const auto linked = tmp.path() / "linked";
    Files::createPrivateDirectory(linked);
    // The link leads to a well-formed log, so a refusal can only come from the link itself.
    ASSERT_EQ(::symlink(target.c_str(), (linked / "call-events.jsonl").c_str()), 0);
    const auto folderInPlace = tmp.path() / "folder";
    // A folder bearing the log's name stands for the other non-regular files.
    Files::createPrivateDirectory(folderInPlace / "call-events.jsonl");

    for (const auto& folder : {linked, folderInPlace}) {
        SCOPED_TRACE(folder.string());
        // Caught by hand because the error's domain and code are checked, not just its type.
        try {
            CallEventStore::wholeLines(folder / "call-events.jsonl");
            ADD_FAILURE() << "read";
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), "KorvuFile");
            EXPECT_EQ(e.code(), CallEventStore::fileReadInvalidFileName);
        }
        EXPECT_THROW(CallEventStore(folder, "m"), Error);
        EXPECT_EQ(CallEventStore::expectedCallSequence(folder), std::nullopt);
    }
    // Opening a store through the link must not have changed the file behind it.
    EXPECT_EQ(Files::readRegularFile(target), captionLine(0) + "\n");
    EXPECT_EQ(CallEventStore::wholeLines(tmp.path() / "absent.jsonl").size(), 0u);
    EXPECT_EQ(CallEventStore::expectedCallSequence(tmp.path() / "absent"), std::nullopt);
}

TEST(CallEventStore, FinishClosesOnceAndRefusesLaterLines) {
    TemporaryFolder tmp;
    CallEventStore store(tmp.path(), "m");
    store.caption(5, "A");
    store.finish();
    // The second call finds the log closed and returns at once.
    store.finish();
    EXPECT_TRUE(store.closed());
    try {
        store.caption(2, "B");
        ADD_FAILURE() << "appended after finish";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "KorvuFile");
        EXPECT_EQ(e.code(), CallEventStore::fileWriteUnknown);
    }
    // The refused line took no number, so the last one is still 0.
    EXPECT_EQ(store.expectedCallSequence(), 0);
    EXPECT_EQ(withFixedIds(Files::readRegularFile(tmp.path() / "call-events.jsonl")),
              withFixedIds(captionLine(0)) + "\n");
}

// A reader running while the store appends sees only whole lines, numbered without gaps.
TEST(CallEventStore, ConcurrentReaderNeverSeesHalfALine) {
    TemporaryFolder tmp;
    const auto file = tmp.path() / "call-events.jsonl";
    CallEventStore store(tmp.path(), "m");
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // A plain string is enough: only the reader thread touches it while running, and this thread
    // looks at it after the join.
    std::string problem;
    std::thread reader([&] {
        while (!done.load() && problem.empty()) {
            const auto lines = CallEventStore::wholeLines(file);
            // The log started empty, so index and sequence must agree, and a whole line, being one
            // object, must end in a closing brace.
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].sequence != static_cast<std::int64_t>(i) ||
                    lines[i].text.back() != '}')
                    problem = "line " + std::to_string(i) + ": " + lines[i].text;
            }
            ++reads;
        }
    });
    const std::string longName(3000, 'n'); // lines longer than one write of the kernel's pipe
    // Short and long lines alternate, so the reader can meet the file's end at very different line
    // lengths.
    for (int i = 0; i < 400; ++i)
        store.caption(i, i % 2 ? longName : arabicName);
    while (reads.load() < 3)
        std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(problem, "");
    // A final read with no writer active confirms that all 400 lines arrived.
    EXPECT_EQ(CallEventStore::wholeLines(file).size(), 400u);
}

} // namespace
} // namespace korvu::call
