/*
 * Draws made-up meeting screens as PNG pictures, the same content on each call. sequences() builds
 * named lists of frames, render() passes each frame to draw() and writes the result as a numbered
 * file, and draw() paints the meeting window first and the frame's content over it. The drawing
 * functions share a Painter, which turns positions measured from the bottom into Cairo's, measured
 * from the top. Text boxes are 1.4 times as high as their font size: 15 gives 21, 28 gives 39.2
 * and 44 gives 61.6.
 */
#include "app/ScreenFixtures.h"

#include "core/Error.h"
#include "platform/ui/PangoTextMeasurer.h"

#include <cairo.h>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace korvu::ScreenFixtures {
namespace {

using platform::Color;
using platform::Font;

constexpr const char* errorDomain = "ScreenFixtures";
const Color chrome{0.125, 0.129, 0.141, 1};
const Color chromeText = Color::white(0.85);
const Color ink{0.1, 0.12, 0.14, 1};
// Offsets from the cursor's tip with y down, so {0, 18} lies below the tip. They go to Cairo
// without a flip.
constexpr double cursorPoints[4][2] = {{0, 0}, {0, 18}, {5, 13}, {12, 12}};

// Drawing in the pictures' points: rectangles given from the bottom-left, y up, as the recipes
// are written; Cairo itself runs y down.
class Painter {
public:
    // The context is borrowed: draw() creates and destroys it and has to outlive the Painter.
    explicit Painter(cairo_t* cr) : cr_(cr), text_(platform::PangoTextMeasurer::shared()) {}

    void fill(double x, double y, double w, double h, const Color& c) {
        // Cairo wants the top edge. In a picture 720 high, y = 670 and h = 50 give 720 - 670 - 50
        // = 0, the very top.
        cairo_rectangle(cr_, x, height - y - h, w, h);
        setColor(c);
        cairo_fill(cr_);
    }
    // Only builds the path; the caller fills or strokes it. The arcs run from the top right corner
    // clockwise on the screen, and cairo_arc joins each to the one before with a straight line.
    // The new sub-path keeps a line from an earlier current point out of the shape.
    void roundedPath(double x, double y, double w, double h, double r) {
        const double top = height - y - h;
        cairo_new_sub_path(cr_);
        cairo_arc(cr_, x + w - r, top + r, r, -M_PI / 2, 0);
        cairo_arc(cr_, x + w - r, top + h - r, r, 0, M_PI / 2);
        cairo_arc(cr_, x + r, top + h - r, r, M_PI / 2, M_PI);
        cairo_arc(cr_, x + r, top + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr_);
    }
    void text(const std::string& s, double x, double y, double w, double h, double size,
              Font::Weight weight, const Color& c, bool right = false) {
        // The clip must not outlast this text, or everything drawn later would be cut to its
        // column.
        cairo_save(cr_);
        // Clipped at the side edges only: the Arabic faces reach below a Latin line's height.
        cairo_rectangle(cr_, x, 0, w, height);
        cairo_clip(cr_);
        // The text hangs from the top of its box, so h moves the start and does not limit how far
        // down the text may reach.
        cairo_move_to(cr_, x, height - y - h);
        platform::TextOptions options;
        options.width = w;
        options.lineBreak = platform::LineBreak::clip;
        options.alignment = right ? platform::TextAlignment::right : platform::TextAlignment::left;
        text_->draw(cr_, platform::AttributedText::plain(s, Font::system(size, weight), c),
                    options);
        cairo_restore(cr_);
    }
    void setColor(const Color& c) { cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha); }
    // For single points; a rectangle also needs its height taken off, as fill() does.
    double flip(double y) const { return height - y; }
    cairo_t* cr() { return cr_; }

private:
    cairo_t* cr_;
    std::shared_ptr<platform::PangoTextMeasurer> text_;
};

