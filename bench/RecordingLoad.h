#pragma once

// What the recording benchmarks share: the call and microphone they play into the private sound
// server, and where a process's CPU goes, thread by thread, from /proc.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <unistd.h> // environ
#include <vector>

namespace korvu::bench {

// Each thread's run time and task switches, by thread id.
struct ThreadUse {
    std::string name;
    double runMs = 0;
    long long switches = 0;
};

inline std::map<std::string, ThreadUse> threadUse(const std::string& pid = "self") {
    std::map<std::string, ThreadUse> use;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
        ThreadUse entry;
        std::ifstream(task.path() / "comm") >> entry.name;
        unsigned long long runNs = 0;
        std::ifstream(task.path() / "schedstat") >> runNs;
        entry.runMs = static_cast<double>(runNs) / 1e6;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                entry.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
        use[task.path().filename().string()] = entry;
    }
    return use;
}

// What each thread used between two snapshots, per second of `seconds`, on stderr.
inline void printThreadUse(const char* program, const std::map<std::string, ThreadUse>& before,
                           const std::map<std::string, ThreadUse>& after, double seconds) {
    for (const auto& [tid, end] : after) {
        const auto begin = before.find(tid);
        const double ms = end.runMs - (begin == before.end() ? 0 : begin->second.runMs);
        const long long switches =
            end.switches - (begin == before.end() ? 0 : begin->second.switches);
        if (ms < 0.05 * seconds)
            continue;
        std::fprintf(stderr, "%s: thread %s %s: %.2f ms/s, %.1f switches/s\n", program, tid.c_str(),
                     end.name.c_str(), ms / seconds, static_cast<double>(switches) / seconds);
    }
}

// A speech-like call: noise with a syllabic envelope; `frames` of 48 kHz mono float.
inline std::vector<float> callSignal(std::size_t frames) {
    std::vector<float> out(frames);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < frames; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const float noise =
            static_cast<float>(static_cast<std::int32_t>(state >> 32)) / 2147483648.0f;
        const float envelope = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 4.0f * i / 48000.0f);
        out[i] = 0.2f * envelope * noise;
    }
    return out;
}

// The call, and the microphone: its echo 40 ms late with the user's own tone; `seconds` of
// 48 kHz mono float.
inline void writeSignals(const std::filesystem::path& call, const std::filesystem::path& mic,
                         double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    const std::vector<float> c = callSignal(frames);
    std::vector<float> m(frames);
    for (std::size_t i = 0; i < frames; ++i)
        m[i] = (i >= 1920 ? 0.3f * c[i - 1920] : 0.0f) +
               0.05f * std::sin(2.0f * 3.14159265f * 220.0f * i / 48000.0f);
    std::ofstream(call, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.data()),
               static_cast<std::streamsize>(c.size() * sizeof(float)));
    std::ofstream(mic, std::ios::binary)
        .write(reinterpret_cast<const char*>(m.data()),
               static_cast<std::streamsize>(m.size() * sizeof(float)));
}

// Starts `argv[0]` found on PATH; 0 when it could not be started.
inline pid_t spawnProgram(std::vector<std::string> args,
                          const posix_spawn_file_actions_t* actions = nullptr,
                          char* const* environment = environ) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environment) != 0)
        return 0;
    return pid;
}

// Plays a file of 48 kHz mono float into `sink` in a player of its own, so that its work is not
// the measured process's.
inline pid_t play(const std::filesystem::path& file, const std::string& sink) {
    return spawnProgram({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                         "--channels=1", "--device=" + sink, file.string()});
}

} // namespace korvu::bench
