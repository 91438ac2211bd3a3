// A dictation pasted into a real GTK entry through the X display's CLIPBOARD and XTest keys,
// inside scripts/with-desktop --wm (the ctest case dictation_real_paste); skipped elsewhere.
// Accessibility trust and the focused element stay fakes here (trusted, no answers: the paste
// goes through).
#include "dictation/testing/ControllerFixture.h"
#include "platform/app/X11FrontmostApplication.h"
#include "platform/desktop/GtkDisplay.h"
#include "platform/keys/X11KeySynthesizer.h"
#include "platform/pasteboard/X11Pasteboard.h"
#include "platform/testing/ClipboardOwner.h"
#include "platform/testing/PrivateBus.h"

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
        const char* flag = std::getenv("KORVU_DESKTOP_TESTS");
        if (!flag || std::string(flag) != "1" || !platform::openDesktopDisplay())
            GTEST_SKIP() << "no private desktop (run by the ctest case dictation_real_paste)";
        ControllerFixture::SetUp();
    }
    void TearDown() override {
        if (window)
            gtk_window_destroy(GTK_WINDOW(window));
        if (!IsSkipped())
            ControllerFixture::TearDown();
    }
    std::string entryText() const { return gtk_editable_get_text(GTK_EDITABLE(entry)); }
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
};

TEST_F(DictationRealPaste, TheTextLandsInTheFocusedEntryAndTheClipboardComesBack) {
    window = gtk_window_new();
    entry = gtk_entry_new();
    gtk_window_set_child(GTK_WINDOW(window), entry);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(entry);
    // The entry's text child holds the focus.
    ASSERT_TRUE(spinUntil([&] {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        return gtk_window_is_active(GTK_WINDOW(window)) && focus &&
               (focus == entry || gtk_widget_is_ancestor(focus, entry));
    }));

    // What the user had copied elsewhere.
    const std::string before = "نص سابق — copied before";
    ClipboardOwner previous(
        {{"UTF8_STRING", bytes(before)}, {"text/html", bytes("<p>copied before</p>")}});
    ASSERT_TRUE(previous.owns);

    auto boards = platform::X11Pasteboards::open();
    auto keys = std::make_shared<TimedKeys>();
    keys->real = platform::X11KeySynthesizer::open();
    auto active = platform::X11FrontmostApplication::open();
    ASSERT_TRUE(boards && keys->real && active);
    // The window manager's active window is the entry's, ours.
    ASSERT_TRUE(spinUntil([&] { return active->processId() == getpid(); }, 5s));
    adjustPorts = [&](DictationPorts& p) {
        p.pasteboards = boards;
        p.keys = keys;
        p.frontmost = active;
    };
    make();
    listen();
    finish();
    ASSERT_TRUE(keys->posted);
    EXPECT_EQ(messages, std::vector<std::string>{"words(3,typed,pasted)"});
    EXPECT_EQ(boards->general()->string(), "one two three");

    // The entry fetches the text after the keys, on its own time: well before the restore.
    ASSERT_TRUE(spinUntil([&] { return entryText() == "one two three"; }, 5s)) << entryText();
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
    EXPECT_EQ(entryText(), "one two three");
}

} // namespace
} // namespace korvu::dictation::testing
