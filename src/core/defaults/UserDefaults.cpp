/*
 * Keeps settings as JSON objects, one file for the standard set and one for each named suite.
 * UserDefaults objects are thin handles: a registry maps each path to one shared Store, so handles
 * to the same suite see the same values and share a lock. The first access loads the file and
 * later reads come from memory. A write encodes the whole object and stores it in the file before
 * memory changes.
 */
#include "core/defaults/UserDefaults.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "core/files/AppFolders.h"
#include "core/files/Files.h"
#include "core/json/JsonEncoder.h"
#include "core/json/JsonReader.h"

#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <unistd.h>

namespace korvu {

class UserDefaults::Store {
public:
    explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

    // Needs no lock, as the path does not change after construction.
    const std::filesystem::path& path() const { return path_; }

    std::optional<nlohmann::json> get(std::string_view key) {
        std::lock_guard lock(mutex_);
        load();
        auto it = values_.find(key);
        if (it == values_.end())
            return std::nullopt;
        // A copy, because another thread may replace `values_` once the lock is released.
        return *it;
    }

    // Applies `change` to a copy and keeps it only once the file holds it.
    template <typename Change> void update(Change change) {
        std::lock_guard lock(mutex_);
        load();
        nlohmann::json next = values_;
        // Runs with `mutex_` held, so `change` must not call back into this store: the mutex is
        // not recursive.
        change(next);
        // The first write may come before the folder exists.
        Files::createPrivateDirectory(path_.parent_path());
        Files::writeAtomically(path_, json::JsonEncoder::encode(next), Files::privateFileMode);
        values_ = std::move(next);
    }

    void erase() {
        std::lock_guard lock(mutex_);
        // A file that was never written counts as removed. Any other failure throws and leaves the
        // values in memory as they were.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            throw Error::posix(errno, "remove " + path_.string());
        }
        values_ = nlohmann::json::object();
        // Memory now matches the missing file, so the next access need not read it.
        loaded_ = true;
    }

private:
    void load() {
        if (loaded_)
            return;
        // Set before reading, so a failed load is logged once and not tried again on every access.
        loaded_ = true;
        values_ = nlohmann::json::object();
        try {
            auto data = Files::readRegularFileIfPresent(path_);
            if (!data)
                return;
            // Written by this application: bounds far above what it keeps there.
            auto parsed = json::JsonReader::parse(*data, json::Limits{std::size_t{16} << 20, 64});
            // Thrown to reach the handler below: a file holding `[1]` is logged and treated as
            // empty, like one that cannot be read.
            if (!parsed.is_object()) {
                throw Error("KorvuJSON", static_cast<std::int64_t>(json::DecodeError::typeMismatch),
                            "the defaults file is not an object");
            }
            values_ = std::move(parsed);
        } catch (const Error& e) {
            Logger("defaults")
                .error("defaults file unreadable, starting empty: " + e.description());
        }
    }

    std::mutex mutex_;
    std::filesystem::path path_;
    bool loaded_ = false;
    nlohmann::json values_ = nlohmann::json::object();
};

namespace {

// Guards only the map. Creating a Store reads no file, so lookups do not wait for disk access.
std::mutex registryMutex;

std::map<std::filesystem::path, std::shared_ptr<UserDefaults::Store>>& registry() {
    // Entries stay for the life of the process, which keeps old and new handles to a path on the
    // same Store.
    static std::map<std::filesystem::path, std::shared_ptr<UserDefaults::Store>> stores;
    return stores;
}

std::shared_ptr<UserDefaults::Store> storeFor(const std::filesystem::path& path) {
    std::lock_guard lock(registryMutex);
    auto& stores = registry();
    auto it = stores.find(path);
    if (it != stores.end())
        return it->second;
    auto store = std::make_shared<UserDefaults::Store>(path);
    stores.emplace(path, store);
    return store;
}

// The name becomes a file name, so separators are refused along with a leading dot: "my-app.v2"
// passes, "../x" does not. At most 200 characters plus ".json" makes 205, below the usual limit of
// 255 bytes.
void checkSuiteName(std::string_view name) {
    bool ok = !name.empty() && name.size() <= 200 && name.front() != '.';
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
        ok = ok && allowed;
    }
    if (!ok)
        throw Error::posix(EINVAL, "not a defaults suite name");
}

std::filesystem::path suitePath(std::string_view name) {
    return AppFolders::configFolder() / "suites" / (std::string(name) + ".json");
}

} // namespace

UserDefaults::UserDefaults(std::string suite, std::shared_ptr<Store> store)
    : suite_(std::move(suite)), store_(std::move(store)) {}

UserDefaults UserDefaults::standard() {
    return UserDefaults({}, storeFor(AppFolders::configFolder() / "defaults.json"));
}

UserDefaults::UserDefaults(std::string_view suiteName) : suite_(suiteName) {
    // Must come before suitePath, which puts the name into the path unchecked.
    checkSuiteName(suiteName);
    store_ = storeFor(suitePath(suiteName));
}

void UserDefaults::removeSuite(std::string_view suiteName) {
    checkSuiteName(suiteName);
    // Goes through the shared Store, so existing handles see the suite empty at once. A later
    // write through one of them creates the file again.
    storeFor(suitePath(suiteName))->erase();
}

std::filesystem::path UserDefaults::filePath() const {
    return store_->path();
}

bool UserDefaults::contains(std::string_view key) const {
    return store_->get(key).has_value();
}

std::optional<nlohmann::json> UserDefaults::value(std::string_view key) const {
    return store_->get(key);
}

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
    auto v = store_->get(key);
    // No conversion: a stored 1 or "true" gives no value.
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integerValue(std::string_view key) const {
    auto v = store_->get(key);
    if (!v)
        return std::nullopt;
    return json::exactInteger(*v);
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
    auto v = store_->get(key);
    // Integers are numbers too, so a stored 3 is returned as 3.0.
    if (!v || !v->is_number())
        return std::nullopt;
    return v->get<double>();
}

std::optional<std::string> UserDefaults::stringValue(std::string_view key) const {
    auto v = store_->get(key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

void UserDefaults::setBool(std::string_view key, bool value) {
    setValue(key, value);
}
void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
    setValue(key, value);
}

void UserDefaults::setDouble(std::string_view key, double value) {
    // JSON has no NaN or infinity; nlohmann would write null.
    if (!std::isfinite(value))
        throw Error::posix(EINVAL, "a non-finite default");
    setValue(key, value);
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
    // Cleaned here because setValue sanitizes only the key, not strings inside the value.
    setValue(key, json::JsonEncoder::sanitizeUtf8(value));
}

void UserDefaults::setValue(std::string_view key, const nlohmann::json& value) {
    // Null means removal, so contains() is false afterwards and no null is stored.
    if (value.is_null()) {
        remove(key);
        return;
    }
    std::string k = json::JsonEncoder::sanitizeUtf8(key);
    // Capturing by reference is enough, since update() runs the change before it returns.
    store_->update([&](nlohmann::json& values) { values[k] = value; });
}

void UserDefaults::remove(std::string_view key) {
    std::string k(key);
    // Removing a key that is absent is no error, though the file is still written.
    store_->update([&](nlohmann::json& values) { values.erase(k); });
}

} // namespace korvu
