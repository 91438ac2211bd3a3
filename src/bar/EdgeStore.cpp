/*
 * Keeps the docked edge as text behind one replaceable store for the process. The default store
 * uses the user defaults; the temporary one holds the value in memory. Callers go through current,
 * so a swap of the slot redirects later reads and writes.
 */
#include "bar/EdgeStore.h"

#include "core/defaults/UserDefaults.h"

namespace korvu::bar {
namespace {

class DefaultsEdgeStore final : public EdgeStore {
public:
    std::optional<std::string> read() const override {
        try {
            return UserDefaults::standard().stringValue(key);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    void write(std::string_view value) override {
        try {
            UserDefaults::standard().setString(key, value);
        } catch (const std::exception&) {
            // An unwritable defaults file keeps the edge for this run only.
        }
    }
};

class MemoryEdgeStore final : public EdgeStore {
public:
    std::optional<std::string> read() const override { return value_; }
    void write(std::string_view value) override { value_ = std::string(value); }

private:
    std::optional<std::string> value_;
};

// Returns the pointer by reference so that callers can replace it; the default store is built on
// first use.
std::shared_ptr<EdgeStore>& slot() {
    static std::shared_ptr<EdgeStore> store = std::make_shared<DefaultsEdgeStore>();
    return store;
}

} // namespace

// The reference does not own the store, so fetch it anew instead of keeping it across a swap.
EdgeStore& EdgeStore::current() {
    return *slot();
}

CompanionEdge EdgeStore::rememberedEdge() {
    std::optional<std::string> text = current().read();
    return text ? parseEdge(*text).value_or(CompanionEdge::right) : CompanionEdge::right;
}

std::function<void()> EdgeStore::useTemporaryEdgeStore() {
    std::shared_ptr<EdgeStore> previous = slot();
    slot() = std::make_shared<MemoryEdgeStore>();
    // The callback keeps the previous store alive. Nested swaps must be undone in reverse order,
    // or an older store returns too early.
    return [previous] { slot() = previous; };
}

} // namespace korvu::bar
