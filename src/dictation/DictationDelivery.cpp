// How a dictated text reaches the user: pasted where the cursor is, copied, or held for the
// paste key; the pasteboard's snapshot and restore; the accessibility and focus tests.
#include "core/async/Await.h"
#include "core/http/HttpError.h"
#include "core/text/L.h"
#include "dictation/DictationController.h"
#include "platform/accessibility/Accessibility.h"
#include "platform/accessibility/AccessibilityReads.h"
#include "platform/app/FrontmostApplication.h"
#include "platform/keys/KeySynthesizer.h"
#include "service/LocalAPI.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace korvu::dictation {

namespace {

// Shared by the whole process, not held per controller: once one controller has asked for trust,
// no other asks again until resetAccessibilityPrompt clears it.
std::atomic<bool> prompted{false};

// The length of a whitespace character at `i` (ASCII and the Unicode spaces), 0 for none.
std::size_t whitespaceAt(std::string_view s, std::size_t i) {
    // Where char is signed, a byte such as 0xC2 would be negative and match none of the lead bytes
    // tested below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r'))
        return 1;
    // Reads 0 past the end, so a sequence cut off at the end of the text matches no space and
    // nothing is read out of bounds.
    auto at = [&](std::size_t k) {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0))
        return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80)
        return 3; // U+1680
    if (c == 0xE2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3; // U+2000–U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F)
        return 3; // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80)
        return 3; // U+3000
    return 0;
}

} // namespace

// Counts the steps from whitespace into a word, so runs of spaces and spaces at either end add
// nothing. Punctuation does not split: "a,b c" is 2 words. Other characters are walked byte by
// byte, which is harmless since no UTF-8 continuation byte equals a lead byte whitespaceAt looks
// for.
std::int64_t DictationController::wordCount(std::string_view text) {
    std::int64_t count = 0;
    bool inWord = false;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t w = whitespaceAt(text, i)) {
            inWord = false;
            // Skips the space's full width. After one byte of U+3000 the remaining two would pass
            // for the start of a word.
            i += w;
            continue;
        }
        if (!inWord)
            ++count;
        inWord = true;
        ++i;
    }
    return count;
}

bool DictationController::accessibilityPrompted() {
    return prompted.load();
}

void DictationController::resetAccessibilityPrompt() {
    prompted.store(false);
}

// Trust is read afresh on each call, before the flag is touched: a grant takes effect at once, and
// neither a trusted call nor one with prompt false uses up the one request.
bool DictationController::checkAccessibility(bool prompt) {
    const bool trusted = ports_.accessibility->isProcessTrusted();
    if (trusted || !prompt)
        return trusted;
    // exchange returns the old value, so of two calls at the same moment only one goes on to ask.
    if (prompted.exchange(true))
        return false;
    return ports_.accessibility->askForTrust();
}

// Returns what could be read before the time or the bytes ran out, so the result may lack types or
// whole items. It uses no controller state, which lets readClipboard run it away from the main
// loop.
DictationController::Snapshot DictationController::snapshot(const platform::Pasteboard& board,
                                                            std::chrono::milliseconds within) {
    using Clock = std::chrono::steady_clock;
    // One deadline and one byte budget cover all items together, not each read.
    platform::Pasteboard::ReadBounds bounds{Clock::now() + within, snapshotBytes};
    Snapshot out;
    for (std::size_t i = 0; i < board.itemCount() && Clock::now() < bounds.deadline; ++i) {
        std::vector<std::pair<std::string, platform::Pasteboard::Data>> entry;
        for (const std::string& type : board.typesWithin(i, bounds)) {
            // A single slow read can use up the time, so the deadline is tested again before each
            // type.
            if (Clock::now() >= bounds.deadline)
                break;
            if (std::optional<platform::Pasteboard::Data> data =
                    board.dataWithin(i, type, bounds)) {
                // The min keeps the unsigned budget from wrapping: with 10 bytes left and 12 read,
                // it becomes 0.
                bounds.bytes -= std::min(bounds.bytes, data->size());
                entry.emplace_back(type, std::move(*data));
            }
        }
        // An item with no readable type is dropped, so an empty snapshot means there is nothing to
        // put back; paste relies on that.
        if (!entry.empty())
            out.push_back(std::move(entry));
    }
    return out;
}

