#include "core/files/TemporaryFolder.h"
#include "platform/linux/sound/SoundServerConnection.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace korvu::platform::sound {
namespace {

// Sets or unsets variables for the scope; puts back what was there.
class Environment {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~Environment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A process without a runtime folder (no XDG_RUNTIME_DIR, no PULSE_SERVER) asks for a server and
// leaves nothing in the temporary folder, whether a server answers or not.
TEST(SoundServerConnection, WithoutARuntimeFolderLeavesNothingInTheTemporaryFolder) {
    TemporaryFolder temporary;
    const std::filesystem::path tmp = temporary.path() / "tmp";
    const std::filesystem::path home = temporary.path() / "home";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(home);
    {
        Environment env;
        env.set("TMPDIR", tmp.string());
        env.set("HOME", home.string());
        for (const char* name : {"XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_RUNTIME_PATH",
                                 "XDG_CONFIG_HOME", "TMP", "TEMP"})
            env.set(name, std::nullopt);
        try {
            SoundServerConnection::connect("korvu-test", std::chrono::seconds(2));
        } catch (const std::exception&) {
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

} // namespace
} // namespace korvu::platform::sound
