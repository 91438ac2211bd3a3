#pragma once

#include "screen/ScreenConfig.h"
#include "screen/ShareDetector.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvu::screen {

// The offline check of the whole screen pipeline on a fixture folder ("expected.json",
// "normalise-golden.json" and one folder of PNG frames per sequence): the store regressions,
// the text rules' golden cases, the share detector's cases and the frame sequences. Every
// mismatch is collected; the result is a table, the mismatches and a one-line JSON summary.
class ScreenSelfTest {
public:
    struct Row {
        std::string name;
        std::int64_t sampled = 0;
        std::int64_t kept = 0;
        std::int64_t events = 0;
        double p50 = 0;
        double p95 = 0;
        std::int64_t lines = 0;
        std::int64_t redactions = 0;
        bool passed = true;
    };
    struct ShareCase {
        std::string name;
        std::vector<WindowRecord> windows;
        std::vector<DisplayRecord> displays;
        ShareVerdict expected;
    };
    using Write = std::function<void(const std::string& line)>;

    static constexpr const char* ownBundleId = "example.korvu.local";

    // `write` takes each output line (none: standard output).
    explicit ScreenSelfTest(std::filesystem::path folder, Write write = {});

    // The whole self-test: 0 when nothing failed, else 1.
    int run();

    void checkGolden();
    void checkShareCases();
    std::vector<Row> checkSequences();

    static std::vector<ShareCase> shareCases();
    // A text between double quotes, quotes, backslashes and control characters escaped.
    static std::string quoted(const std::string& text);
    static std::string list(const std::vector<std::string>& texts);
    // Median and 95th percentile of the recognition times, rounded.
    static std::pair<double, double> percentiles(std::vector<double> times);

    std::filesystem::path folder;
    ScreenConfig config;
    std::vector<std::string> failures;
    std::vector<double> ocrTimes;
    // Set to skip the store regressions (the tests of the other groups).
    bool runStoreRegressions = true;

private:
    nlohmann::json json(const std::string& name) const;
    void out(const std::string& line) const;
    Write write_;
};

// "--screen-self-test": the self-test's status.
int runScreenSelfTest(const std::filesystem::path& folder);

} // namespace korvu::screen
