#include "core/async/ManualLoop.h"
#include "platform/linux/browser/XdgBrowserOpener.h"

#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace korvu::platform {
namespace {

// The desktop's choice of browser: an application for https addresses only, in folders of the
// test's own (GLib reads them once, at its first look, so before any other case looks).
class XdgBrowserOpenerTest : public ::testing::Test {
protected:
    ManualLoop loop;
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("korvu-opener-" + std::to_string(::getpid()));

    void SetUp() override {
        std::filesystem::create_directories(folder / "data/applications");
        std::filesystem::create_directories(folder / "config");
        const auto handler = folder / "browser";
        std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '"
                               << (folder / "handled").string() << ".part' && mv '"
                               << (folder / "handled").string() << ".part' '"
                               << (folder / "handled").string() << "'\n";
        ::chmod(handler.c_str(), 0700);
        std::ofstream(folder / "data/applications/test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << handler.string()
            << " %u\nMimeType=x-scheme-handler/https;\n";
        std::ofstream(folder / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n";
        for (const auto& [name, value] : {std::pair{"XDG_DATA_HOME", folder / "data"},
                                          {"XDG_DATA_DIRS", folder / "none"},
                                          {"XDG_CONFIG_HOME", folder / "config"},
                                          {"XDG_CONFIG_DIRS", folder / "none"}})
            ::setenv(name, value.c_str(), 1);
        if (g_get_user_config_dir() != (folder / "config").string())
            GTEST_SKIP() << "GLib read the desktop's folders before this case (run it alone, as "
                            "ctest does)";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Runs the loop and GLib's default context (where GIO answers) until `done`.
    bool pump(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            loop.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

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
        pump([&] { return result.has_value(); });
        return result;
    }

    std::string arguments(const char* file = "args") {
        std::ifstream in(folder / file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(XdgBrowserOpenerTest, PassesTheAddressAsOneArgumentWithoutAShell) {
    // No default application for http: the opener program.
    const std::string url =
        "http://app.korvu.test/a?b=1&c=$(touch " + (folder / "ran").string() + ");d=`id` 'x' \"y\"";
    EXPECT_EQ(open(fakeOpener(0), url), true);
    EXPECT_EQ(arguments(), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "ran"));
}

TEST_F(XdgBrowserOpenerTest, OpensWithTheDesktopsDefaultApplicationBeforeTheOpenerProgram) {
    const std::string url = "https://app.korvu.test/sign-in?state=a%20b&c=$(id)";
    // The opener program would fail: only the default application may have opened it.
    EXPECT_EQ(open(fakeOpener(3), url), true);
    ASSERT_TRUE(pump([&] { return std::filesystem::exists(folder / "handled"); }));
    EXPECT_EQ(arguments("handled"), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "args"));
}

TEST_F(XdgBrowserOpenerTest, OpensAPageFileByItsPathOnly) {
    std::ofstream(folder / "page.html") << "<p>page</p>";
    std::filesystem::create_symlink(folder / "page.html", folder / "link.html");
    const auto openPage = [&](const std::filesystem::path& page) {
        XdgBrowserOpener opener(fakeOpener(0), &loop);
        std::optional<bool> result;
        opener.openPage(page, [&](bool opened) { result = opened; });
        pump([&] { return result.has_value(); });
        return result;
    };
    EXPECT_EQ(openPage(folder / "page.html"), true);
    EXPECT_EQ(arguments(), "1\n" + (folder / "page.html").string() + "\n");
    for (const std::filesystem::path& page : {folder / "link.html", folder / "missing.html",
                                              std::filesystem::path("page.html"), folder}) {
        SCOPED_TRACE(page.string());
        std::filesystem::remove(folder / "args");
        EXPECT_EQ(openPage(page), false);
        EXPECT_FALSE(std::filesystem::exists(folder / "args"));
    }
}

TEST_F(XdgBrowserOpenerTest, ReportsFailures) {
    EXPECT_EQ(open(fakeOpener(3), "http://app.korvu.test/"), false) << "the opener's own failure";
    EXPECT_EQ(open((folder / "missing").string(), "http://app.korvu.test/"), false);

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
