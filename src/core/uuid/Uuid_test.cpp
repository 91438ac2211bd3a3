/*
 * Checks random generation, strict parsing and comparison by value. Random UUIDs go through both
 * text forms and back, so the formatter and the parser check each other. Fixed texts then cover
 * what a round trip cannot show, such as rejected shapes and the order of two values.
 */
#include "core/uuid/Uuid.h"

#include <gtest/gtest.h>
#include <set>

namespace korvu {
namespace {

TEST(Uuid, RandomUuidsAreVersionFourTextsInEitherCase) {
    std::set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        auto u = Uuid::random();
        // The version is the high half of byte 6. The variant is the top two bits of byte 8,
        // binary 10, which the mask 0xC0 leaves as 0x80.
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
        auto lower = u.lowercased();
        auto upper = u.uppercased();
        ASSERT_EQ(lower.size(), 36u);
        for (char c : lower)
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
        for (char c : upper)
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-');
        EXPECT_EQ(Uuid::parse(lower), u);
        EXPECT_EQ(Uuid::parse(upper), u);
        // The set drops equal values, so one repeat would leave fewer than 100.
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParserTakesExactlyEightFourFourFourTwelveHexDigits) {
    auto u = Uuid::parse("00112233-4455-6677-8899-AaBbCcDdEeFf");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->lowercased(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(u->uppercased(), "00112233-4455-6677-8899-AABBCCDDEEFF");

    // Many entries are exactly 36 bytes long, so they pass the length check and must fail on a
    // dash or a digit. The last one reaches 36 through a two-byte character.
    for (const char* bad : {
             "",
             "00112233-4455-6677-8899-aabbccddeef",    // short
             "00112233-4455-6677-8899-aabbccddeeff0",  // long
             "{00112233-4455-6677-8899-aabbccddeeff}", // braces
             "001122334455-6677-8899-aabbccddeeff-",   // dashes moved
             "00112233-4455-6677-8899_aabbccddeeff",   // not a dash
             "0011223344556677-8899aabbccddeeff----",
             "g0112233-4455-6677-8899-aabbccddeeff", // not hexadecimal
             " 0112233-4455-6677-8899-aabbccddeeff",
             "00112233-4455-6677-8899-aabbccddeef\n",
             "+0112233-4455-6677-8899-aabbccddeeff",
             "../../../../../../../../../etc/passwd",
             "00112233-4455-6677-8899-aabbccddee\xC3\xA9",
         }) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
        EXPECT_FALSE(Uuid::isValid(bad)) << bad;
    }
}

TEST(Uuid, CaseNeverDecidesIdentity) {
    EXPECT_TRUE(Uuid::sameValue("00112233-4455-6677-8899-aabbccddeeff",
                                "00112233-4455-6677-8899-AABBCCDDEEFF"));
    EXPECT_FALSE(Uuid::sameValue("00112233-4455-6677-8899-aabbccddeeff",
                                 "00112233-4455-6677-8899-aabbccddeefe"));
    // Identical texts are still not the same value when neither parses.
    EXPECT_FALSE(Uuid::sameValue("not a uuid", "not a uuid"));
    auto a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
    auto b = *Uuid::parse("00000000-0000-0000-0000-000000000002");
    // Fifteen equal bytes come first, so the last byte, 1 against 2, decides.
    EXPECT_LT(a, b);
    EXPECT_NE(std::hash<Uuid>{}(a), std::hash<Uuid>{}(b));
}

} // namespace
} // namespace korvu
