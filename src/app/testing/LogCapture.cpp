/*
 * Gathers log messages in one process-wide list through the logger's test sink, and answers
 * queries on that list by category. The sink is a plain function with no object to write to, so
 * the lines live at file scope under one mutex, and a new capture starts by emptying them.
 */
#include "app/testing/LogCapture.h"

#include "core/Logger.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace korvu::testing {
namespace {

std::mutex logMutex;
std::vector<std::pair<std::string, std::string>> logLines;

void collect(LogLevel, const std::string&, const std::string& category, std::string_view message) {
    std::lock_guard lock(logMutex);
    logLines.emplace_back(category, message);
}

} // namespace

LogCapture::LogCapture() {
    clear();
    // Set after the clearing, so that a line logged the moment the sink is in place is kept.
    Logger::setTestSink(&collect);
}

LogCapture::~LogCapture() {
    Logger::setTestSink(nullptr);
}

std::vector<std::string> LogCapture::lines(std::string_view category) const {
    std::lock_guard lock(logMutex);
    std::vector<std::string> found;
    for (const auto& [c, line] : logLines)
        if (c == category)
            found.push_back(line);
    return found;
}

std::size_t LogCapture::count(std::string_view category, std::string_view text) const {
    // The search runs on a copy, with the mutex already released; an empty text matches every
    // line.
    const std::vector<std::string> all = lines(category);
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(),
                      [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::size_t LogCapture::countStarting(std::string_view category, std::string_view prefix) const {
    const std::vector<std::string> all = lines(category);
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

void LogCapture::clear() {
    std::lock_guard lock(logMutex);
    logLines.clear();
}

} // namespace korvu::testing
