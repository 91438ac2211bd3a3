#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How an element's own text becomes the text elements the readers look for. Browsers on the
// accessibility bus keep no text nodes: an element's text is its Text interface, the places of
// its embedded children marked with U+FFFC. WebKit also folds block children's text into
// their parent's, unmarked, with line ends between.
namespace korvu::platform::atspi {

// A line of a node's text between the marks of its embedded children, or one such mark.
// Offsets count characters, as the Text interface does.
struct TextStretch {
    int start = 0;
    int end = 0;
    std::string text; // as the node has it; empty for a mark
    bool embedded = false;
    bool operator==(const TextStretch&) const = default;
};

// The text (UTF-8) cut at the marks and line ends; lines of only white space are left out.
std::vector<TextStretch> cutAtMarksAndLines(std::string_view text);

// The attribute runs that cover [begin, end), from `runAt(offset)` (the run around that
// character, as the application answers; none when it fails). At a run's first character
// WebKit answers the run before it: then the next character's answer is taken. At most
// `limit` runs; the rest of the range is the last one.
using RunAt = std::function<std::optional<std::pair<int, int>>(int offset)>;
std::vector<std::pair<int, int>> attributeRuns(int begin, int end, const RunAt& runAt, int limit);

// The stretch cut at those runs; pieces of only white space are left out.
std::vector<TextStretch> cutAtRuns(const TextStretch& line,
                                   const std::vector<std::pair<int, int>>& runs);

// Where a node's children and its text's lines go among the elements the readers see, in
// document order: each is a child's index or a line's index. A mark stands for the next
// child. Where the node has fewer marks than children (folded block children), a line, or
// consecutive lines, that read as the next child's own text stand for that child
// (`childText(i)`: child i's text without marks; none without text). Children no mark or
// line stood for follow at the end.
struct Placed {
    bool line = false;
    std::size_t index = 0;
    bool operator==(const Placed&) const = default;
};
std::vector<Placed>
placeChildren(const std::vector<TextStretch>& lines, std::size_t childCount,
              const std::function<std::optional<std::string>(std::size_t)>& childText);

} // namespace korvu::platform::atspi
