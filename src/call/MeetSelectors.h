/*
 * Gathers the English and Arabic labels, the roles, the sizes and the limits by which readers
 * recognise page elements and bound their walks, with one lookup for matching a text against such
 * a list.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace korvu::call {

// What the Google Meet reader knows of the page's shape, also used by the other readers and
// the probe.
namespace MeetSelectors {

// Whole-text, case-sensitive match. A caller that lowercases its text first has to pass a list in
// lower case, or an entry with a capital can never match.
template <typename List> bool contains(const List& list, std::string_view text) {
    return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

inline constexpr std::array<std::string_view, 4> chromiumBundleIds{
    "com.google.Chrome", "com.microsoft.edgemac", "com.brave.Browser",
    "company.thebrowser.Browser"};
inline constexpr std::string_view firefoxBundleId = "org.mozilla.firefox";
inline constexpr std::string_view enhancedUserInterface = "AXEnhancedUserInterface";
inline constexpr std::string_view staticTextRole = "AXStaticText";
inline constexpr std::string_view buttonRole = "AXButton";
inline constexpr std::string_view listRole = "AXList";
inline constexpr std::string_view groupRole = "AXGroup";
inline constexpr std::string_view mainLandmarkSubrole = "AXLandmarkMain";
inline constexpr double minimumTileWidth = 100;
inline constexpr double minimumTileHeight = 60;
// A share of the tile's height, counted from its top: in a tile 100 high at y 400 the name bar
// starts at 475.
inline constexpr double nameBarTop = 0.75;
inline constexpr std::array<std::string_view, 2> participantsLabels{"Participants", "المشاركون"};
inline constexpr std::array<std::string_view, 2> captionsLabels{"Captions", "التسميات التوضيحية"};
inline constexpr std::array<std::string_view, 2> selfMarkers{"(You)", "(أنت)"};
inline constexpr std::array<std::string_view, 2> selfLabels{"You", "أنت"};
inline constexpr std::array<std::string_view, 3> selfSuffixes{"(You)", "(you)", "(أنت)"};
inline constexpr std::array<std::string_view, 2> notPeopleSecondLines{"Presentation", "عرض تقديمي"};
inline constexpr std::array<std::string_view, 2> presentationTileSuffixes{"(Presentation)",
                                                                          "(عرض تقديمي)"};
inline constexpr double foldedTileButtonShare = 0.8;
// Depth and visited nodes are limited separately: the first stops at deep nesting, the second on a
// wide page.
inline constexpr int walkDepthLimit = 40;
inline constexpr int walkNodeLimit = 4000;
inline constexpr int subtreeDepthLimit = 12;
inline constexpr std::size_t tileLimit = 64;
inline constexpr std::size_t rowLimit = 128;
// Counted from the end of the list: of ten entries the first two are left out.
inline constexpr std::size_t captionEntryLimit = 8;
inline constexpr std::size_t textsPerRow = 4;
inline constexpr int textsPerCaptionEntry = 16;

} // namespace MeetSelectors
} // namespace korvu::call