// Replaces the board's whole contents, so the caller must first make sure that nobody else has
// written there and that the snapshot is not empty.
void DictationController::restore(const Snapshot& snapshot, platform::Pasteboard& board) {
    board.clearContents();
    std::vector<platform::Pasteboard::Item> items;
    items.reserve(snapshot.size());
    for (const auto& entry : snapshot)
        items.push_back(platform::Pasteboard::Item{entry});
    board.writeItems(std::move(items));
}

// Maps an error to the key of the message the user sees. The error must not be null, as
// rethrow_exception requires. An Error of another domain leaves the try block and is tested as a
// refusal below.
std::string DictationController::failureKey(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (e.domain() == http::errorDomain)
            return "dictation.offline";
    } catch (...) {
    }
    if (service::LocalAPI::refusal(error) &&
        service::LocalAPI::code(error) == std::optional<std::string>("no_speech_detected"))
        return "dictation.silent";
    return "dictation.failed";
}

// True only when the attributes speak against a text field; a read that fails counts as taking
// text, so the paste is still tried. The tests run from the plainest evidence to the weakest, and
// the first that decides ends them.
bool DictationController::focusedElementRefusesText(platform::FocusedElement& focus,
                                                    std::optional<int> frontmost) {
    using Status = platform::FocusedElement::Status;
    const platform::FocusedElement::Value focused = focus.systemWide("AXFocusedUIElement");
    // noValue is an answer, not a failed read: nothing has the focus. The paste is then tried only
    // if the frontmost application has a focused window.
    if (focused.status == Status::noValue) {
        if (!frontmost)
            return true;
        return focus.application(*frontmost, "AXFocusedWindow").status != Status::success;
    }
    if (focused.status != Status::success || !focused.element)
        return false;
    const platform::FocusedElement::Element element = *focused.element;
    const platform::FocusedElement::Value role = focus.element(element, "AXRole");
    if (role.status != Status::success || !role.text)
        return false;
    if (std::find(textRoles.begin(), textRoles.end(), *role.text) != textRoles.end())
        return false;
    // Three outcomes: noValue refuses, success accepts, and any other status leaves the decision
    // to the role, the settable value and the selection range below.
    const Status ancestor = focus.element(element, "AXEditableAncestor").status;
    if (ancestor == Status::noValue)
        return true;
    if (ancestor == Status::success)
        return false;
    if (*role.text == "AXWebArea" || focus.isSettable(element, "AXValue"))
        return false;
    return focus.element(element, "AXSelectedTextRange").status != Status::success;
}

// For this application's own window the page's callback answers instead of the accessibility tree,
// and without a callback the text is refused.
Task<bool> DictationController::focusRefusesText() {
    auto self = shared_from_this();
    const std::optional<int> frontmost = ports_.frontmost->processId();
    if (frontmost && *frontmost == ports_.ownProcessId) {
        if (!ownTextFieldFocused)
            co_return true;
        Task<bool> asking = ownTextFieldFocused();
        const bool focused = co_await asking;
        co_return !focused;
    }
    Task<bool> reading = otherFocusRefusesText(ports_.focus, frontmost);
    const bool refuses = co_await reading;
    co_return refuses;
}

Task<bool>
DictationController::otherFocusRefusesText(std::shared_ptr<platform::FocusedElement> focus,
                                           std::optional<int> frontmost) {
    // Fetched in its own statement because the call below moves focus into the lambda, and the
    // order in which arguments are evaluated is not fixed.
    Executor* home = focus->readExecutor();
    Task<bool> reading = platform::readWithin<bool>(
        home, focusBudget,
        [focus = std::move(focus), frontmost] {
            return focusedElementRefusesText(*focus, frontmost);
        },
        false);
    const bool refuses = co_await reading;
    co_return refuses;
}