void meetingWindow(Painter& p) {
    // Covers the whole bitmap first, which starts out transparent.
    p.fill(0, 0, width, height, Color::white(1));
    p.fill(0, 670, width, 50, chrome);
    p.fill(0, 0, width, 72, chrome);
    p.text("Meet – abc-defg-hij", 24, 685, 400, 21, 15, Font::Weight::medium, chromeText);
    p.text("10:42 AM  |  abc-defg-hij", 24, 25, 400, 21, 15, Font::Weight::regular, chromeText);
    const char* buttons[] = {"Present now", "Turn on captions", "Leave call"};
    // The labels start at 470, 640 and 810, each 160 wide with 10 between them.
    for (int i = 0; i < 3; ++i)
        p.text(buttons[i], 470 + 170 * i, 25, 160, 21, 15, Font::Weight::regular, chromeText);
    p.text("You", 1180, 25, 80, 21, 15, Font::Weight::regular, chromeText);
}

void drawSlide(Painter& p, const Slide& s) {
    // The box reaches from 528.4 up to 590, and the lines below are placed from the top edge
    // instead.
    p.text(s.title, 80, 528.4, 1120, 61.6, 44, Font::Weight::bold, ink, s.rtl);
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
        // Distance from the top edge: 230, 294, 358 for the first three lines.
        const double top = 230 + 64 * double(i);
        p.text(s.lines[i], 80, height - top - 39.2, 1120, 39.2, 28, Font::Weight::regular, ink,
               s.rtl);
    }
    if (s.cursor) {
        cairo_t* cr = p.cr();
        // cairo_restore does not bring back the path, so the last text can leave a current point
        // behind. On an empty path the first cairo_line_to acts as a move, and the outline starts
        // at the tip.
        cairo_new_path(cr);
        for (const auto& [dx, dy] : cursorPoints)
            cairo_line_to(cr, s.cursor->x + dx, s.cursor->y + dy);
        cairo_close_path(cr);
        p.setColor(Color::white(0));
        // Keeps the path, which the stroke below needs for the outline.
        cairo_fill_preserve(cr);
        p.setColor(Color::white(1));
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }
    // Reaches from 14 to 60 above the bottom edge, inside the 72 high strip of the meeting window.
    // Being drawn later, it covers the "You" label there.
    if (s.banner) {
        p.roundedPath(930, 14, 326, 46, 8);
        p.setColor(Color::white(0.2));
        cairo_fill(p.cr());
        p.text(*s.banner, 946, 29, 300, 21, 15, Font::Weight::medium, Color::white(1));
    }
}

void drawBilingual(Painter& p, const Bilingual& b) {
    for (std::size_t i = 0; i < b.rows.size(); ++i) {
        // Row tops lie 150, 240, 330 from the top edge. Both cells of a row share this y, so the
        // two languages stay on one line.
        const double y = height - (150 + 90 * double(i)) - 42;
        const Font::Weight weight = i == 0 ? Font::Weight::bold : Font::Weight::regular;
        p.text(b.rows[i].first, 80, y, 520, 42, 30, weight, ink);
        // The second column runs from 680 to 1200 and is aligned to its right edge, whatever text
        // it holds.
        p.text(b.rows[i].second, 680, y, 520, 42, 30, weight, ink, true);
    }
}

void drawSheet(Painter& p, const Sheet& s) {
    p.text("Participants (3)", 80, 635.6, 1120, 22.4, 16, Font::Weight::regular,
           Color::white(0.45));
    // Left edges of the columns. The cells are 280 wide, which just fits the narrowest gap, 760 to
    // 1040.
    const double columns[] = {80, 460, 760, 1040};
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        // The header's top is at 110 and the first data row's at 170; the rule above that row
        // covers 161 to 162, in the space between the two.
        const double top = 110 + 60 * double(i);
        if (i > 0)
            p.fill(80, height - top + 8, 1120, 1, Color::white(0.88));
        // A short row leaves its last columns blank, and cells past the fourth are not drawn,
        // since columns has no place for them.
        for (std::size_t j = 0; j < s.rows[i].size() && j < 4; ++j)
            p.text(s.rows[i][j], columns[j], height - top - 33.6, 280, 33.6, 24,
                   i == 0 ? Font::Weight::semibold : Font::Weight::regular, ink);
    }
}

