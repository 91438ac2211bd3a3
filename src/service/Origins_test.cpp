/*
 * Checks the origin rules through their overloads that take every input as an argument, so that
 * most tests depend neither on the process environment nor on a file beside the executable. Tables
 * of cases drive the checks of usable values, named problems, page matching and the sign-in
 * address. The file-based tests write a small document into a temporary folder and read it back
 * with a substitute for getenv. One test looks at the values resolved for the process itself, and
 * it skips itself when the environment sets either key.
 */
#include "service/Origins.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace korvu::service {
namespace {

using nlohmann::json;

// Throws on text that does not parse, so that a mistyped address in a table stops the test with
// its text instead of reading an empty optional.
OriginURL url(const std::string& text) {
    auto parsed = OriginURL::parse(text);
    if (!parsed)
        throw std::invalid_argument("not a URL in the test: " + text);
    return *parsed;
}

// One value for the key and the URL text it must yield. An expected value of none means that the
// value must be refused.
struct ConfiguredCase {
    const char* name;
    json value; // null: the key is absent
    std::optional<std::string> expected;
};

TEST(Origins, ConfiguredValuesAreUsableOnlyWhenTheyAreHttpUrlsWithAHost) {
    const std::vector<ConfiguredCase> cases = {
        {"plain", "https://korvu.example", "https://korvu.example"},
        {"blanks and one trailing slash", "  https://korvu.example/ \n", "https://korvu.example"},
        {"two trailing slashes keep one", "https://korvu.example//", "https://korvu.example/"},
        {"own path kept", "https://korvu.example/base/", "https://korvu.example/base"},
        {"case kept as written", "HTTPS://Korvu.Example:8443", "HTTPS://Korvu.Example:8443"},
        {"port and IPv6", "http://[::1]:4318", "http://[::1]:4318"},
        {"another scheme", "ftp://korvu.example", std::nullopt},
        {"scheme but no host", "http:", std::nullopt},
        {"scheme and empty authority", "http:///path", std::nullopt},
        {"no scheme", "korvu.example", std::nullopt},
        {"empty", "", std::nullopt},
        {"blank", " \t\n ", std::nullopt},
        {"a number", 4318, std::nullopt},
        {"a Boolean", true, std::nullopt},
        {"absent", nullptr, std::nullopt},
        {"not a URL: space inside", "http://korvu example", std::nullopt},
        {"not a URL: bad port", "http://korvu.example:99999", std::nullopt},
        {"not a URL: port letters", "http://korvu.example:80a", std::nullopt},
        {"not a URL: bad escape", "http://korvu.example/%zz", std::nullopt},
        {"not a URL: line break inside", "http://korvu\n.example", std::nullopt},
        {"plain http off this computer", "http://korvu.example", std::nullopt},
        {"plain http to a look-alike", "http://127.0.0.1.example", std::nullopt},
        {"plain http to a name under localhost", "http://a.localhost", std::nullopt},
        {"plain http to localhost", "HTTP://LocalHost:3000", "HTTP://LocalHost:3000"},
        {"plain http to 127/8", "http://127.1.2.3:4318", "http://127.1.2.3:4318"},
    };
    for (const auto& c : cases) {
        json info = json::object();
        // A JSON null in the table is left out of the object altogether, which tests a missing key
        // rather than a key holding null.
        if (!c.value.is_null())
            info["KorvuAPIURL"] = c.value;
        auto result = Origins::configured(info, Origins::apiKey);
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(result->text, *c.expected) << c.name;
        } else {
            EXPECT_FALSE(result.has_value()) << c.name << ": " << (result ? result->text : "");
        }
    }
}

