// The capture state reports to the workspace page and their replay to a page that loads.
#include "app/AppDelegate.h"
#include "app/Recording.h"
#include "core/PageEvent.h"
#include "core/text/L.h"

#include <nlohmann/json.hpp>

namespace korvu {

// The detail has the same four keys either way: without a start time, startedAt is an explicit
// null. With one it is milliseconds since the epoch as a double, so a fraction such as
// 1700000000123.5 survives.
std::optional<std::string> AppDelegate::captureEventScript(const std::string& message,
                                                           CaptureState state, MessageKind kind,
                                                           std::optional<Date> startedAt) {
    nlohmann::json detail = nlohmann::json::object();
    detail["state"] = std::string(text(state));
    detail["kind"] = std::string(text(kind));
    detail["message"] = message;
    if (startedAt)
        detail["startedAt"] =
            std::chrono::duration<double, std::milli>(startedAt->time_since_epoch()).count();
    else
        detail["startedAt"] = nullptr;
    std::string json;
    try {
        json = detail.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt; // not UTF-8
    }
    return PageEvent::script("capture", json);
}

// A missing state follows isRecording(), and a missing kind follows the state just settled. A kind
// that is passed wins, so an error state can go out as plain information.
void AppDelegate::report(const std::string& message, std::optional<CaptureState> state,
                         std::optional<MessageKind> kind) {
    const CaptureState s =
        state.value_or(isRecording() ? CaptureState::recording : CaptureState::idle);
    const MessageKind k =
        kind.value_or(s == CaptureState::error ? MessageKind::error : MessageKind::info);
    // Stored before the script is built, so the replay still knows a message that could not be
    // encoded or had no web view to go to.
    lastMessage = message;
    lastState = s;
    lastKind = k;
    // There is one slot: a second unheard error replaces the first.
    if (!workspaceListening && k == MessageKind::error)
        undeliveredError = UndeliveredError{message, s};
    std::optional<std::string> script =
        captureEventScript(message, s, k, recording_ ? recording_->startedAt() : std::nullopt);
    if (!script)
        return;
    if (webView)
        webView->evaluateScript(std::move(*script));
}

void AppDelegate::replayCaptureState() {
    if (!archive) {
        report(L::t("capture.storage"), CaptureState::error);
    } else if (lastMessage.empty()) {
        report(L::t("capture.readyInitial"), CaptureState::idle);
    } else if (lastKind == MessageKind::info && lastMessage != L::t("capture.offline")) {
        report(lastMessage, lastState, MessageKind::info);
    } else if (isRecording()) {
        report(L::t("capture.recording"), CaptureState::recording, MessageKind::info);
    }
    if (undeliveredError) {
        // Emptied before report() runs, because report() fills the slot again while
        // workspaceListening is false; a reset afterwards would lose that.
        UndeliveredError pending = std::move(*undeliveredError);
        undeliveredError.reset();
        report(pending.message, pending.state, MessageKind::error);
    }
}

} // namespace korvu
