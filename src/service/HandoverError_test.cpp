/*
 * Feeds HandoverError::parse a table of status and body pairs and compares the result with the
 * expected kind, then checks the waiting times. Next to the accepted replies the table holds near
 * misses: a code under the wrong status, an unknown or non-string code, bodies that are not JSON
 * objects and numbers that are no usable integers.
 */
#include "service/HandoverError.h"

#include <gtest/gtest.h>

namespace korvu::service {
namespace {

http::Bytes bytes(const std::string& text) {
    return http::Bytes(text.begin(), text.end());
}

struct ParseCase {
    int status;
    const char* body;
    // Empty when the reply must not be read as a hand-over.
    std::optional<HandoverError::Kind> expected;
};

using Rotate = HandoverError::SessionRotate;
using Draining = HandoverError::InstanceDraining;

TEST(HandoverError, ParseReadsOnlyTheTwoHandOverReplies) {
    // An unreadable number does not spoil the reply: the text "250", the fraction 2.5 and
    // 18446744073709551615, which exceeds an int64, all lead to the default of 500. A readable
    // negative wait is raised to 0 instead.
    const std::vector<ParseCase> cases = {
        {409, R"({"code":"session_rotate"})", Rotate{std::nullopt, 500}},
        {409, R"({"code":"session_rotate","retryAfterMs":250,"nextSequence":12})", Rotate{12, 250}},
        {409, R"({"code":"session_rotate","retryAfterMs":-20})", Rotate{std::nullopt, 0}},
        {409, R"({"code":"session_rotate","retryAfterMs":0})", Rotate{std::nullopt, 0}},
        {409, R"({"code":"session_rotate","retryAfterMs":"250"})", Rotate{std::nullopt, 500}},
        {409, R"({"code":"session_rotate","retryAfterMs":2.5})", Rotate{std::nullopt, 500}},
        // Integral values written as fractions or with an exponent are integers.
        {409, R"({"code":"session_rotate","retryAfterMs":2000.0,"nextSequence":7.0})",
         Rotate{7, 2000}},
        {409, R"({"code":"session_rotate","retryAfterMs":1e3})", Rotate{std::nullopt, 1000}},
        {409, R"({"code":"session_rotate","retryAfterMs":null,"nextSequence":"3"})",
         Rotate{std::nullopt, 500}},
        {409, R"({"code":"session_rotate","retryAfterMs":18446744073709551615})",
         Rotate{std::nullopt, 500}},
        {503, R"({"code":"instance_draining"})", Draining{}},
        {503, R"({"code":"instance_draining","retryAfterMs":9})", Draining{}},
        {503, R"({"code":"session_rotate"})", std::nullopt},
        {409, R"({"code":"instance_draining"})", std::nullopt},
        {409, R"({"code":"conflict"})", std::nullopt},
        {409, "not json", std::nullopt},
        {409, "", std::nullopt},
        {409, R"(["session_rotate"])", std::nullopt},
        {409, R"({"code":7})", std::nullopt},
        {500, R"({"code":"session_rotate"})", std::nullopt},
        {200, R"({"code":"instance_draining"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = HandoverError::parse(c.status, bytes(c.body));
        // Must be an ASSERT: it stops the test before *c.expected is read from an empty optional.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.status << " " << c.body;
        if (parsed) {
            EXPECT_TRUE(parsed->kind() == *c.expected) << c.status << " " << c.body;
        }
    }
}

TEST(HandoverError, RetryAfterIsOneSecondWhenDrainingElseTheNamedWait) {
    EXPECT_DOUBLE_EQ(HandoverError::instanceDraining().retryAfter().count(), 1.0);
    EXPECT_DOUBLE_EQ(HandoverError::sessionRotate(std::nullopt, 250).retryAfter().count(), 0.25);
    // sessionRotate() itself raises -5 to 0, so a directly built error keeps the same rule as a
    // parsed one.
    EXPECT_DOUBLE_EQ(HandoverError::sessionRotate(4, -5).retryAfter().count(), 0.0);
    EXPECT_EQ(HandoverError::defaultRetryAfterMs, 500);
    EXPECT_EQ(HandoverError::patience, std::chrono::seconds(45));
}

} // namespace
} // namespace korvu::service
