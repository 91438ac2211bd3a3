// "--dictation-self-test": the clipboard's snapshot and restore on a private pasteboard, and
// the held-text message in English and Arabic.
#include "core/text/L.h"
#include "dictation/DictationController.h"

#include <cstdio>
#include <cstdlib>

namespace korvu::dictation {

namespace {

platform::Pasteboard::Data bytes(std::string_view text) {
    return platform::Pasteboard::Data(text.begin(), text.end());
}

void check(bool condition, std::string_view name) {
    if (condition)
        return;
    // The precision argument is needed because a string_view need not end in a null character.
    std::fprintf(stderr, "dictation self-test failed: %.*s\n", static_cast<int>(name.size()),
                 name.data());
    // _Exit runs no exit handlers and need not flush streams, so the message is flushed by hand
    // first.
    std::fflush(stderr);
    std::_Exit(3);
}

} // namespace

int DictationController::checkPasteboard(platform::Pasteboards& pasteboards) {
    using platform::Pasteboard;
    const std::string name(checkPasteboardName);
    std::shared_ptr<Pasteboard> board = pasteboards.named(name);
    // A named pasteboard can outlive the process that filled it, so it is emptied before the first
    // check relies on that.
    board->clearContents();
    check(snapshot(*board).empty(), "an empty clipboard has nothing to keep");

    // Two items, the first with two types, so that losing an item and losing a type of an item
    // would each be noticed.
    Pasteboard::Item first;
    first.types.emplace_back(std::string(Pasteboard::plainText), bytes("quarterly numbers"));
    first.types.emplace_back(std::string(Pasteboard::html), bytes("<b>quarterly numbers</b>"));
    Pasteboard::Item second;
    second.types.emplace_back(std::string(Pasteboard::fileURL),
                              bytes("file:///Users/someone/Deck.key"));
    board->writeItems({first, second});

    const Snapshot saved = snapshot(*board);
    check(saved.size() == 2, "both items are kept");
    // Returns a pointer into the snapshot, valid as long as that snapshot lives, or null when the
    // type is absent.
    auto dataOf = [](const auto& entry, std::string_view type) -> const Pasteboard::Data* {
        for (const auto& [t, d] : entry)
            if (t == type)
                return &d;
        return nullptr;
    };
    const Pasteboard::Data* plain = dataOf(saved[0], Pasteboard::plainText);
    // The null test comes first, so a missing type fails the check instead of being dereferenced.
    check(plain && *plain == bytes("quarterly numbers") &&
              dataOf(saved[0], Pasteboard::html) != nullptr,
          "every type of an item is kept");

    // Overwrites the pasteboard as a paste would, so what is read after the restore must come from
    // the snapshot.
    board->setString("the dictated sentence");
    check(board->string() == std::optional<std::string>("the dictated sentence"),
          "the dictation passes through the clipboard");

    restore(saved, *board);
    check(board->itemCount() == 2, "the same number of items comes back");
    check(board->string(0) == std::optional<std::string>("quarterly numbers"),
          "the text comes back");
    check(board->data(0, Pasteboard::html) == bytes("<b>quarterly numbers</b>"),
          "the rich form comes back");
    check(board->string(1, Pasteboard::fileURL) ==
              std::optional<std::string>("file:///Users/someone/Deck.key"),
          "the second item comes back");
    // Comparing whole snapshots also covers what the single checks above leave out, such as an
    // extra type or a changed order.
    check(snapshot(*board) == saved, "a restored clipboard reads back as it was");

    // The language is shared by the whole process, so it is remembered here and put back at the
    // end.
    const std::string language = L::language();
    L::setLanguage("en");
    check(L::t("dictation.ready", L::wordCount(3), "Control + Option + V") ==
              "3 words ready. Press Control + Option + V to paste them where your cursor is.",
          "the English held message");
    check(L::wordCount(1) == "1 word", "the English singular");
    // Two is chosen because Arabic has a dual: the count is a single word without a numeral,
    // unlike the English "3 words".
    L::setLanguage("ar");
    check(L::t("dictation.ready", L::wordCount(2), "Control + Option + V")
              .starts_with("كلمتين جاهزة"),
          "the Arabic held message");

    // Reached only when every check has passed, since a failed one ends the process with status 3.
    std::fputs("{\"dictationClipboard\":\"passed\"}\n", stdout);
    std::fflush(stdout);
    L::setLanguage(language);
    pasteboards.release(name);
    return 0;
}

} // namespace korvu::dictation
