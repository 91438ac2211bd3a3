/*
 * Gathers texts this program shows into one list of origin and text, then searches each for the
 * words in foreign. Table entries carry both languages at once, while the texts L builds follow
 * its current language, so the test switches that language and puts it back before checking. A
 * match is a failure that names the text's origin and the word found.
 */
#include "app/HotKeys.h"
#include "call/CallProbe.h"
#include "call/CallUploader.h"
#include "core/text/L.h"
#include "core/text/LocalizedTable.h"
#include "screen/ScreenUploader.h"
#include "screen/ShareSpike.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace korvu {
namespace {

// Words of another system: its machine, settings panes, permission names and key names.
constexpr std::string_view foreign[] = {"Mac",
                                        "macOS",
                                        "System Settings",
                                        "System Preferences",
                                        "Privacy & Security",
                                        "privacy settings",
                                        "Screen Recording",
                                        "Command",
                                        "Option",
                                        "Return",
                                        "Finder",
                                        "\u2318",
                                        "\u2325",
                                        "\u2326",
                                        "إعدادات النظام",
                                        "الخصوصية والأمان",
                                        "إعدادات الخصوصية"};

// Every text a person reads, in the window, on the bar and in the modes' output, speaks of this
// desktop.
TEST(DesktopWords, TextsAndModeMessagesNameNoOtherSystem) {
    std::vector<std::pair<std::string, std::string>> texts; // where, text
    for (const auto& e : LocalizedTable::entries()) {
        texts.emplace_back(std::string(e.key), std::string(e.english));
        texts.emplace_back(std::string(e.key) + " (ar)", std::string(e.arabic));
    }
    // Held as a string of its own, so the old value outlives the switches below. Without putting
    // it back, later tests in the same process would run in the last language set, here ar.
    const std::string language = L::language();
    for (const char* each : {"en", "ar"}) {
        L::setLanguage(each);
        const std::string in = std::string(" (") + each + ")";
        // Two flags give four calls for each language, eight texts in all, so wording that depends
        // on typed or pasted is covered for the count 3.
        for (const bool typed : {false, true})
            for (const bool pasted : {false, true})
                texts.emplace_back("words" + in, L::words(3, typed, pasted));
        texts.emplace_back("dictateTooltip" + in, L::dictateTooltip());
        texts.emplace_back("dictateHint" + in, L::dictateHint());
    }
    L::setLanguage(language);
    for (const HotKeys::Action action : {HotKeys::Action::dictation, HotKeys::Action::record,
                                         HotKeys::Action::open, HotKeys::Action::paste})
        texts.emplace_back("default keys", HotKeys::defaultCombo(action).words);
    texts.emplace_back("--share-spike", screen::ShareSpike::permissionLine);
    for (std::string_view line :
         {call::CallProbe::noDisplayLine, call::CallProbe::noAccessibilityLine,
          call::CallProbe::readNeedsLine})
        texts.emplace_back("--call-probe", std::string(line));
    texts.emplace_back("call upload", call::CallUploader::resumeLaterMessage);
    texts.emplace_back("screen upload", screen::ScreenUploader::resumeLaterMessage);

    // The search respects case and ignores word edges: a text with "Options" fails on "Option",
    // while "option" passes. EXPECT_EQ does not end the test, so one run reports every offending
    // pair.
    for (const auto& [where, text] : texts)
        for (std::string_view word : foreign)
            EXPECT_EQ(text.find(word), std::string::npos)
                << where << ": " << word << " in " << text;
}

} // namespace
} // namespace korvu
