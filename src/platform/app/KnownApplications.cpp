/*
 * Turns a name an application goes by on a Linux desktop into an application id, by walking a
 * fixed table and comparing whole names without regard to case. Several names may share one id, so
 * the way back from id to name is not unique. Names and ids are views of string literals, so a
 * returned id stays valid for the life of the program.
 */
#include "platform/app/KnownApplications.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace korvu::platform {

namespace {

// Sizes are compared first because std::equal reads as many characters from b as a has.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for a negative char, which a UTF-8 byte can be, hence the
               // casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

struct NameToId {
    std::string_view name;
    std::string_view id;
};

// Chromium reads like Chrome; "chrome" and "firefox-bin" are the binaries that play and record
// for Chrome's and Firefox's Linux builds.
constexpr std::array known{
    NameToId{"google-chrome", "com.google.Chrome"},
    NameToId{"google-chrome-beta", "com.google.Chrome"},
    NameToId{"google-chrome-unstable", "com.google.Chrome"},
    NameToId{"chrome", "com.google.Chrome"},
    NameToId{"chromium", "com.google.Chrome"},
    NameToId{"chromium-browser", "com.google.Chrome"},
    NameToId{"firefox", "org.mozilla.firefox"},
    NameToId{"firefox-esr", "org.mozilla.firefox"},
    NameToId{"firefox-bin", "org.mozilla.firefox"},
    NameToId{"brave-browser", "com.brave.Browser"},
    NameToId{"microsoft-edge", "com.microsoft.edgemac"},
    NameToId{"microsoft-edge-beta", "com.microsoft.edgemac"},
    NameToId{"zoom", "us.zoom.xos"},
    NameToId{"teams", "com.microsoft.teams2"},
    NameToId{"teams-for-linux", "com.microsoft.teams2"},
    NameToId{"microsoft teams - preview", "com.microsoft.teams2"},
};

} // namespace

std::string_view knownApplicationId(std::string_view name) {
    // "Firefox-ESR" gives "org.mozilla.firefox"; "firefox 1" equals no entry and falls through to
    // the empty view.
    for (const NameToId& entry : known)
        if (sameName(entry.name, name))
            return entry.id;
    return {};
}

} // namespace korvu::platform
