/*
 * Checks which ids are accepted and that script follows the same rule, then compares the finished
 * scripts in full.
 */
#include "meetings/WorkspacePage.h"

#include <gtest/gtest.h>

namespace korvu::meetings {
namespace {

TEST(WorkspacePage, IdsAndScripts) {
    struct Case {
        std::string id;
        bool accepted;
    };
    // 160 characters pass and 161 do not. The last row gives its length, because the string would
    // otherwise end at the zero byte and be accepted as "a".
    const std::vector<Case> cases{
        {"evt_42:abc-DEF", true},
        {std::string(160, 'a'), true},
        {std::string(161, 'a'), false},
        {"", false},
        {"a b", false},
        {"a'b", false},
        {"a\"b", false},
        {"a.b", false},
        {"a/b", false},
        {"a\\b", false},
        {"é", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WorkspacePage::isId(c.id), c.accepted) << c.id;
        EXPECT_EQ(WorkspacePage::meeting(c.id).script().has_value(), c.accepted) << c.id;
    }
    EXPECT_EQ(WorkspacePage::idCharacters.size(), 65u);
    // The loop above builds only meetings, so this covers the event branch.
    EXPECT_EQ(WorkspacePage::event("e-1").script(),
              "window.dispatchEvent(new CustomEvent('korvu:select-event', {detail: 'e-1'}))");
    EXPECT_EQ(WorkspacePage::meeting("m_2").script(),
              "window.dispatchEvent(new CustomEvent('korvu:select-meeting', {detail: 'm_2'}))");
}

} // namespace
} // namespace korvu::meetings
