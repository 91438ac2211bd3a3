#pragma once

#include <string>
#include <string_view>

namespace korvu {

// The small local page the main window shows while the workspace cannot be reached, in the
// interface language, with one link that tries the workspace again.
namespace OfflinePage {

// The page's HTML; `retry` is the absolute text of the workspace page's URL.
std::string html(std::string_view retry);
// "&", "<", ">", '"' and "'" as entities, the ampersand first so nothing is escaped twice.
std::string escape(std::string_view text);

} // namespace OfflinePage
} // namespace korvu
