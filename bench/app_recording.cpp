// The whole application while it records, as a user runs it: the real korvu against the
// loopback service (korvu-fake-service --folder) records N seconds (default 60) of a call and a
// microphone, started and stopped by its record hot key. Run it under
//   scripts/with-desktop --wm -- scripts/with-sound-server -- build/default/bench/app_recording
// It plays the capture_real benchmark's call into call_sink and its echo into mic_sink (players of
// their own), measures korvu's main thread and the whole process over the recording window from
// /proc, then runs capture_real for as long in the same run: the capture path alone. Prints
// {"mainThreadMsPerSecond":…,"processMsPerSecond":…,"captureRealMsPerSecond":…,"rssMiB":…,
// "ratio":…} (ratio: the process against the capture path); on stderr, each thread's share.

#include "Arguments.h"
#include "RecordingLoad.h"
#include "core/files/TemporaryFolder.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace korvu;
using namespace korvu::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits up to `seconds` for `pattern` in `file`; false when `pid` ends first or time runs out.
bool await(const std::string& pattern, const fs::path& file, double seconds, pid_t pid) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        if (readAll(file).find(pattern) != std::string::npos)
            return true;
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool awaitCompleteMeeting(const fs::path& meetings, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        std::error_code error;
        for (const auto& m : fs::directory_iterator(meetings, error))
            if (readAll(m.path() / "meeting.json").find("\"complete\": true") != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Starts a program with its stdout and stderr in `log`.
pid_t start(std::vector<std::string> args, const fs::path& log,
            const std::vector<std::string>& extraEnvironment = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> kept(extraEnvironment);
    for (char** e = environ; *e; ++e)
        kept.emplace_back(*e);
    std::vector<char*> environment;
    for (auto& e : kept)
        environment.push_back(e.data());
    environment.push_back(nullptr);
    const pid_t pid = spawnProgram(std::move(args), &actions, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// SIGTERM, up to `seconds` to end, then SIGKILL; the exit status, or none when killed.
std::optional<int> stop(pid_t pid, double seconds) {
    if (pid <= 0)
        return std::nullopt;
    kill(pid, SIGTERM);
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (Clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

// A process's or thread's user and system time, in ms, from its stat file.
double statCpuMs(const fs::path& stat) {
    const std::string text = readAll(stat);
    const auto close = text.rfind(')');
    if (text.empty() || close == std::string::npos)
        throw Failure("cannot read " + stat.string());
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rssMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    throw Failure("no VmRSS for korvu");
}

void key(const char* chord) {
    const pid_t pid = spawnProgram({"xdotool", "key", chord});
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        throw Failure("xdotool could not press the record hot key (is it installed?)");
}

// The value of `"name":` in a JSON line.
double jsonNumber(const std::string& line, const std::string& name) {
    const auto at = line.find("\"" + name + "\":");
    if (at == std::string::npos)
        throw Failure("no " + name + " in: " + line);
    return std::atof(line.c_str() + at + name.size() + 3);
}

void tail(const char* what, const fs::path& file) {
    const std::string text = readAll(file);
    std::fprintf(stderr, "--- %s\n%s\n", what,
                 text.substr(text.size() > 3000 ? text.size() - 3000 : 0).c_str());
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    if (argc > 1) {
        seconds = bench::numberArgument(argv[1]).value_or(-1);
        if (seconds < 5 || seconds > 3600) {
            std::fprintf(stderr, "usage: app_recording [seconds, 5 <= s <= 3600]\n");
            return 2;
        }
    }
    if (!std::getenv("PULSE_SERVER") || !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "app_recording: run it under scripts/with-desktop --wm -- "
                             "scripts/with-sound-server --\n");
        return 2;
    }
    // The programs of the same build tree.
    const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
    const fs::path korvu = build / "src/app/korvu";
    const fs::path service = build / "src/service/korvu-fake-service";
    const fs::path captureReal = build / "bench/capture_real";

    std::vector<pid_t> players;
    pid_t servicePid = 0, korvuPid = 0;
    auto endAll = [&] {
        stop(korvuPid, 20);
        stop(servicePid, 5);
        for (pid_t pid : players)
            stop(pid, 5);
        korvuPid = servicePid = 0;
        players.clear();
    };
    try {
        TemporaryFolder folder("korvu-app-recording-");
        const fs::path serviceLog = folder.path() / "service.log";
        const fs::path korvuLog = folder.path() / "korvu.log";
        try {
            servicePid = start({service.string(), "--folder", (folder.path() / "service").string()},
                               serviceLog);
            if (servicePid <= 0 || !await("listening on ", serviceLog, 10, servicePid))
                throw Failure("the loopback service did not start");
            const std::string log = readAll(serviceLog);
            const auto at = log.find("listening on ") + 13;
            const std::string origin = log.substr(at, log.find('\n', at) - at);
            korvuPid =
                start({korvu.string()}, korvuLog,
                      {"KorvuAPIURL=" + origin, "KorvuWebURL=" + origin, "KORVU_LOG_STDERR=1"});
            if (korvuPid <= 0 || !await("capture state=idle", serviceLog, 60, korvuPid))
                throw Failure("korvu's workspace page did not load");

            writeSignals(folder.path() / "call.raw", folder.path() / "mic.raw", seconds + 30);
            players.push_back(play(folder.path() / "call.raw", "call_sink"));
            players.push_back(play(folder.path() / "mic.raw", "mic_sink"));
            key("ctrl+alt+r");
            if (!await("capture state=recording", serviceLog, 30, korvuPid))
                throw Failure("the recording did not start");
            // The start's own work (the bar's entrance, the first uploads) settles first.
            std::this_thread::sleep_for(std::chrono::seconds(2));

            const std::string pid = std::to_string(korvuPid);
            const fs::path processStat = "/proc/" + pid + "/stat";
            const fs::path mainStat = "/proc/" + pid + "/task/" + pid + "/stat";
            const auto threadsStart = threadUse(pid);
            const double processStart = statCpuMs(processStat);
            const double mainStart = statCpuMs(mainStat);
            const auto wallStart = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const double processEnd = statCpuMs(processStat);
            const double mainEnd = statCpuMs(mainStat);
            const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
            const auto threadsEnd = threadUse(pid);
            const double rss = rssMiB(korvuPid);

            key("ctrl+alt+r");
            // The meeting is finished once the service holds all of its audio.
            if (!awaitCompleteMeeting(folder.path() / "service/meetings", 60))
                throw Failure("the meeting's audio did not become complete");
            const auto korvuStatus = stop(korvuPid, 20);
            korvuPid = 0;
            if (korvuStatus != 0)
                throw Failure("korvu did not end in order on SIGTERM");
            endAll();

            printThreadUse("app_recording", threadsStart, threadsEnd, wall);
            const double mainMs = (mainEnd - mainStart) / wall;
            const double processMs = (processEnd - processStart) / wall;

            // The capture path alone, for as long, on the same sound server.
            const std::string command =
                captureReal.string() + " " + std::to_string(static_cast<int>(seconds));
            FILE* pipe = popen(command.c_str(), "r");
            if (!pipe)
                throw Failure("capture_real could not be started");
            std::string last;
            char line[512];
            while (std::fgets(line, sizeof line, pipe))
                last = line;
            if (pclose(pipe) != 0)
                throw Failure("capture_real failed");
            const double capture = jsonNumber(last, "cpuMsPerAudioSecond");
            std::fprintf(stderr,
                         "app_recording: %.1f s recorded; korvu %.2f ms/s, its main "
                         "thread %.2f ms/s, %.1f MiB resident\n",
                         wall, processMs, mainMs, rss);
            std::printf("{\"mainThreadMsPerSecond\":%.2f,\"processMsPerSecond\":%.2f,"
                        "\"captureRealMsPerSecond\":%.2f,\"rssMiB\":%.1f,\"ratio\":%.2f}\n",
                        mainMs, processMs, capture, rss, processMs / capture);
            return 0;
        } catch (const std::exception&) {
            endAll();
            tail("service", serviceLog);
            tail("korvu", korvuLog);
            throw;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "app_recording: %s\n", failure.what());
        return 1;
    }
}
