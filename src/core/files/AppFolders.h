#pragma once

#include <filesystem>

namespace korvu {

// Where the application keeps its data, by the XDG base-directory rules: a variable that is
// unset, empty or not an absolute path is ignored. Paths only; nothing is created here.
struct AppFolders {
    // $HOME, else the password database's home of this user; throws `korvu::Error` when
    // neither names an absolute folder.
    static std::filesystem::path home();
    // $XDG_DATA_HOME/Korvu, default ~/.local/share/Korvu.
    static std::filesystem::path applicationFolder();
    // $XDG_CONFIG_HOME/Korvu, default ~/.config/Korvu (the user defaults live here).
    static std::filesystem::path configFolder();
    // $XDG_STATE_HOME/Korvu, default ~/.local/state/Korvu.
    static std::filesystem::path stateFolder();
};

} // namespace korvu
