// A recording whose process is killed is finished from disk by the next run. Real processes:
// this program runs again as the recorder (the capture flow on a fake capture stream at real
// pace) and, after the kill, as the next run of the application (the recoveries pass), both
// against the loopback fake service that this test holds.
#include "app/AppDelegate.h"
#include "app/CaptureBar.h"
#include "app/CapturePorts.h"
#include "app/testing/CaptureHarness.h"
#include "audio/NativeRecordingArchive.h"
#include "call/CallContext.h"
#include "call/CallEventStore.h"
#include "call/FixtureCallReader.h"
#include "core/async/Async.h"
#include "core/defaults/UserDefaults.h"
#include "core/files/TemporaryFolder.h"
#include "core/uuid/Uuid.h"
#include "platform/app/FakeProcessActivity.h"
#include "platform/audio/FakeAudioDeviceDirectory.h"
#include "platform/capture/FakeScreenCapture.h"
#include "platform/displays/FakeShareableContent.h"
#include "platform/media/HostClock.h"
#include "platform/permissions/FakePermissions.h"
#include "platform/web/FakeWorkspaceWebView.h"
#include "platform/window/FakeWindow.h"
#include "service/testing/FakeService.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvu {
namespace {

using namespace std::chrono_literals;

constexpr const char* roleVariable = "KORVU_CRASH_ROLE";
constexpr std::int64_t blockBytes = 6400; // microphone and call, 100 ms each

std::optional<std::string> role() {
    const char* value = std::getenv(roleVariable);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Pumps a main loop in real time, its virtual clock following, until `done` holds.
bool pump(ManualLoop& loop, const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto last = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        loop.runUntil(done, 20ms);
        const auto now = std::chrono::steady_clock::now();
        loop.advance(now - last);
        last = now;
    }
    return true;
}

// --- The two runs of the application, each a process of its own ---

// Records until it is killed: the capture flow with fake platform ports, the service and the
// application folder from the environment.
TEST(CrashRecoveryRun, Record) {
    if (role() != "record")
        GTEST_SKIP() << "run by crash_recovery";
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    auto page = std::make_shared<platform::FakeWorkspaceWebView>();
    AppDelegate::Ports ports;
    ports.executor = &loop;
    ports.makeWindow = [] { return std::make_shared<platform::FakeWindow>(); };
    ports.makeWebView = [page] { return page; };
    ports.activity = std::make_shared<platform::FakeProcessActivity>();
    std::shared_ptr<AppDelegate> delegate = AppDelegate::create(std::move(ports));
    delegate->archive = std::make_shared<audio::NativeRecordingArchive>();
    delegate->webView = page;
    delegate->workspaceListening = true;
    delegate->captureBar = std::make_shared<testing::FakeCaptureBar>();

    auto clock = std::make_shared<platform::media::SystemHostClock>();
    AppDelegate::CapturePorts capture;
    auto permissions = std::make_shared<platform::FakePermissions>();
    permissions->screenCapture = true;
    capture.permissions = permissions;
    capture.shareableContent = std::make_shared<platform::FakeShareableContent>();
    capture.screenCapture = std::make_shared<platform::FakeScreenCapture>(
        clock, platform::FakeCaptureStream::Pace::realTime);
    capture.devices = std::make_shared<platform::FakeAudioDeviceDirectory>();
    capture.hostClock = clock;
    capture.defaults = UserDefaults("crash-recovery");
    delegate->capturePorts = std::make_shared<AppDelegate::CapturePorts>(
        AppDelegate::CapturePorts::completed(std::move(capture)));
    // A meeting page whose caption changes at every step of the call context, five a second:
    // its log is sent live over the shared session until the kill.
    std::vector<call::FixtureCallReader::Step> steps(1500);
    for (std::size_t i = 0; i < steps.size(); ++i)
        steps[i].caption = "Speaker " + std::to_string(i % 7);
    delegate->callContext = call::CallContext::make(
        {}, loop, std::make_shared<call::FixtureCallReader>("meet", "captions", steps));
    RepeatingTimer stepping(loop, RepeatingTimer::Options{call::CallContext::pollInterval},
                            std::weak_ptr<call::CallContext>(delegate->callContext),
                            std::function<void(call::CallContext&)>(
                                [&loop](call::CallContext& c) { c.step(loop.clock().wallNow()); }));

    delegate->toggleCapture();
    ASSERT_TRUE(pump(
        loop, [&] { return !delegate->captureBusy(); }, 30s));
    ASSERT_TRUE(delegate->isRecording()) << "the recording did not start";
    pump(
        loop, [] { return false; }, 300s); // until the kill
    FAIL() << "not killed";
}

// The next run: the recoveries pass of the application, on the same application folder.
TEST(CrashRecoveryRun, Recover) {
    if (role() != "recover")
        GTEST_SKIP() << "run by crash_recovery";
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    AppDelegate::Ports ports;
    ports.executor = &loop;
    std::shared_ptr<AppDelegate> delegate = AppDelegate::create(std::move(ports));
    delegate->archive = std::make_shared<audio::NativeRecordingArchive>();
    delegate->webView = std::make_shared<platform::FakeWorkspaceWebView>();
    delegate->launchCallContext(); // the call logs' recovery

    TaskHandle<bool> pass = spawn(loop, delegate->processRecoveries());
    ASSERT_TRUE(pump(
        loop, [&] { return pass.isDone(); }, 120s));
    EXPECT_TRUE(pass.result());
    EXPECT_TRUE(delegate->archive->pendingRecoveries().empty());
}

// --- The test ---

struct Child {
    pid_t pid = -1;
    int output = -1; // its standard output
};

Child start(const std::string& which, const std::map<std::string, std::string>& variables) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!variables.contains(name) && name != roleVariable)
            env.push_back(entry);
    }
    for (const auto& [name, value] : variables)
        env.push_back(name + "=" + value);
    env.push_back(std::string(roleVariable) + "=" + which);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=CrashRecoveryRun.*"};

    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    Child child;
    const int failed =
        posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (failed != 0)
        throw std::runtime_error("posix_spawn");
    child.output = pipeFds[0];
    return child;
}

