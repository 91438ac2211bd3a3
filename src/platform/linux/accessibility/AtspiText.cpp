/*
 * Turns one UTF-8 string into stretches whose offsets count characters, then splits those by
 * attribute runs or matches them against children. The cutting functions walk the text through one
 * helper that yields the character offset and byte range together, so offsets stay in characters
 * while slices are taken in bytes. Child placement cuts each child's text with the same line
 * cutter as the parent's, which makes the two lists comparable line by line. Nothing is kept
 * between calls.
 */
#include "platform/linux/accessibility/AtspiText.h"

#include "core/text/Text.h"

#include <algorithm>
#include <unicode/utf8.h>

namespace korvu::platform::atspi {
namespace {

constexpr UChar32 objectReplacement = 0xFFFC;

bool blank(std::string_view text) {
    return Text::trimmingWhitespaceAndNewlines(text).empty();
}

// Calls `each(characterOffset, byteStart, byteEnd, codePoint)` for the text's characters.
template <typename Each> void characters(std::string_view text, Each each) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    for (int offset = 0; at < length; ++offset) {
        const std::int32_t from = at;
        UChar32 c;
        // U8_NEXT moves `at` past the whole sequence and sets a negative code point for ill-formed
        // bytes, so bad input still counts as a character and the loop always advances.
        U8_NEXT(bytes, at, length, c);
        each(offset, static_cast<std::size_t>(from), static_cast<std::size_t>(at), c);
    }
}

} // namespace

std::vector<TextStretch> cutAtMarksAndLines(std::string_view text) {
    std::vector<TextStretch> stretches;
    int lineStart = 0;
    std::size_t lineByte = 0;
    // Ends the current line before `end`; both the character and the byte position are needed, one
    // for the offsets and one for the slice.
    const auto flush = [&](int end, std::size_t endByte) {
        std::string_view line = text.substr(lineByte, endByte - lineByte);
        if (!blank(line))
            stretches.push_back({lineStart, end, std::string(line), false});
    };
    int count = 0;
    characters(text, [&](int offset, std::size_t from, std::size_t to, UChar32 c) {
        count = offset + 1;
        if (c != objectReplacement && c != '\n')
            return;
        flush(offset, from);
        if (c == objectReplacement)
            stretches.push_back({offset, offset + 1, {}, true});
        // The next line starts after the separator, so a line end takes up an offset: "Ada\nHost"
        // gives [0,3) and [4,8).
        lineStart = offset + 1;
        lineByte = to;
    });
    // The last line has no separator to end it. After a trailing line end this slice is empty and
    // is dropped as blank.
    flush(count, text.size());
    return stretches;
}

std::vector<std::pair<int, int>> attributeRuns(int begin, int end, const RunAt& runAt, int limit) {
    std::vector<std::pair<int, int>> runs;
    const auto holds = [](const std::optional<std::pair<int, int>>& run, int at) {
        return run && run->first <= at && at < run->second;
    };
    for (int at = begin; at < end;) {
        // The last free slot takes the whole remainder, so with limit 4 and one-character runs
        // over [0,10) the fourth is [3,10).
        if (static_cast<int>(runs.size()) + 1 >= limit) {
            runs.emplace_back(at, end);
            break;
        }
        std::optional<std::pair<int, int>> run = runAt(at);
        // With runs [0,13) [13,14) [14,20) and an engine that answers late, offset 13 yields
        // [0,13), which misses it, and offset 14 yields [13,14), which holds it. The next offset
        // is asked only while it is inside the range.
        if (!holds(run, at) && at + 1 < end) {
            std::optional<std::pair<int, int>> next = runAt(at + 1);
            if (holds(next, at))
                run = next;
            else if (next && next->first == at + 1)
                run = std::pair(at, at + 1); // a run of one character
        }
        // No usable answer came, so the rest becomes one run. Past this point the run holds `at`,
        // hence its end is greater than `at` and the loop moves forward.
        if (!holds(run, at)) {
            runs.emplace_back(at, end);
            break;
        }
        // Starting at `at` and stopping at `end` clips a run that reaches outside the range.
        const int stop = std::min(run->second, end);
        runs.emplace_back(at, stop);
        at = stop;
    }
    return runs;
}

std::vector<TextStretch> cutAtRuns(const TextStretch& line,
                                   const std::vector<std::pair<int, int>>& runs) {
    if (runs.size() <= 1)
        return blank(line.text) ? std::vector<TextStretch>{} : std::vector<TextStretch>{line};
    std::vector<TextStretch> pieces;
    std::size_t next = 1; // the run whose first character starts the next piece
    TextStretch piece{line.start, line.start, {}, false};
    characters(line.text, [&](int index, std::size_t from, std::size_t to, UChar32) {
        const int offset = line.start + index;
        bool starts = false;
        // Only the starts of the runs after the first matter here; their ends are not read.
        // Several starts at or before this character lead to a single cut.
        while (next < runs.size() && offset >= runs[next].first) {
            starts = true;
            ++next;
        }
        // A run that starts on the piece's own first character must not cut, as nothing has been
        // gathered yet.
        if (starts && offset > piece.start) {
            if (!blank(piece.text))
                pieces.push_back(piece);
            piece = {offset, offset, {}, false};
        }
        piece.text.append(line.text, from, to - from);
        piece.end = offset + 1;
    });
    if (!blank(piece.text))
        pieces.push_back(piece);
    return pieces;
}

std::vector<Placed>
placeChildren(const std::vector<TextStretch>& lines, std::size_t childCount,
              const std::function<std::optional<std::string>(std::size_t)>& childText) {
    const auto marks = static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const TextStretch& s) { return s.embedded; }));
    // With a mark for each child, lines are never compared, so a line that happens to equal a
    // marked child's text stays a line.
    const bool folded = marks < childCount;
    // The outer optional tells whether the child was asked, the inner one whether it has text; a
    // child without text is thus not asked again.
    std::vector<std::optional<std::optional<std::string>>> texts(childCount);
    // How many lines from `first` read as child `child`'s own lines; 0 when they do not.
    const auto matching = [&](std::size_t first, std::size_t child) -> std::size_t {
        if (!texts[child])
            texts[child] = childText(child);
        const std::optional<std::string>& text = *texts[child];
        if (!text)
            return 0;
        const std::vector<TextStretch> own = cutAtMarksAndLines(*text);
        // An empty cut must give 0, or a child with blank text would match any line.
        if (own.empty() || first + own.size() > lines.size())
            return 0;
        for (std::size_t k = 0; k < own.size(); ++k) {
            const TextStretch& line = lines[first + k];
            if (line.embedded || own[k].embedded ||
                Text::trimmingWhitespaceAndNewlines(line.text) !=
                    Text::trimmingWhitespaceAndNewlines(own[k].text))
                return 0;
        }
        return own.size();
    };
    std::vector<Placed> placed;
    std::size_t child = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].embedded) {
            if (child < childCount)
                placed.push_back({false, child++});
            continue;
        }
        if (folded && child < childCount) {
            if (const std::size_t span = matching(i, child); span > 0) {
                placed.push_back({false, child++});
                // The loop's own increment adds the last step: a span of 2 at index 0 continues at
                // index 2.
                i += span - 1;
                continue;
            }
        }
        placed.push_back({true, i});
    }
    while (child < childCount)
        placed.push_back({false, child++});
    return placed;
}

} // namespace korvu::platform::atspi
