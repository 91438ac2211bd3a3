/*
 * Holds the default tables of the screen configuration and builds its summary. The stoplist and
 * the masks are copied into each new ScreenConfig as the starting value of its fields, where a
 * holder can change them. The patterns are not a field, so they are the same for every
 * configuration.
 */
#include "screen/ScreenConfig.h"

#include "core/text/Text.h"

namespace korvu::screen {

const std::set<std::string>& ScreenConfig::defaultStoplist() {
    static const std::set<std::string> stoplist = [] {
        static const char* const texts[] = {
            "You", "Present now", "Stop presenting", "Turn on captions", "Turn off captions",
            "Leave call", "Meeting details", "People", "Chat", "Activities", "Host controls",
            "More options", "Raise hand", "Send a reaction", "Mute", "Unmute", "Pin", "Unpin",
            "Share screen", "Stop sharing", "Stop Share", "Pause Share", "New Share", "Annotate",
            "Remote Control", "Zoom Meeting", "Security", "Record", "Reactions", "Apps",
            "Whiteboards", "View", "Show Captions", "Hide Captions", "You are screen sharing",
            "Stop Video", "Start Video",
            // Arabic
            "أنت", "تقديم الآن", "إيقاف التقديم", "تشغيل التسميات التوضيحية",
            "إيقاف التسميات التوضيحية", "مغادرة المكالمة", "تفاصيل الاجتماع", "الأشخاص", "الدردشة",
            "الأنشطة", "كتم", "إلغاء الكتم", "المشاركون", "مشاركة الشاشة", "إيقاف المشاركة",
            "أنت تقدم"};
        std::set<std::string> out;
        // Entries are stored in lower case, so a text must be lowercased in the same way before it
        // is looked up. Texts that differ only in case would become one entry.
        for (const char* t : texts)
            out.insert(Text::lowercased(t));
        return out;
    }();
    return stoplist;
}

const std::map<std::string, std::vector<ScreenConfig::StaticMask>>& ScreenConfig::defaultMasks() {
    // Fractions of the picture's height: at 720 pixels, 0.07 is about 50 pixels off the top and
    // 0.10 is 72 off the bottom.
    static const std::map<std::string, std::vector<StaticMask>> masks = {
        {"meet", {StaticMask::top(0.07), StaticMask::bottom(0.10)}},
        {"zoom", {StaticMask::top(0.06), StaticMask::bottom(0.09)}},
        {"teams", {StaticMask::top(0.09), StaticMask::bottom(0.10)}},
    };
    return masks;
}

const std::vector<std::string>& ScreenConfig::stoplistPatterns() {
    // The anchors matter. The first pattern takes a line that is nothing but a time, such as
    // "9:05" or "12:30 PM", while "Meeting ID" need only begin the line. The fourth wants one to
    // four words before the verb, as in "Anna is presenting".
    static const std::vector<std::string> patterns = {
        "^\\d{1,2}:\\d{2}(:\\d{2})?( ?(AM|PM|am|pm|ص|م))?$",
        "^Meeting ID",
        "^Participants( \\(\\d+\\))?$",
        "^(?:\\S+\\s+){1,4}is (?:presenting|sharing)\\b.*$",
        "^You(?:'re| are) presenting$",
    };
    return patterns;
}

std::map<std::string, std::any> ScreenConfig::summary() const {
    // Each value keeps the exact type of its field, and a reader must name that type in any_cast.
    // The entry count is cast so that it reads as std::int64_t like the other whole numbers.
    return {
        {"sampleInterval", sampleInterval},
        {"captureWidth", captureWidth},
        {"captureHeight", captureHeight},
        {"hammingSame", hammingSame},
        {"hammingPending", hammingPending},
        {"hammingVisual", hammingVisual},
        {"sameCellsMax", sameCellsMax},
        {"keyframeInterval", keyframeInterval},
        {"minVisualChange", minVisualChange},
        {"thumbnailCap", thumbnailCap},
        {"thumbnailWidth", thumbnailWidth},
        {"candidateCap", candidateCap},
        {"maxLinesPerEvent", maxLinesPerEvent},
        {"maxLineLength", maxLineLength},
        {"lowConfidence", lowConfidence},
        {"fewLines", fewLines},
        {"gridColumns", gridColumns},
        {"gridRows", gridRows},
        {"noisyCellDelta", noisyCellDelta},
        {"stoplistEntries", static_cast<std::int64_t>(stoplist.size())},
        {"describeDiagrams", describeDiagrams},
    };
}

} // namespace korvu::screen