void drawDocument(Painter& p, const Document& d) {
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        // Depends on the text as well as the position: a scrolled part of the memo starts with an
        // ordinary line and gets no title style.
        const bool title = i == 0 && d.lines[i].starts_with("Memo");
        const double size = title ? 36 : 28;
        const double top = 100 + 84 * double(i);
        p.text(d.lines[i], 80, height - top - 1.4 * size, 1120, 1.4 * size, size,
               title ? Font::Weight::bold : Font::Weight::regular, ink);
    }
}

// Takes no data, so each diagram frame shows the same picture.
void drawDiagram(Painter& p) {
    cairo_t* cr = p.cr();
    const Color fills[] = {Color::white(0.96), {0.87, 0.96, 0.89, 1}, Color::white(0.96)};
    const double xs[] = {140, 520, 900};
    for (int i = 0; i < 3; ++i) {
        p.roundedPath(xs[i], 300, 240, 120, 14);
        p.setColor(fills[i]);
        // The path is kept so that the same outline can be stroked.
        cairo_fill_preserve(cr);
        p.setColor(ink);
        cairo_set_line_width(cr, 3);
        cairo_stroke(cr);
    }
    p.text("Start", 140, 338, 240, 42, 30, Font::Weight::semibold, ink);
    p.text("End", 900, 338, 240, 42, 30, Font::Weight::semibold, ink);
    p.setColor(ink);
    cairo_set_line_width(cr, 3);
    // The right edges of the first two boxes: 140 + 240 = 380 and 520 + 240 = 760. Adding 140
    // reaches the next box's left edge. The arrows run at 360, the middle of boxes that span 300
    // to 420.
    for (const double from : {380.0, 760.0}) {
        const double to = from + 140;
        cairo_move_to(cr, from, p.flip(360));
        cairo_line_to(cr, to, p.flip(360));
        cairo_stroke(cr);
        cairo_move_to(cr, to - 20, p.flip(345));
        cairo_line_to(cr, to, p.flip(360));
        cairo_line_to(cr, to - 20, p.flip(375));
        cairo_stroke(cr);
    }
    const double dashes[] = {8, 6};
    cairo_set_dash(cr, dashes, 2, 0);
    cairo_set_line_width(cr, 2);
    // From the middle of the first box's bottom edge, 140 + 120 = 260, to that of the last, 900 +
    // 120 = 1020. The curve sinks to (300 + 3 * 120 + 3 * 120 + 300) / 8 = 165, well above the
    // bottom strip.
    cairo_move_to(cr, 260, p.flip(300));
    cairo_curve_to(cr, 400, p.flip(120), 880, p.flip(120), 1020, p.flip(300));
    cairo_stroke(cr);
    // The dash pattern belongs to the context and would otherwise apply to later strokes.
    cairo_set_dash(cr, nullptr, 0, 0);
}

// Cairo hands over the PNG in pieces, in order, so each is appended to the string behind closure.
cairo_status_t collect(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Leaves cursor and banner empty; sequences() sets them on copies.
Slide slide(std::string title, std::vector<std::string> lines, bool rtl = false) {
    return Slide{std::move(title), std::move(lines), rtl, std::nullopt, std::nullopt};
}

} // namespace

