/*
 * Keeps one program-wide set of text functions for the bar and routes its lookups through it. The
 * set is built on first use from fallbacks that return the key itself or plain English.
 * setBarTexts() replaces it as a whole, first filling its empty functions from those fallbacks, so
 * the shorthands can call a function without testing it.
 */
#include "bar/BarTexts.h"

#include "core/text/Text.h"

#include <memory>
#include <mutex>

namespace korvu::bar {
namespace {

BarTexts keysOnly() {
    // Shared by the two language lambdas and by copies of them, so a language set through one is
    // what the other reads back.
    auto language = std::make_shared<std::string>("en");
    BarTexts texts;
    texts.text = [](std::string_view key) { return std::string(key); };
    texts.format = [](std::string_view key, std::string_view argument) {
        return Text::substitute(key, {argument});
    };
    texts.language = [language] { return *language; };
    texts.setLanguage = [language](std::string l) { *language = std::move(l); };
    texts.dictateTooltip = [] { return std::string("bar.dictate.tooltip"); };
    texts.dictateHint = [] { return std::string("bar.dictate.hint"); };
    texts.slides = [](std::int64_t n) { return std::to_string(n) + " slides"; };
    // The cast drops the fraction, so 12.9 reads as "about 12 seconds".
    texts.about = [](double s) { return "about " + std::to_string(int(s)) + " seconds"; };
    texts.startsIn = [](std::int64_t n) { return "starts in " + std::to_string(n) + " min"; };
    texts.startedAgo = [](std::int64_t n) { return "started " + std::to_string(n) + " min ago"; };
    return texts;
}

BarTexts& current() {
    static BarTexts texts = keysOnly();
    return texts;
}

} // namespace

const BarTexts& barTexts() {
    return current();
}

void setBarTexts(BarTexts texts) {
    // Pass language and setLanguage as a pair: the fallback's two share a private string that a
    // supplied function knows nothing about.
    BarTexts fallback = keysOnly();
    // A missing function keeps the keys-only one.
    if (!texts.text)
        texts.text = fallback.text;
    if (!texts.format)
        texts.format = fallback.format;
    if (!texts.language)
        texts.language = fallback.language;
    if (!texts.setLanguage)
        texts.setLanguage = fallback.setLanguage;
    if (!texts.dictateTooltip)
        texts.dictateTooltip = fallback.dictateTooltip;
    if (!texts.dictateHint)
        texts.dictateHint = fallback.dictateHint;
    if (!texts.slides)
        texts.slides = fallback.slides;
    if (!texts.about)
        texts.about = fallback.about;
    if (!texts.startsIn)
        texts.startsIn = fallback.startsIn;
    if (!texts.startedAgo)
        texts.startedAgo = fallback.startedAgo;
    current() = std::move(texts);
}

std::string t(std::string_view key) {
    return barTexts().text(key);
}
std::string t(std::string_view key, std::string_view argument) {
    return barTexts().format(key, argument);
}
std::string interfaceLanguage() {
    return barTexts().language();
}

} // namespace korvu::bar
