/*
 * Compares the generated page with a full expected text in English and Arabic, then checks the
 * language fallback and the escaping on their own. The expected text is assembled by golden() from
 * the style and script constants, so a change to the page's markup has to be made here too. The
 * interface language is shared process state, which the tests that build a page set through the
 * Language guard.
 */
#include "app/OfflinePage.h"
#include "core/text/L.h"

#include <gtest/gtest.h>

namespace korvu {
namespace {

// Must match the page's style block byte for byte. The raw literal keeps its line breaks, so each
// rule stays on one line here, however the page's own source splits it.
constexpr std::string_view style = R"(<style>
html, body { height: 100%; margin: 0; }
body { display: grid; place-items: center; background: #09261f; color: #fffdf8; font: 16px/1.6 Manrope, "Noto Sans Arabic", -apple-system, BlinkMacSystemFont, sans-serif; cursor: default; -webkit-user-select: none; }
main { max-width: 28rem; padding: 0 24px; text-align: center; }
h1 { margin: 0 0 8px; font-size: 22px; font-weight: 600; }
p { margin: 0 0 24px; color: #cce6d2; }
a { display: inline-block; padding: 10px 22px; border-radius: 999px; background: #dff4e3; color: #10241e; font-weight: 600; text-decoration: none; cursor: pointer; }
a:hover { background: #cce6d2; }
a:focus-visible { outline: 2px solid #dff4e3; outline-offset: 3px; }
</style>)";

constexpr std::string_view script = R"(<script>
document.querySelector("a").addEventListener("click", (event) => { event.currentTarget.textContent = event.currentTarget.dataset.busy; });
</script>)";

// Inserts its arguments as given, without escaping, so callers pass text that is already in its
// escaped form. The values used below contain no character that escaping would change.
std::string golden(std::string_view lang, std::string_view dir, std::string_view title,
                   std::string_view body, std::string_view href, std::string_view busy,
                   std::string_view retry) {
    std::string page = "<!doctype html>\n<html lang=\"";
    page += lang;
    page += "\" dir=\"";
    page += dir;
    page += "\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    page += title;
    page += "</title>\n";
    page += style;
    page += "\n</head>\n<body>\n<main>\n<h1>";
    page += title;
    page += "</h1>\n<p>";
    page += body;
    page += "</p>\n<a href=\"";
    page += href;
    page += "\" data-busy=\"";
    page += busy;
    page += "\">";
    page += retry;
    page += "</a>\n</main>\n";
    page += script;
    page += "\n</body>\n</html>";
    return page;
}

// Sets the language for one scope and puts "en" back on the way out, even when a test leaves
// early. It restores "en" and not the previous value, so nested guards would not unwind correctly.
struct Language {
    explicit Language(std::string code) { L::setLanguage(std::move(code)); }
    ~Language() { L::setLanguage("en"); }
};

TEST(OfflinePage, EnglishGolden) {
    Language en("en");
    EXPECT_EQ(OfflinePage::html("http://127.0.0.1:3000/local"),
              golden("en", "ltr", "Korvu cannot connect right now",
                     "Check your internet connection. Korvu keeps trying on its own.",
                     "http://127.0.0.1:3000/local", "Connecting", "Try again"));
}

// The direction, the language code and the four looked-up texts differ from the English page; the
// markup around them stays the same.
TEST(OfflinePage, ArabicGoldenIsRightToLeft) {
    Language ar("ar");
    EXPECT_EQ(OfflinePage::html("https://app.example.test/local"),
              golden("ar", "rtl", "يتعذّر على كورفو الاتصال الآن",
                     "تحقّق من اتصالك بالإنترنت. يواصل كورفو المحاولة تلقائيًا.",
                     "https://app.example.test/local", "جارٍ الاتصال", "حاول مرة أخرى"));
}

// Checks just the opening tag, since the wording shown for an unlisted language is decided by the
// lookup and not by the page.
TEST(OfflinePage, AnyOtherLanguageIsEnglish) {
    Language fr("fr");
    EXPECT_NE(OfflinePage::html("x").find("<html lang=\"en\" dir=\"ltr\">"), std::string::npos);
}

// The address mixes all five escaped characters. Each & turns into one entity; a second pass would
// turn that entity's own ampersand into another and break the match.
TEST(OfflinePage, TheRetryAddressIsEscapedOnce) {
    Language en("en");
    const std::string page = OfflinePage::html("http://h/local?a=1&b=\"2\"&c='<3>'");
    EXPECT_NE(
        page.find("<a href=\"http://h/local?a=1&amp;b=&quot;2&quot;&amp;c=&#39;&lt;3&gt;&#39;\""),
        std::string::npos);
}

TEST(OfflinePage, EscapeTable) {
    struct Case {
        std::string_view in, out;
    };
    // The "&amp;" row shows that escape() does not recognize existing entities: it gives
    // "&amp;amp;", so text must go through it exactly once. The last row shows Arabic letters
    // passing through unchanged.
    for (const Case& c :
         {Case{"", ""}, Case{"plain text", "plain text"}, Case{"&", "&amp;"},
          Case{"&amp;", "&amp;amp;"}, Case{"<b>", "&lt;b&gt;"}, Case{"\"'", "&quot;&#39;"},
          Case{"a & b < c > d \" e ' f", "a &amp; b &lt; c &gt; d &quot; e &#39; f"},
          Case{"كورفو & <نص>", "كورفو &amp; &lt;نص&gt;"}})
        EXPECT_EQ(OfflinePage::escape(c.in), c.out) << c.in;
}

} // namespace
} // namespace korvu