std::string draw(const Frame& frame) {
    // Cairo reports a failure through the surface's status and not through a null pointer, and the
    // object still has to be destroyed.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        throw Error(errorDomain, 1, "the frame's bitmap could not be made");
    }
    cairo_t* cr = cairo_create(surface);
    {
        // The inner block ends the Painter's life before its context is destroyed.
        Painter p(cr);
        meetingWindow(p);
        std::visit(
            [&p](const auto& f) {
                using F = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<F, Slide>)
                    drawSlide(p, f);
                else if constexpr (std::is_same_v<F, Bilingual>)
                    drawBilingual(p, f);
                else if constexpr (std::is_same_v<F, Sheet>)
                    drawSheet(p, f);
                else if constexpr (std::is_same_v<F, Document>)
                    drawDocument(p, f);
                else
                    drawDiagram(p);
            },
            frame);
    }
    // An error stays in the context once it has happened, so one check here covers all the
    // drawing. It has to be read before the context goes.
    const cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    std::string png;
    // After a drawing error nothing is encoded, and that error is the one reported.
    const cairo_status_t written = drawn == CAIRO_STATUS_SUCCESS
                                       ? cairo_surface_write_to_png_stream(surface, collect, &png)
                                       : drawn;
    // Destroyed before the check, so the throw below does not leak it.
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS)
        throw Error(errorDomain, 2,
                    std::string("the frame could not be encoded: ") +
                        cairo_status_to_string(written));
    return png;
}