// A value that is present but unusable is named, so that the start can refuse it; an absent one
// is no problem (the loopback default serves).
TEST(Origins, UnusableValuesAreProblemsAndAbsentOnesAreNot) {
    const struct {
        const char* name;
        json value;          // null: absent
        const char* problem; // nullptr: none
    } cases[] = {
        {"absent", nullptr, nullptr},
        {"usable", "https://korvu.example", nullptr},
        {"loopback http", "http://127.0.0.1:4318", nullptr},
        {"a number", 4318, "KorvuWebURL is not a text"},
        {"an array", json::array(), "KorvuWebURL is not a text"},
        {"blank", "  ", "KorvuWebURL is empty"},
        {"no host", "https:///x", "KorvuWebURL is not a URL with a host"},
        {"another scheme", "ftp://korvu.example", "KorvuWebURL is not an http or https URL"},
        {"plain http elsewhere", "http://korvu.example",
         "KorvuWebURL uses plain http for a host other than this computer"},
    };
    // Each case goes through both functions, because they must agree: a value that yields no
    // problem text but also no URL would let the default step in for it silently.
    for (const auto& c : cases) {
        json info = json::object();
        if (!c.value.is_null())
            info["KorvuWebURL"] = c.value;
        const std::optional<std::string> problem = Origins::problem(info, Origins::webKey);
        if (c.problem)
            EXPECT_EQ(problem, std::optional<std::string>(c.problem)) << c.name;
        else
            EXPECT_EQ(problem, std::nullopt) << c.name;
        // There are three states and a URL belongs to just one of them. An absent key gives
        // neither problem nor URL, an unusable value gives a problem only, and a usable one gives
        // a URL only.
        EXPECT_EQ(Origins::configured(info, Origins::webKey).has_value(),
                  c.problem == nullptr && !c.value.is_null())
            << c.name;
    }
}

// The user part "user@" must not end up in the host, upper case must survive, and a colon with no
// digits after it counts as no port rather than as an error. Comparison without case is left to
// the origin rules.
TEST(Origins, ParsedPartsAreKeptAsWritten) {
    const OriginURL u = url("HTTPS://user@Korvu.Example:8443/a/b?q#f");
    EXPECT_EQ(u.scheme, "HTTPS");
    EXPECT_EQ(u.host, "Korvu.Example");
    EXPECT_EQ(u.port, 8443);
    const OriginURL noPort = url("http://korvu.example:/x");
    EXPECT_EQ(noPort.port, std::nullopt);
    const OriginURL v6 = url("http://[::1]:3000");
    EXPECT_EQ(v6.host, "[::1]");
    EXPECT_EQ(v6.port, 3000);
}

// Gives each test a folder of its own, so that files left by one test cannot change the outcome of
// another.
class OriginsInfo : public ::testing::Test {
protected:
    std::filesystem::path dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/korvu-origins-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Replaces whatever an earlier call in the same test wrote, since the file name is fixed. The
    // temporary stream closes at the end of its statement, so the text is complete before the path
    // is returned.
    std::filesystem::path write(const std::string& text) {
        const auto file = dir / "korvu-info.json";
        std::ofstream(file) << text;
        return file;
    }
};

