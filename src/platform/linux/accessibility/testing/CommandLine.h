#pragma once

#include <glib.h>
#include <optional>
#include <string>

namespace korvu::platform::testing {

// The test apps' next command from their standard input, without its line end; none once the
// input has ended.
inline std::optional<std::string> nextCommand(GIOChannel* channel, GIOCondition condition) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = (condition & G_IO_IN)
                                 ? g_io_channel_read_line(channel, &line, &length, nullptr, nullptr)
                                 : G_IO_STATUS_EOF;
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_free(line);
        return std::nullopt;
    }
    std::string text = line ? line : "";
    g_free(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace korvu::platform::testing
