// A dictation pasted into another application's GTK entry through the X display's CLIPBOARD
// and XTest keys, its focus and the trust read over the accessibility bus, inside
// scripts/with-desktop --wm (the ctest case dictation_real_paste); skipped elsewhere.
#include "dictation/testing/ControllerFixture.h"
#include "platform/accessibility/FocusedElement.h"
#include "platform/linux/accessibility/DesktopAccessibility.h"
#include "platform/linux/accessibility/testing/TreeApp.h"
#include "platform/linux/app/X11FrontmostApplication.h"
#include "platform/linux/desktop/GtkDisplay.h"
#include "platform/linux/keys/X11KeySynthesizer.h"
#include "platform/linux/pasteboard/X11Pasteboard.h"
#include "platform/linux/testing/ClipboardOwner.h"
#include "platform/linux/testing/PrivateBus.h"

#include <chrono>
#include <cstdlib>
#include <gtk/gtk.h>
#include <unistd.h>

namespace korvu::dictation::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::testing::ClipboardOwner;
using platform::testing::spinUntil;
using platform::testing::TreeApp;

platform::Pasteboard::Data bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// The real keys, remembering when the chord went.
struct TimedKeys final : platform::KeySynthesizer {
    std::shared_ptr<platform::KeySynthesizer> real;
    std::optional<Clock::time_point> posted;
    bool postPasteChord() override {
        posted = Clock::now();
        return real->postPasteChord();
    }
};

class DictationRealPaste : public ControllerFixture {
protected:
    void SetUp() override {
        if (!TreeApp::available() || !platform::openDesktopDisplay())
            GTEST_SKIP() << "no private desktop (run by the ctest case dictation_real_paste)";
        ControllerFixture::SetUp();
    }
    void TearDown() override {
        if (!IsSkipped())
            ControllerFixture::TearDown();
    }
    // The text of the element with the keyboard focus, read over the bus.
    std::optional<std::string> focusedText() {
        std::optional<std::string> text;
        platform::testing::there(focus->readExecutor(), [&] {
            const auto focused = focus->systemWide("AXFocusedUIElement");
            if (focused.element)
                text = focus->element(*focused.element, "AXValue").text;
        });
        return text;
    }
    std::shared_ptr<platform::FocusedElement> focus = platform::desktopFocusedElement();
};

TEST_F(DictationRealPaste, TheTextLandsInTheFocusedEntryAndTheClipboardComesBack) {
    TreeApp app("Notes");
    auto active = platform::X11FrontmostApplication::open();
    ASSERT_TRUE(active);
    // The window manager's active window is the entry's; its entry has the focus.
    ASSERT_TRUE(spinUntil([&] { return active->processId() == app.pid(); }, 10s));
    app.send("focus entry");
    ASSERT_TRUE(spinUntil([&] { return focusedText() == "hello world"; }, 10s));

    // What the user had copied elsewhere.
    const std::string before = "نص سابق — copied before";
    ClipboardOwner previous(
        {{"UTF8_STRING", bytes(before)}, {"text/html", bytes("<p>copied before</p>")}});
    ASSERT_TRUE(previous.owns);

    auto boards = platform::X11Pasteboards::open();
    auto keys = std::make_shared<TimedKeys>();
    keys->real = platform::X11KeySynthesizer::open();
    ASSERT_TRUE(boards && keys->real);
    adjustPorts = [&](DictationPorts& p) {
        p.pasteboards = boards;
        p.keys = keys;
        p.frontmost = active;
        p.focus = focus;
        p.accessibility = platform::desktopAccessibilityElements();
    };
    make();
    listen();
    finish();
    ASSERT_TRUE(keys->posted);
    EXPECT_EQ(messages, std::vector<std::string>{english::typedThree});
    EXPECT_EQ(boards->general()->string(), "one two three");

    // The entry fetches the text after the keys, on its own time: well before the restore.
    // Focusing it selected its text, which the paste replaces.
    ASSERT_TRUE(spinUntil([&] { return focusedText() == "one two three"; }, 5s))
        << focusedText().value_or("(none)");
    const auto fetched = Clock::now() - *keys->posted;
    EXPECT_LT(fetched, DictationController::restoreDelay)
        << std::chrono::duration_cast<std::chrono::milliseconds>(fetched).count() << " ms";
    RecordProperty(
        "fetchedMs",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(fetched).count()));

    // After the delay the previous contents are back, for any other client, every type.
    loop.advance(DictationController::restoreDelay);
    loop.runUntilIdle();
    ASSERT_TRUE(spinUntil([&] { return previous.cleared.load(); }, 5s));
    auto reader = platform::X11Pasteboard::open();
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->string(), before);
    EXPECT_EQ(reader->string(0, platform::Pasteboard::html), "<p>copied before</p>");

    // GTK's own clipboard reads the same text.
    std::optional<std::string> read;
    gdk_clipboard_read_text_async(
        gdk_display_get_clipboard(gdk_display_get_default()), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer out) {
            char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
            *static_cast<std::optional<std::string>*>(out) = text ? text : "";
            g_free(text);
        },
        &read);
    ASSERT_TRUE(spinUntil([&] { return read.has_value(); }, 5s));
    EXPECT_EQ(read, before);
    EXPECT_EQ(focusedText(), "one two three");
}

} // namespace
} // namespace korvu::dictation::testing