// Runs trust check, focus test, clipboard read and paste in that order, suspending in between. The
// epoch taken at the start is compared after each wait, since forgetHeld may have run meanwhile.
Task<DictationController::Delivery> DictationController::deliver(std::string text) {
    auto self = shared_from_this();
    const std::int64_t epoch = epoch_;
    if (!checkAccessibility(true)) {
        ports_.pasteboards->general()->setString(text);
        co_return Delivery::copied;
    }
    // Without a paste key held text could not be called up, so the focus is not tested and the
    // paste goes ahead.
    if (L::pasteKeys()) {
        Task<bool> testing = focusRefusesText();
        const bool refuses = co_await testing;
        // After a sign-out meanwhile nothing is touched.
        if (refuses || epoch_ != epoch)
            co_return Delivery::held;
    }
    Task<Snapshot> reading = readClipboard();
    Snapshot before = co_await reading;
    if (epoch_ != epoch)
        co_return Delivery::held;
    // When paste fails the text is already on the clipboard, so copied holds true.
    co_return paste(text, std::move(before)) ? Delivery::pasted : Delivery::copied;
}

Task<DictationController::Snapshot> DictationController::readClipboard() {
    std::shared_ptr<platform::Pasteboard> board = ports_.pasteboards->general();
    // Another program's owner may answer slowly or not at all: the main loop goes on meanwhile.
    auto read = [board] { return snapshot(*board); };
    Snapshot before = co_await blocking(std::move(read));
    co_return before;
}

bool DictationController::paste(const std::string& text, Snapshot before) {
    std::shared_ptr<platform::Pasteboard> board = ports_.pasteboards->general();
    board->setString(text);
    if (!ports_.keys->postPasteChord())
        return false;
    // Read after our own setString: an equal count later means nobody has written since. Taken
    // earlier, our own write would look like someone else's and the old contents would never
    // return.
    const std::int64_t count = board->changeCount();
    // The lambda owns the board and the snapshot and does not hold the controller, so the restore
    // does not depend on it still existing.
    executor_->postAfter(restoreDelay, [board, before = std::move(before), count] {
        // Someone else's newer contents stay; an empty clipboard keeps the text.
        if (!before.empty() && board->changeCount() == count)
            restore(before, *board);
    });
    return true;
}

void DictationController::pasteLast() {
    if (phase_ != Phase::idle)
        return;
    if (!lastText_) {
        if (onMessage)
            onMessage(message("dictation.nothingToPaste"));
        return;
    }
    if (checkAccessibility(true)) {
        // The text goes in by value, as forgetHeld may reset lastText_ while pasteHeld waits for
        // the clipboard.
        spawn(*executor_, pasteHeld(*lastText_));
        return;
    }
    ports_.pasteboards->general()->setString(*lastText_);
    if (onMessage)
        onMessage(message("dictation.copiedForPaste"));
}

Task<void> DictationController::pasteHeld(std::string text) {
    auto self = shared_from_this();
    const std::int64_t epoch = epoch_;
    Task<Snapshot> reading = readClipboard();
    Snapshot before = co_await reading;
    // A sign-out meanwhile forgot the text.
    if (epoch_ != epoch || paste(text, std::move(before)))
        co_return;
    ports_.pasteboards->general()->setString(text);
    if (onMessage)
        onMessage(message("dictation.copiedForPaste"));
}

// Keeps the text for pasteLast in either case, and also copies it when the caller rules out
// pasting or no paste key exists.
std::string DictationController::holdRecovered(const std::string& text, bool pastes) {
    const std::int64_t count = wordCount(text);
    lastText_ = text;
    std::string out = message("dictation.recovered") + " ";
    const std::optional<std::string> keys = L::pasteKeys();
    if (pastes && keys)
        return out + L::t("dictation.ready", L::wordCount(count), *keys);
    ports_.pasteboards->general()->setString(text);
    return out + L::words(count, false, false);
}

void DictationController::forgetHeld() {
    // Makes a deliver or pasteHeld that is waiting give up when it resumes, as its copy of the
    // epoch no longer matches.
    ++epoch_;
    lastText_.reset();
    saved_.reset();
    audioFile_.reset();
    if (phase_ == Phase::starting || phase_ == Phase::listening)
        spawn(*executor_, cancel());
}

} // namespace korvu::dictation
