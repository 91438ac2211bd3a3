/*
 * Compares whole scripts character by character: one without detail, one with a JSON detail in the
 * default tight spacing, and one with a quoted detail in the spaced form, so a change in spacing
 * alone fails.
 */
#include "core/PageEvent.h"

#include <gtest/gtest.h>

namespace korvu {
namespace {

TEST(PageEvent, ScriptsDispatchTheNamedEventWithItsDetail) {
    EXPECT_EQ(PageEvent::script("settings-changed"),
              "window.dispatchEvent(new CustomEvent('korvu:settings-changed'))");
    EXPECT_EQ(PageEvent::script("capture", "{\"state\":\"idle\"}"),
              "window.dispatchEvent(new CustomEvent('korvu:capture', {detail: "
              "{\"state\":\"idle\"}}))");
    EXPECT_EQ(PageEvent::script("shortcut-refused", PageEvent::quoted("record"),
                                PageEvent::Spacing::spaced),
              "window.dispatchEvent(new CustomEvent('korvu:shortcut-refused', { detail: "
              "'record' }))");
}

} // namespace
} // namespace korvu