TEST_F(OriginsInfo, FileValuesAreReadAndTheEnvironmentReplacesThem) {
    const auto file =
        write(R"({"KorvuWebURL":"https://web.example","KorvuAPIURL":"https://api.example"})");
    std::map<std::string, std::string> env = {{"KorvuAPIURL", "https://override.example"}};
    // Captures the map by reference, so a value added later in the test is seen by the next
    // applicationInfo call. A returned pointer stays good only while its map entry is unchanged.
    const auto getenv = [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    const json info = Origins::applicationInfo(file, getenv);
    EXPECT_EQ(Origins::configured(info, Origins::webKey)->text, "https://web.example");
    EXPECT_EQ(Origins::configured(info, Origins::apiKey)->text, "https://override.example");

    // Set but unusable in the environment: the value it names is unusable, so the default.
    env["KorvuWebURL"] = "not a url";
    // The application information is built anew here, because the earlier object was made before
    // the variable was added. The file still holds a good web URL, so this shows that a bad
    // environment value is not passed over in favour of the file.
    EXPECT_FALSE(Origins::configured(Origins::applicationInfo(file, getenv), Origins::webKey));
}

TEST_F(OriginsInfo, MissingOrBrokenFilesGiveNoValues) {
    const auto noEnv = [](const char*) -> const char* { return nullptr; };
    // The last two texts are valid JSON but not objects. They must end as an empty object as well,
    // so that looking up a key stays possible.
    for (const std::string text : {"", "not json", "[1,2]", R"("https://api.example")"}) {
        const json info = Origins::applicationInfo(write(text), noEnv);
        EXPECT_TRUE(info.is_object()) << text;
        EXPECT_FALSE(Origins::configured(info, Origins::apiKey)) << text;
    }
    EXPECT_TRUE(Origins::applicationInfo(dir / "absent.json", noEnv).empty());
}

// A file that is there but cannot serve is a configuration problem, named; an absent one is not.
TEST_F(OriginsInfo, AnInformationFileThatIsThereMustBeUsable) {
    struct Case {
        const char* text;
        const char* problem; // nullptr: none
    };
    const Case cases[] = {
        {R"({"KorvuWebURL":"https://web.example"})", nullptr},
        {"{}", nullptr},
        {R"({"KorvuWebURL":"https://web.exa)", "is not valid JSON"}, // truncated
        {"", "is not valid JSON"},
        {"[1,2]", "is not a JSON object"},
    };
    // The message is matched by two fragments, the file's name and the reason, which leaves the
    // rest of its wording free to change.
    for (const Case& c : cases) {
        const auto problem = Origins::infoFileProblem(write(c.text));
        if (!c.problem) {
            EXPECT_EQ(problem, std::nullopt) << c.text;
            continue;
        }
        ASSERT_TRUE(problem) << c.text;
        EXPECT_NE(problem->find("korvu-info.json"), std::string::npos) << *problem;
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
    EXPECT_EQ(Origins::infoFileProblem(dir / "absent.json"), std::nullopt);
    // The loop left a regular file under this name, and a folder cannot be created until it is
    // gone.
    std::filesystem::remove(dir / "korvu-info.json");
    std::filesystem::create_directory(dir / "korvu-info.json");
    // Having no problem becomes an empty text, in which the fragment is not found, so a missing
    // message fails the check instead of throwing.
    EXPECT_NE(Origins::infoFileProblem(dir / "korvu-info.json").value_or("").find("not a regular"),
              std::string::npos);
    std::filesystem::remove(dir / "korvu-info.json");
    // 300 << 10 is 307200 spaces, or 300 KiB, followed by an empty object. The text would be valid
    // JSON, so its size is the one reason left to refuse it.
    write(std::string(300 << 10, ' ') + "{}");
    EXPECT_NE(Origins::infoFileProblem(dir / "korvu-info.json").value_or("").find("KiB"),
              std::string::npos);
    if (::geteuid() != 0) { // root reads whatever the mode says
        ::chmod((dir / "korvu-info.json").c_str(), 0);
        // The file is still the oversized one, so this also fixes which message wins: a file that
        // cannot be opened for reading is reported as such and not by its size. The folder's own
        // mode is untouched, so the clean-up can still delete the file.
        EXPECT_NE(
            Origins::infoFileProblem(dir / "korvu-info.json").value_or("").find("cannot be read"),
            std::string::npos);
    }
}

TEST(Origins, ResolvedOriginsAreTheLoopbackDefaultsWithoutValues) {
    // The test programs carry no information file; the environment of ctest sets neither key.
    if (std::getenv("KorvuWebURL") || std::getenv("KorvuAPIURL"))
        GTEST_SKIP();
    EXPECT_EQ(Origins::web().text, "http://127.0.0.1:3000");
    EXPECT_EQ(Origins::api().text, "http://127.0.0.1:4318");
    // Compares addresses, not texts: both calls must return the same object.
    EXPECT_EQ(&Origins::web(), &Origins::web()); // resolved once
    EXPECT_EQ(Origins::signInStart().text, "http://127.0.0.1:4318/desktop/sign-in/google");
    EXPECT_TRUE(Origins::isWeb(std::string("http"), std::string("127.0.0.1"), 3000));
    EXPECT_FALSE(Origins::isWeb(std::optional<OriginURL>()));
    EXPECT_TRUE(Origins::isWeb(url("http://127.0.0.1:3000/local")));
}

// A page's scheme, host and port as a browser engine may report them, set against a web origin.
// Each part may be missing.
struct IsWebCase {
    const char* web;
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    bool expected;
};

TEST(Origins, IsWebComparesSchemeAndHostWithoutCaseAndDefaultsPorts) {
    const std::vector<IsWebCase> cases = {
        {"https://korvu.example", "HTTPS", "Korvu.EXAMPLE", 0, true},
        {"https://korvu.example", "https", "korvu.example", 443, true},
        {"https://korvu.example", "https", "korvu.example", std::nullopt, true},
        {"https://korvu.example", "https", "korvu.example", 8443, false},
        {"https://korvu.example", "https", std::nullopt, 443, false},
        {"https://korvu.example", std::nullopt, "korvu.example", 443, false},
        {"https://korvu.example", "http", "korvu.example", 443, false},
        {"https://korvu.example", "https", "other.example", 443, false},
        {"https://korvu.example:443", "https", "korvu.example", std::nullopt, true},
        {"http://127.0.0.1:3000", "http", "127.0.0.1", std::nullopt, false},
        {"http://127.0.0.1:3000", "http", "127.0.0.1", 3000, true},
        {"http://korvu.example", "http", "korvu.example", 80, true},
        {"http://korvu.example", "http", "korvu.example", 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Origins::isWeb(url(c.web), c.scheme, c.host, c.port), c.expected)
            << c.web << " vs " << c.scheme.value_or("-") << "://" << c.host.value_or("-") << ":"
            << (c.port ? std::to_string(*c.port) : "-");
    }
    // A web origin without a scheme or a host matches nothing.
    EXPECT_FALSE(Origins::isWeb(url("//korvu.example"), "https", "korvu.example", 443));
    // "https:/path" has a single slash, so it has a scheme and a path but no host.
    EXPECT_FALSE(Origins::isWeb(url("https:/path"), "https", "korvu.example", 443));
}

struct SignInCase {
    const char* web;
    const char* api;
    const char* expected;
};

TEST(Origins, SignInStartsAtTheApiOriginOnlyWhenTheHostsAgree) {
    // When the hosts are equal without regard to case, the path goes onto the API origin;
    // otherwise it goes onto the web origin under "api". Two missing hosts count as equal, so
    // "https:/web" with "https:/api" gives the API address. The added path goes before a query, as
    // the "?x=1" case shows.
    const std::vector<SignInCase> cases = {
        {"http://127.0.0.1:3000", "http://127.0.0.1:4318",
         "http://127.0.0.1:4318/desktop/sign-in/google"},
        {"https://Korvu.example", "https://korvu.EXAMPLE/v1",
         "https://korvu.EXAMPLE/v1/desktop/sign-in/google"},
        {"https://app.korvu.example", "https://api.korvu.example",
         "https://app.korvu.example/api/desktop/sign-in/google"},
        {"https://app.korvu.example/", "https:/nohost",
         "https://app.korvu.example/api/desktop/sign-in/google"},
        {"https:/nohost", "https://api.korvu.example", "https:/nohost/api/desktop/sign-in/google"},
        {"https:/web", "https:/api", "https:/api/desktop/sign-in/google"},
        {"https://app.korvu.example?x=1", "https://api.korvu.example",
         "https://app.korvu.example/api/desktop/sign-in/google?x=1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Origins::signInStart(url(c.web), url(c.api)).text, c.expected)
            << c.web << " / " << c.api;
}

} // namespace
} // namespace korvu::service