std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The blocks the recording's synced mark vouches for; none while there is no mark.
std::optional<std::int64_t> syncedBlocks(const std::filesystem::path& folder) {
    const std::vector<std::uint8_t> bytes = readFile(folder / "tracks.synced");
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find("\nblocks ");
    if (at == std::string::npos)
        return std::nullopt;
    return std::stoll(text.substr(at + 8));
}

TEST(CrashRecovery, AKilledRecordingIsFinishedFromDisk) {
    if (role())
        GTEST_SKIP() << "a run of the application";
    if (!std::getenv("KORVU_CRASH_RECOVERY"))
        GTEST_SKIP() << "the ctest case crash_recovery runs it";

    TemporaryFolder folder{"korvu-crash-"};
    service::FakeService service;
    service.route("POST", "/meetings", [](const service::FakeService::Request&) {
        return service::FakeService::Reply::json(
            200, nlohmann::json{{"id", Uuid::random().lowercased()}}.dump());
    });
    service.route("POST", "/meetings/{id}/native", service::FakeService::Reply::json(200, "{}"));
    const std::map<std::string, std::string> variables = {
        {"KorvuAPIURL", service.origin()},
        {"XDG_DATA_HOME", (folder.path() / "data").string()},
        {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
    };
    const std::filesystem::path recordings = folder.path() / "data" / "Korvu" / "Recordings";

    // Record, and kill the recorder right after a sync point in the middle of its recording.
    Child recorder = start("record", variables);
    std::filesystem::path tracks;
    std::optional<std::int64_t> synced;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(recordings, ec))
            if (std::filesystem::exists(entry.path() / "tracks.pcm"))
                tracks = entry.path() / "tracks.pcm";
        if (!tracks.empty() && (synced = syncedBlocks(tracks.parent_path())) && *synced >= 40)
            break;
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(tracks.empty()) << "no recording on disk";
    ::kill(recorder.pid, SIGKILL);
    const int status = reap(recorder.pid);
    const std::string said = readAll(recorder.output);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << said;
    ASSERT_TRUE(synced.has_value()) << "no sync point";
    ASSERT_GE(*synced, 40);

    // As a power cut would leave it: the computer restarted (another boot than the mark's), and
    // the file grew past the synced blocks with blocks the disk never got (zero-filled).
    synced = syncedBlocks(tracks.parent_path());
    {
        std::vector<std::uint8_t> mark = readFile(tracks.parent_path() / "tracks.synced");
        std::string text(mark.begin(), mark.end());
        const std::size_t boot = text.find("\nboot ") + 6;
        text.replace(boot, text.find('\n', boot) - boot, "an-earlier-boot");
        std::ofstream(tracks.parent_path() / "tracks.synced", std::ios::trunc) << text;
    }
    std::vector<std::uint8_t> onDisk = readFile(tracks);
    std::ofstream(tracks, std::ios::binary | std::ios::app) << std::string(3 * blockBytes, '\0');

    const std::string recordingId = tracks.parent_path().filename().string();
    const nlohmann::json killed =
        nlohmann::json::parse(readFile(tracks.parent_path() / "recovery.json"));
    EXPECT_EQ(killed["state"], "recording");
    EXPECT_EQ(killed["processId"], recorder.pid);
    const std::string meetingId = killed["meetingId"];
    const std::optional<service::FakeService::Meeting> before = service.meeting(meetingId);
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(before->stopped);
    // Every synced block, and the blocks the service had taken from the file before the
    // "restart"; none of the blocks in doubt is read from the disk.
    const std::int64_t blocks = std::max(*synced, before->nextSequence());
    ASSERT_GE(static_cast<std::int64_t>(onDisk.size()), blocks * blockBytes);
    onDisk.resize(static_cast<std::size_t>(blocks * blockBytes));

    // The next run finishes it from disk.
    Child next = start("recover", variables);
    const std::string report = readAll(next.output);
    const int recovered = reap(next.pid);
    ASSERT_TRUE(WIFEXITED(recovered) && WEXITSTATUS(recovered) == 0) << report;
    EXPECT_NE(report.find("[  PASSED  ] 1 test"), std::string::npos) << report;

    const std::optional<service::FakeService::Meeting> after = service.meeting(meetingId);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->layout, "tracks");
    EXPECT_EQ(after->nextSequence(), blocks);
    EXPECT_EQ(after->trackBytes(), blocks * 3200);
    EXPECT_EQ(after->duplicateBlocks, 0);
    const std::vector<std::uint8_t> audio = after->audio();
    EXPECT_TRUE(audio ==
                std::vector<std::uint8_t>(onDisk.begin(), onDisk.begin() + blocks * blockBytes))
        << "the service holds other audio than the synced blocks on disk";
    EXPECT_TRUE(after->stopped);
    EXPECT_EQ(after->expectedBytes, blocks * 3200);
    // The call log: some lines sent live, the rest by the recovery, every whole line once.
    const auto callLines =
        call::CallEventStore::wholeLines(recordings / recordingId / "call-events.jsonl");
    ASSERT_GE(callLines.size(), 10u);
    EXPECT_GT(before->callLines.size(), 0u) << "nothing of the call log was sent live";
    EXPECT_EQ(after->callLines.size(), callLines.size());
    for (const auto& line : callLines) {
        const auto sent = after->callLines.find(line.sequence);
        ASSERT_NE(sent, after->callLines.end()) << line.sequence;
        EXPECT_EQ(sent->second, line.text);
    }
    EXPECT_EQ(after->expectedCallSequence, callLines.back().sequence);
    EXPECT_EQ(service.violations(), std::vector<std::string>{});
    const nlohmann::json manifest =
        nlohmann::json::parse(readFile(recordings / recordingId / "recovery.json"));
    EXPECT_EQ(manifest["state"], "submitted");
    EXPECT_EQ(manifest["meetingId"], meetingId);
}

} // namespace
} // namespace korvu