// Eight sequences of six frames. Except in the cursor and diagram ones, a picture stays for two or
// more frames before the next.
std::vector<std::pair<std::string, std::vector<Frame>>> sequences() {
    const Slide q3 = slide("Q3 Revenue Review",
                           {"Decision: approve SAR 2.4M for the Jeddah rollout by 15 October",
                            "Owner: Bader Al-Qasimi", "Revenue grew 18% against the plan"});
    const Slide risks =
        slide("Risks and blockers", {"Supplier contract renewal is pending",
                                     "Card on file 4111 1111 1111 1111", "Password: Wombat7?"});
    const Slide next =
        slide("Next steps", {"Hire two engineers in Riyadh", "Review again on 1 November"});
    const Slide arQ3 = slide("مراجعة إيرادات الربع الثالث",
                             {"القرار: اعتماد ٢٫٤ مليون ريال لإطلاق جدة بحلول ١٥ أكتوبر",
                              "المسؤول: بدر القاسمي", "نمت الإيرادات ١٨٪ مقارنة بالخطة"},
                             true);
    const Slide arRisks = slide(
        "المخاطر والعوائق",
        {"تجديد عقد المورد ما زال معلقًا", "رقم الهوية 1012345678", "كلمة المرور: خفي789"}, true);
    const Slide arNext =
        slide("الخطوات التالية", {"توظيف مهندسين في الرياض", "المراجعة القادمة في ١ نوفمبر"}, true);
    const Bilingual b1{{{"Q3 Revenue Review", "مراجعة إيرادات الربع الثالث"},
                        {"Decision: approve SAR 2.4M", "القرار: اعتماد ٢٫٤ مليون ريال"},
                        {"Owner: Bader", "المسؤول: بدر"}}};
    const Bilingual b2{
        {{"Risks", "المخاطر"}, {"Supplier renewal pending", "تجديد عقد المورد معلق"}}};
    const std::vector<std::string> header = {"Item", "Owner", "Amount (SAR)", "Due"};
    const std::vector<std::vector<std::string>> data = {
        {"Jeddah rollout", "Bader", "2,400,000", "15 Oct"},
        {"Riyadh hiring", "Dana", "380,000", "1 Nov"},
        {"Dammam office lease", "Hamza", "1,150,000", "20 Nov"},
        {"Supplier renewal", "Layla", "640,000", "30 Nov"},
        {"Training budget", "Yousef", "120,000", "5 Dec"},
        {"Cloud hosting", "Maha", "96,000", "10 Dec"},
        {"Security audit", "Ziad", "210,000", "18 Dec"},
        {"Marketing launch", "Rana", "450,000", "22 Dec"},
        {"Data migration", "Tariq", "330,000", "8 Jan"},
        {"Customer portal", "Hala", "780,000", "20 Jan"}};
    // The header and seven rows from `from` on. There are ten data rows, so `from` may be 3 at
    // most: sheet(0) shows rows 0 to 6 and sheet(3) rows 3 to 9, with four in common.
    const auto sheet = [&](std::size_t from) {
        Sheet s{{header}};
        for (std::size_t i = from; i < from + 7; ++i)
            s.rows.push_back(data[i]);
        return s;
    };
    const std::vector<std::string> memo = {
        "Memo: Q4 planning",
        "The Jeddah rollout starts on 15 October with two stores.",
        "Bader owns the supplier contract renewal.",
        "Dana will hire two engineers in Riyadh before December.",
        "The Dammam office lease is signed for three years.",
        "Marketing launch moves to 22 December.",
        "Security audit findings are due on 18 December.",
        "Cloud hosting moves to the Gulf region in January.",
        "The customer portal ships on 20 January.",
        "Training budget is approved at SAR 120,000.",
        "Next review is on 1 November.",
        "Questions go to Layla by Thursday."};
    // Line numbers count from 1 and both ends are included: (5, 10) takes the six lines at indexes
    // 4 to 9. Windows that follow each other share two lines, as a scrolled page does; the last,
    // (9, 12), has only four.
    const auto memoLines = [&](std::size_t first, std::size_t last) {
        return Document{std::vector<std::string>(memo.begin() + std::ptrdiff_t(first - 1),
                                                 memo.begin() + std::ptrdiff_t(last))};
    };
    // A copy of q3, so only the banner differs between the frames of its sequence.
    Slide banner = q3;
    banner.banner = "New message from Dana";
    std::vector<Frame> cursor;
    for (const Point at : {Point{300, 200}, Point{520, 260}, Point{760, 330}, Point{980, 410},
                           Point{640, 500}, Point{400, 560}}) {
        Slide s = q3;
        // The slide's text stays the same in all six frames; only the cursor moves. These points
        // are measured from the top left corner.
        s.cursor = at;
        cursor.push_back(s);
    }
    return {
        {"en-deck", {q3, q3, risks, risks, next, next}},
        {"ar-deck", {arQ3, arQ3, arRisks, arRisks, arNext, arNext}},
        {"bilingual-deck", {b1, b1, b1, b2, b2, b2}},
        {"spreadsheet", {sheet(0), sheet(0), sheet(3), sheet(3), sheet(3), sheet(3)}},
        {"diagram-few-words", {Diagram{}, Diagram{}, Diagram{}, Diagram{}, Diagram{}, Diagram{}}},
        {"notification-popup", {q3, q3, banner, banner, q3, q3}},
        {"cursor-only", cursor},
        {"scroll",
         {memoLines(1, 6), memoLines(1, 6), memoLines(5, 10), memoLines(5, 10), memoLines(9, 12),
          memoLines(9, 12)}},
    };
}

// Overwrites the frames it names and leaves other files in the folders alone. A failure stops it
// there, with the files written so far still on disk.
std::map<std::string, int> render(const std::filesystem::path& folder) {
    std::map<std::string, int> counts;
    for (const auto& [name, frames] : sequences()) {
        const std::filesystem::path sequence = folder / name;
        std::filesystem::create_directories(sequence);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const std::string png = draw(frames[i]);
            char file[32];
            // Numbered from 1 with two digits, frame-01.png to frame-06.png, so the names sort in
            // frame order.
            std::snprintf(file, sizeof file, "frame-%02d.png", int(i + 1));
            std::ofstream out(sequence / file, std::ios::binary | std::ios::trunc);
            out.write(png.data(), std::streamsize(png.size()));
            // Closed before the test, because buffered bytes may fail to reach the disk only at
            // this point.
            out.close();
            if (!out)
                throw Error(errorDomain, 3, "could not write " + (sequence / file).string());
        }
        counts[name] = int(frames.size());
    }
    return counts;
}

} // namespace korvu::ScreenFixtures
