#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvu {

// Persistent user defaults: named suites of key/value pairs, each one JSON object in its own
// file under `AppFolders::configFolder()` ("defaults.json" for the standard suite,
// "suites/<name>.json" for a named one), 0600 in 0700 folders, replaced atomically on every
// change. Objects of the same suite share one in-process store; every call is thread-safe.
// Getters give nullopt when the key is absent or holds another type; `contains` tells the two
// apart. A file that cannot be read or parsed is logged and read as empty.
class UserDefaults {
public:
    // The standard suite.
    static UserDefaults standard();
    // A named suite: letters, digits, ".", "-" and "_", not starting with "."; any other name
    // throws `korvu::Error` (domain "POSIX", EINVAL).
    explicit UserDefaults(std::string_view suiteName);

    // Removes a named suite's file and forgets its values.
    static void removeSuite(std::string_view suiteName);

    const std::string& suiteName() const { return suite_; } // empty for the standard suite
    std::filesystem::path filePath() const;

    bool contains(std::string_view key) const;
    std::optional<nlohmann::json> value(std::string_view key) const;
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::int64_t> integerValue(std::string_view key) const; // refuses 1.5
    std::optional<double> doubleValue(std::string_view key) const;        // any number
    std::optional<std::string> stringValue(std::string_view key) const;

    // Each setter writes the suite's file before it returns; failures throw `korvu::Error`.
    void setBool(std::string_view key, bool value);
    void setInteger(std::string_view key, std::int64_t value);
    void setDouble(std::string_view key, double value); // non-finite values are refused
    void setString(std::string_view key, std::string_view value);
    void setValue(std::string_view key, const nlohmann::json& value);
    void remove(std::string_view key);

    class Store;

private:
    UserDefaults(std::string suite, std::shared_ptr<Store> store);
    std::string suite_;
    std::shared_ptr<Store> store_;
};

} // namespace korvu
