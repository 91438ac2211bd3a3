// The application ends in order on SIGTERM at any moment of its recoveries: the real program
// as a child process, against a slow loopback service that this test holds. Every run must end
// with status 0 (under the sanitizers, also free of their reports).
#include "audio/NativeRecordingArchive.h"
#include "core/files/TemporaryFolder.h"
#include "core/uuid/Uuid.h"
#include "service/testing/FakeService.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this; start() copies the child's environment from it.
extern char** environ;

namespace korvu {
namespace {

using namespace std::chrono_literals;

// The test makes runs / together waves, 50 / 10 = 5, so runs has to stay a multiple of together
// for the final count to match.
constexpr int runs = 50;
constexpr int together = 10; // runs at a time, each in a home of its own
constexpr std::int64_t blockBytes = 6400;

// One run: its home, its recordings, its service and the program.
struct Child {
    // Declared before the service, so the folder is removed only after the service is gone.
    TemporaryFolder home{"korvu-end-"};
    service::FakeService service;
    // Atomic because the service's fault callback counts while a driver thread polls.
    std::atomic<int> uploadRequests{0};
    std::atomic<int> answers{0};
    pid_t pid = -1;
    std::chrono::milliseconds killAfter{0};
    int status = 0;

    // Everything the program will find at launch is laid down here, before start(). The object
    // must stay at one address afterwards, because the fault callback keeps `this`.
    explicit Child(std::chrono::milliseconds after) : killAfter(after) {
        // The same place that start() names through XDG_DATA_HOME; the two have to change
        // together.
        const std::filesystem::path root = home.path() / "data" / "Korvu";
        std::filesystem::create_directories(root);
        audio::NativeRecordingArchive archive(root);
        for (int i = 0; i < 3; ++i) {
            const std::string meetingId = Uuid::random().lowercased();
            const std::string recordingId = Uuid::random().lowercased();
            const std::filesystem::path folder = archive.create(recordingId);
            // 20, 30 and 40 blocks, which at 6400 bytes each make 128000, 192000 and 256000 bytes
            // of tracks.
            const std::int64_t blocks = 20 + 10 * i;
            std::ofstream tracks(folder / "tracks.pcm", std::ios::binary);
            for (std::int64_t b = 0; b < blocks * blockBytes; ++b)
                tracks.put(static_cast<char>(b * 13));
            // Two level bytes for each block, so 20 blocks give 40 bytes; the block count has to
            // match that of the tracks.
            std::ofstream levels(folder / "levels.bin", std::ios::binary);
            for (std::int64_t b = 0; b < blocks; ++b)
                levels.put(static_cast<char>(30)).put(static_cast<char>(50));
            // Pending on disk and known to the service under the same id, so the program has
            // something to send and the service has a meeting to receive it.
            archive.mark(meetingId, recordingId, "pending", audio::AudioLayout::tracks,
                         audio::AudioLayout::tracks);
            service.addMeeting(meetingId, "tracks");
        }
        // A slow service: every answer waits a while, a few blocks at a time, so that answers
        // arrive at every moment of the end.
        service.setMaxBatchBlocks(4);
        service.setFaults([this](const service::FakeService::Request& request) {
            if (request.path.ends_with("/upload-state") || request.path.ends_with("/audio"))
                ++uploadRequests;
            service::FakeService::Fault fault;
            fault.kind = service::FakeService::Fault::Kind::delay;
            // 7919 leaves 59 on division by 60, so the delay steps down by one with each answer:
            // 60 ms, 59 ms, 58 ms, down to 1 ms at the sixtieth, then 60 ms again.
            fault.delay = std::chrono::milliseconds(1 + (++answers * 7919) % 60);
            return fault;
        });
    }

