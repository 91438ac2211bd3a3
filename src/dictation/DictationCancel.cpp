// Discarding the dictation under way, and deleting the service's dictations left behind.
#include "dictation/DictationController.h"

#include <nlohmann/json.hpp>

namespace korvu::dictation {

// Works only on a dictation that is starting or listening. While discarding_ is set a second
// cancel returns at once, and end() gives up after its own wait, so one dictation is not both
// discarded and finished. Each return after that point clears the flag.
Task<void> DictationController::cancel() {
    auto self = shared_from_this();
    if (phase_ != Phase::starting && phase_ != Phase::listening)
        co_return;
    if (discarding_)
        co_return;
    discarding_ = true;
    if (onMessage)
        onMessage(message("dictation.discarded"));
    if (phase_ == Phase::starting) {
        if (!starting_) {
            discarding_ = false;
            co_return;
        }
        // Waits on a copy, since begin() may clear starting_ in the meantime.
        TaskHandle<void> handle = starting_;
        try {
            co_await handle;
        } catch (const std::exception&) {
            // begin() logs it.
        }
        // The start may have failed during the wait, which leaves nothing to discard.
        if (phase_ != Phase::listening) {
            discarding_ = false;
            co_return;
        }
    }
    // The bar and the page learn only of the idle that follows.
    phase_ = Phase::finishing;
    stopEngine();
    // Without an id the service has nothing to delete, and only the local clean-up runs.
    if (dictationId_) {
        Task<void> deleting = deleteOnService(*dictationId_);
        co_await deleting;
    }
    Task<void> cleaning = cleanup();
    co_await cleaning;
    discarding_ = false;
}

Task<void> DictationController::removeOrphans() {
    auto self = shared_from_this();
    if (phase_ != Phase::idle)
        co_return;
    http::Bytes body;
    try {
        Task<http::Bytes> listing =
            ports_.call("/dictations", "GET", std::nullopt, requestTimeout, std::nullopt);
        body = co_await listing;
    } catch (const std::exception&) {
        co_return;
    }
    // With exceptions off, malformed JSON yields a discarded value, which is not an array.
    const nlohmann::json list = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!list.is_array())
        co_return;
    // The whole list is checked before the first deletion, so one malformed entry means that
    // nothing is deleted.
    std::vector<std::pair<std::string, std::string>> items;
    for (const nlohmann::json& item : list) {
        if (!item.is_object() || !item.contains("id") || !item["id"].is_string() ||
            !item.contains("status") || !item["status"].is_string())
            co_return;
        items.emplace_back(item["id"].get<std::string>(), item["status"].get<std::string>());
    }
    for (const auto& [id, status] : items) {
        if (status != "listening" && status != "transcribing")
            continue;
        // Each deletion suspends, and a new dictation may begin meanwhile; the rest is then left
        // alone.
        if (phase_ != Phase::idle)
            break;
        if (keepsOrphan && keepsOrphan(id))
            continue;
        Task<void> deleting = deleteOnService(id);
        co_await deleting;
    }
}

} // namespace korvu::dictation
