/*
 * Builds the whole page as one string, joining fixed markup with texts looked up in the current
 * interface language. The caller's address and the looked-up texts pass through escape() on their
 * way in, while the language and direction come from fixed literals. The result depends on the
 * language set at the time of the call, so a later change of language needs a new page.
 */
#include "app/OfflinePage.h"

#include "core/text/L.h"
#include "core/text/Text.h"

namespace korvu::OfflinePage {

std::string escape(std::string_view text) {
    return Text::htmlEscaped(text);
}

std::string html(std::string_view retry) {
    // Only the exact code "ar" gives right-to-left; "fr", for example, is marked as en and ltr.
    const bool arabic = L::language() == "ar";
    // Escaped once here and inserted twice, in the head and in the heading; escaping it again at
    // either place would show entities to the reader.
    const std::string title = escape(L::t("workspace.offline.title"));
    std::string page;
    page += "<!doctype html>\n<html lang=\"";
    page += arabic ? "ar" : "en";
    page += "\" dir=\"";
    page += arabic ? "rtl" : "ltr";
    page += "\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
            "content=\"width=device-width, initial-scale=1\">\n<title>";
    page += title;
    page += "</title>\n<style>\n"
            "html, body { height: 100%; margin: 0; }\n"
            "body { display: grid; place-items: center; background: #09261f; color: #fffdf8; "
            "font: 16px/1.6 Manrope, \"Noto Sans Arabic\", -apple-system, BlinkMacSystemFont, "
            "sans-serif; cursor: default; -webkit-user-select: none; }\n"
            "main { max-width: 28rem; padding: 0 24px; text-align: center; }\n"
            "h1 { margin: 0 0 8px; font-size: 22px; font-weight: 600; }\n"
            "p { margin: 0 0 24px; color: #cce6d2; }\n"
            "a { display: inline-block; padding: 10px 22px; border-radius: 999px; background: "
            "#dff4e3; color: #10241e; font-weight: 600; text-decoration: none; cursor: pointer; "
            "}\n"
            "a:hover { background: #cce6d2; }\n"
            "a:focus-visible { outline: 2px solid #dff4e3; outline-offset: 3px; }\n"
            "</style>\n</head>\n<body>\n<main>\n<h1>";
    page += title;
    page += "</h1>\n<p>";
    page += escape(L::t("workspace.offline.body"));
    page += "</p>\n<a href=\"";
    // Inside a double-quoted attribute, a raw quote in the address would end the value early, and
    // & must become an entity.
    page += escape(retry);
    page += "\" data-busy=\"";
    page += escape(L::t("bar.connecting"));
    page += "\">";
    page += escape(L::t("workspace.offline.retry"));
    // The handler swaps the link's label for the data-busy text and does not cancel the click, so
    // the navigation to the retry address still goes ahead.
    page += "</a>\n</main>\n<script>\n"
            "document.querySelector(\"a\").addEventListener(\"click\", (event) => { "
            "event.currentTarget.textContent = event.currentTarget.dataset.busy; });\n"
            "</script>\n</body>\n</html>";
    return page;
}

} // namespace korvu::OfflinePage
