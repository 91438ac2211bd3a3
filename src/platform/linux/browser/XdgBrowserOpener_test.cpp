/*
 * Runs the opener against small shell scripts instead of a real desktop program. Each script
 * records the arguments it received in a file and exits with a chosen status, so a test can
 * compare both the reported result and what the program was given. An absent record shows that no
 * script ran. Completions arrive on a manual loop, which the tests run until a result is there.
 */
#include "core/async/ManualLoop.h"
#include "platform/linux/browser/XdgBrowserOpener.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>

namespace korvu::platform {
namespace {

class XdgBrowserOpenerTest : public ::testing::Test {
protected:
    ManualLoop loop;
    // The process id keeps test processes that run at the same time out of each other's folder.
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("korvu-opener-" + std::to_string(::getpid()));

    void SetUp() override { std::filesystem::create_directories(folder); }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // A stand-in opener that writes its argument count and arguments, then exits with `status`.
    std::string fakeOpener(int status) {
        const auto path = folder / ("opener-" + std::to_string(status));
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '"
                            << (folder / "args").string() << "'\nexit " << status << "\n";
        ::chmod(path.c_str(), 0700);
        return path.string();
    }

    std::optional<bool> open(const std::string& program, const std::string& url) {
        XdgBrowserOpener opener(program, &loop);
        std::optional<bool> result;
        opener.open(url, [&](bool opened) { result = opened; });
        // If no completion comes within ten seconds the result stays empty, which equals neither
        // true nor false, so the caller's check fails.
        loop.runUntil([&] { return result.has_value(); }, std::chrono::seconds(10));
        return result;
    }

    std::string arguments() {
        std::ifstream in(folder / "args");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(XdgBrowserOpenerTest, PassesTheAddressAsOneArgumentWithoutAShell) {
    // A shell reading this address would run the touch command and create the file "ran", and
    // would split the text at its spaces and semicolon.
    const std::string url = "https://app.korvu.test/a?b=1&c=$(touch " + (folder / "ran").string() +
                            ");d=`id` 'x' \"y\"";
    EXPECT_EQ(open(fakeOpener(0), url), true);
    EXPECT_EQ(arguments(), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "ran"));
}

TEST_F(XdgBrowserOpenerTest, OpensAPageFileByItsPathOnly) {
    std::ofstream(folder / "page.html") << "<p>page</p>";
    // The link leads to a valid page, so its refusal below can only come from its being a link.
    std::filesystem::create_symlink(folder / "page.html", folder / "link.html");
    const auto openPage = [&](const std::filesystem::path& page) {
        XdgBrowserOpener opener(fakeOpener(0), &loop);
        std::optional<bool> result;
        opener.openPage(page, [&](bool opened) { result = opened; });
        loop.runUntil([&] { return result.has_value(); }, std::chrono::seconds(10));
        return result;
    };
    EXPECT_EQ(openPage(folder / "page.html"), true);
    EXPECT_EQ(arguments(), "1\n" + (folder / "page.html").string() + "\n");
    for (const std::filesystem::path& page : {folder / "link.html", folder / "missing.html",
                                              std::filesystem::path("page.html"), folder}) {
        SCOPED_TRACE(page.string());
        // The successful run above left a record, which would make the absence check below fail.
        std::filesystem::remove(folder / "args");
        EXPECT_EQ(openPage(page), false);
        EXPECT_FALSE(std::filesystem::exists(folder / "args"));
    }
}

TEST_F(XdgBrowserOpenerTest, ReportsFailures) {
    EXPECT_EQ(open(fakeOpener(3), "https://app.korvu.test/"), false) << "the opener's own failure";
    // Here there is no program to start, whereas above it ran and exited with 3; the completion
    // gets false in both cases.
    EXPECT_EQ(open((folder / "missing").string(), "https://app.korvu.test/"), false);

    // Only web pages: nothing else is handed to the opener.
    for (const char* url : {"file:///etc/passwd", "--help", "korvu://auth?token=x", "https://"}) {
        SCOPED_TRACE(url);
        std::filesystem::remove(folder / "args");
        EXPECT_EQ(open(fakeOpener(0), url), false);
        EXPECT_FALSE(std::filesystem::exists(folder / "args"));
    }
}

} // namespace
} // namespace korvu::platform
