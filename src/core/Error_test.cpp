#include "core/Error.h"

#include <gtest/gtest.h>

namespace korvu {
namespace {

TEST(Error, CarriesDomainCodeAndTypedUserInfo) {
    Error e("Korvu", 409, "refused", {{"KorvuAPIStatus", std::int64_t{409}}, {"KorvuAPICode", std::string("session_rotate")}});
    EXPECT_EQ(e.domain(), "Korvu");
    EXPECT_EQ(e.code(), 409);
    EXPECT_STREQ(e.what(), "Korvu 409: refused");
    ASSERT_NE(e.intInfo("KorvuAPIStatus"), nullptr);
    EXPECT_EQ(*e.intInfo("KorvuAPIStatus"), 409);
    ASSERT_NE(e.stringInfo("KorvuAPICode"), nullptr);
    EXPECT_EQ(*e.stringInfo("KorvuAPICode"), "session_rotate");
    // A key of the other type is not reported as present.
    EXPECT_EQ(e.stringInfo("KorvuAPIStatus"), nullptr);
    EXPECT_EQ(e.intInfo("missing"), nullptr);
}

TEST(Error, PosixKeepsErrnoAsCode) {
    Error e = Error::posix(ENOENT, "open recovery.json");
    EXPECT_EQ(e.domain(), "POSIX");
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(e.message().find("open recovery.json"), std::string::npos);
}

} // namespace
} // namespace korvu