    void start(const std::string& program) {
        const std::filesystem::path runtime = home.path() / "run";
        std::filesystem::create_directory(runtime);
        // The XDG base directory rules want the runtime directory open to its owner alone.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        const std::map<std::string, std::string> variables = {
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"XDG_STATE_HOME", (home.path() / "state").string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"KorvuWebURL", service.origin()},
            {"KorvuAPIURL", service.origin()},
            {"KORVU_LOG_STDERR", "1"},
        };
        std::vector<std::string> env;
        // Names set above are left out here and appended below, so none appears twice. The display
        // and session bus names are dropped without a replacement, which keeps the child off the
        // desktop of whoever runs the test.
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (!variables.contains(name) && name != "DISPLAY" && name != "WAYLAND_DISPLAY" &&
                name != "DBUS_SESSION_BUS_ADDRESS")
                env.push_back(entry);
        }
        for (const auto& [name, value] : variables)
            env.push_back(name + "=" + value);
        std::vector<std::string> args = {program};
        // These arrays point into the strings of args and env, so neither vector may change until
        // posix_spawn has returned. Both arrays end with a null pointer, as exec requires.
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string log = (home.path() / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A file rather than a pipe: the child cannot block on a full pipe that nobody reads, and
        // said() can read the whole log once the child has ended.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns the error number itself and does not search PATH, so the program has
        // to be given as a path.
        const int failed =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0)
            throw std::runtime_error("posix_spawn");
    }

    // Complete only after reap() has returned; empty when the log cannot be opened.
    std::string said() const {
        std::ifstream in(home.path() / "stderr");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Waits for the child, at most `limit`; SIGKILL after that.
int reap(pid_t pid, std::chrono::seconds limit, bool& hung) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // With WNOHANG, 0 means that the child still runs, and the loop goes on to the deadline
        // check.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught or ignored, so the blocking wait that follows collects the
            // child and leaves no zombie.
            hung = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return status;
        }
        std::this_thread::sleep_for(5ms);
    }
}

TEST(OrderlyEnd, SigtermAtAnyMomentOfTheRecoveriesEndsWithStatusZero) {
    const char* program = std::getenv("KORVU_PROGRAM");
    if (!program)
        GTEST_SKIP() << "the ctest case orderly_end gives the program";
    // A fixed seed, so that a failing set of moments can be drawn again with the same library.
    std::mt19937 random(20261219);
    std::uniform_int_distribution<int> moment(0, 900);
    int withinRecoveries = 0;
    for (int wave = 0; wave < runs / together; ++wave) {
        // Held by pointer, so each Child keeps its address while the vector grows.
        std::vector<std::unique_ptr<Child>> batch;
        for (int i = 0; i < together; ++i)
            batch.push_back(std::make_unique<Child>(std::chrono::milliseconds(moment(random))));
        std::vector<std::thread> drivers;
        // The drivers refer to elements of batch, which stays unchanged until all of them are
        // joined. They only store the status; the checks run on the test's own thread.
        for (auto& run : batch)
            drivers.emplace_back([&run, program] {
                run->start(program);
                // The first pass begins 3 s after the launch; the kill comes at a chosen moment
                // after its first upload request.
                const auto limit = std::chrono::steady_clock::now() + 30s;
                // Ends at the first upload request or after 30 s. In the second case the signal is
                // still sent, but the run is missing from withinRecoveries.
                while (run->uploadRequests == 0 && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(2ms);
                std::this_thread::sleep_for(run->killAfter);
                ::kill(run->pid, SIGTERM);
                bool hung = false;
                run->status = reap(run->pid, 20s, hung);
                // As a wait status -2 has 126 in its low seven bits, so WIFEXITED is false and a
                // hung child fails the check below whatever status it left.
                if (hung)
                    run->status = -2;
            });
        for (auto& driver : drivers)
            driver.join();
        for (auto& run : batch) {
            SCOPED_TRACE("killed " + std::to_string(run->killAfter.count()) +
                         " ms into the recoveries");
            const std::string said = run->said();
            ASSERT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0)
                << "status " << run->status << "\n"
                << said;
            EXPECT_NE(said.find("ended"), std::string::npos) << said;
            // Settled: every task ended before the loop did.
            EXPECT_EQ(said.find("tasks still running"), std::string::npos) << said;
            // One run without an upload request leaves this at 49, and the last check of the test
            // fails.
            if (run->uploadRequests > 0)
                ++withinRecoveries;
        }
    }
    // The kills did come while recordings were being sent.
    EXPECT_EQ(withinRecoveries, runs);
}

} // namespace
} // namespace korvu
