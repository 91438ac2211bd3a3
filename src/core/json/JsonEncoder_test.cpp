/*
 * Compares encoded text and repaired UTF-8 with exact expected bytes. The last test follows one
 * damaged title along both routes: encoded as it is, and cleaned first, then encoded and parsed
 * back.
 */
#include "core/json/JsonEncoder.h"
#include "core/json/JsonReader.h"

#include <gtest/gtest.h>

namespace korvu::json {
namespace {

TEST(JsonEncoder, CompactSortedKeysUnescapedSlashesAndUtf8AsIs) {
    // "Z" sorts before "a" and "é" last, because keys compare by byte. The null stays: only
    // `setIfPresent` leaves members out.
    nlohmann::json v = {{"b", 1}, {"a", "x/y"}, {"é", "ü"}, {"Z", nullptr}, {"list", {1, 2}}};
    EXPECT_EQ(JsonEncoder::encode(v), R"({"Z":null,"a":"x/y","b":1,"list":[1,2],"é":"ü"})");
}

TEST(JsonEncoder, OptionalMembersWithoutValueAreLeftOut) {
    nlohmann::json v = nlohmann::json::object();
    JsonEncoder::setIfPresent(v, "present", std::optional<int>(3));
    JsonEncoder::setIfPresent(v, "absent", std::optional<std::string>());
    EXPECT_EQ(JsonEncoder::encode(v), R"({"present":3})");
}

TEST(JsonEncoder, SanitiserReplacesEachIllFormedSubpart) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Each expected count shows where a bad sequence ends: ED rejects A0 as its second byte, so a
    // surrogate yields three replacements, not one. The NUL case passes a length because a plain
    // literal would stop at the zero byte.
    const std::vector<Case> cases = {
        {"plain ascii", "plain ascii"},
        {"اجتماع 👍🏽 é", "اجتماع 👍🏽 é"},
        {"\xFF", r},
        {"a\xC3", "a" + r},                  // cut at the end
        {"\xE2\x82x", r + "x"},              // cut in the middle: one replacement
        {"\xC0\xAF", r + r},                 // overlong slash
        {"\xED\xA0\x80", r + r + r},         // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\x80\x80", r + r},                 // stray continuation bytes
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonEncoder::sanitizeUtf8(c.in), c.out) << c.in;
        EXPECT_TRUE(JsonEncoder::isValidUtf8(JsonEncoder::sanitizeUtf8(c.in)));
    }
    EXPECT_FALSE(JsonEncoder::isValidUtf8("\xC3"));
}

TEST(JsonEncoder, InvalidUtf8NeverMakesEncodingThrow) {
    // Two separate faults, a byte that cannot occur in UTF-8 and a three-byte sequence cut at the
    // end, so two replacements are expected.
    const std::string title = "Weekly \xFF planning \xE2\x82";
    nlohmann::json raw = {{"title", title}};
    EXPECT_THROW(raw.dump(), nlohmann::json::exception); // what the sanitiser guards against

    std::string encoded;
    ASSERT_NO_THROW(encoded = JsonEncoder::encode(raw));
    EXPECT_TRUE(JsonEncoder::isValidUtf8(encoded));

    nlohmann::json clean = {{"title", JsonEncoder::outsideText(title)}};
    auto back = JsonReader::parse(JsonEncoder::encode(clean));
    EXPECT_EQ(back["title"], "Weekly \xEF\xBF\xBD planning \xEF\xBF\xBD");
}

} // namespace
} // namespace korvu::json
