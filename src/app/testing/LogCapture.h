#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::testing {

// The log's lines while it lives, from any thread. One at a time: the log has one test sink.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines of one category, in order.
    std::vector<std::string> lines(std::string_view category) const;
    // How many lines of the category contain `text`.
    std::size_t count(std::string_view category, std::string_view text) const;
    // How many lines of the category begin with `prefix`.
    std::size_t countStarting(std::string_view category, std::string_view prefix) const;
    // Forgets the lines so far.
    void clear();
};

} // namespace korvu::testing
