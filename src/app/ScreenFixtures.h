#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvu {

// Draws the synthetic screen recordings the screen self-test runs its pipeline on: eight
// sequences of six 1280 × 720 PNG frames of a browser meeting window showing slides, a table, a
// memo or a diagram, with Cairo and the interface's pinned fonts.
namespace ScreenFixtures {

inline constexpr int width = 1280;
inline constexpr int height = 720;

struct Point {
    double x = 0, y = 0; // from the left and from the top, in pixels
};
struct Slide {
    std::string title;
    std::vector<std::string> lines;
    bool rtl = false;
    std::optional<Point> cursor;
    std::optional<std::string> banner;
};
struct Bilingual {
    std::vector<std::pair<std::string, std::string>> rows; // English, Arabic
};
struct Sheet {
    std::vector<std::vector<std::string>> rows; // the first is the header
};
struct Document {
    std::vector<std::string> lines;
};
struct Diagram {};
using Frame = std::variant<Slide, Bilingual, Sheet, Document, Diagram>;

std::vector<std::pair<std::string, std::vector<Frame>>> sequences();
// The PNG of one frame; throws korvu::Error when it cannot be drawn or encoded.
std::string draw(const Frame& frame);
// Every sequence into "<folder>/<name>/frame-NN.png"; the frame count by name. Throws the first
// failure; files already written stay.
std::map<std::string, int> render(const std::filesystem::path& folder);

} // namespace ScreenFixtures
} // namespace korvu
