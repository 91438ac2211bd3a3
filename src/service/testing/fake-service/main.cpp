// The loopback service as a program of its own, for tests of the real application and for
// trying the application without an account:
//
//   korvu-fake-service [--port N] [--folder DIR] [--plain-page | --bridge-test-page]
//
// Listens on 127.0.0.1 (a port the system chooses unless given), prints "listening on
// http://127.0.0.1:PORT" and "keeping what it receives in DIR" (a new folder under TMPDIR unless
// given), then one line per request ("request METHOD PATH cookie=…") and per page report
// ("report TEXT"), and serves until SIGTERM or SIGINT. It answers every route the application
// calls (LoopbackService) and "/health" (no sign-in required), and serves a workspace page at
// "/local" whose buttons send the page's bridge messages and which shows what the application
// tells it. --plain-page only reports the page's load and the capture and refused-key events it
// gets; --bridge-test-page runs a script that exercises the bridge's checks and reports back
// through "/report".
#include "service/testing/LoopbackService.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

using korvu::service::FakeService;

std::mutex printing;

void print(const std::string& line) {
    std::lock_guard lock(printing);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Page reports are text; one line each on the output.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text.substr(0, 2000);
}

// The workspace page: posts "system-status" and waits for the answer, lets a cross-origin
// (sandboxed) iframe post the same, tries to leave for another origin, hands its session cookie
// over ("session-changed"), and ends on a page of an opaque origin that posts once more.
constexpr const char* workspacePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Test workspace</title>
<style>
body { margin: 0; padding: 48px; background: #0b3b2e; color: #e8f5ef; font: 20px sans-serif; }
h1 { font-size: 40px; } iframe { border: 1px solid #4a7; width: 320px; height: 80px; }
</style></head>
<body><h1>Test workspace</h1><p id="status">loading</p>
<script>
'use strict';
const report = (text) => fetch('/report', {method: 'POST', body: text,
                                          headers: {'Content-Type': 'text/plain'}});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const show = (text) => { document.getElementById('status').textContent = text; };
let systemEvents = 0;
window.addEventListener('korvu:system', (event) => {
  systemEvents += 1;
  const keys = event.detail && typeof event.detail === 'object' ? Object.keys(event.detail) : [];
  report('system-event ' + systemEvents + ' keys=' + keys.sort().join(','));
});
window.addEventListener('korvu:capture', (event) => {
  const detail = event.detail && typeof event.detail === 'object' ? event.detail : {};
  report('capture state=' + detail.state + ' kind=' + detail.kind);
});
window.addEventListener('korvu:shortcut-refused', (event) =>
  report('shortcut-refused ' + JSON.stringify(event.detail)));
const post = (text) => window.webkit.messageHandlers.korvuCapture.postMessage(text);
async function run() {
  if (!BRIDGE_SEQUENCE) { await report('loaded'); return; }
  await report('loaded cookie-readable=' + document.cookie.includes('session_token'));
  post('system-status');
  for (let i = 0; i < 100 && systemEvents < 1; i++) await sleep(50);
  show('system status received: ' + systemEvents);
  await report('after-own-post events=' + systemEvents);

  const framePosted = new Promise((resolve) => window.addEventListener('message', (event) => {
    if (event.data === 'frame-posted') resolve();
  }));
  const frame = document.createElement('iframe');
  frame.src = '/frame';
  document.body.appendChild(frame);
  await Promise.race([framePosted, sleep(5000)]);
  await sleep(1000);
  await report('after-frame-post events=' + systemEvents);

  location.href = 'http://localhost:' + location.port + '/elsewhere';
  await sleep(1000);
  await report('after-navigation-attempt at=' + location.href);

  post('session-changed');
  await sleep(1000);
  await report('session-posted');
  if (!sessionStorage.getItem('left')) {
    sessionStorage.setItem('left', '1');
    location.href = '/opaque';
  }
}
run();
</script></body></html>
)HTML";

// What a person meets: the page's main actions as buttons, what the application answers below.
constexpr const char* tryPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Korvu test workspace</title>
<style>
body { margin: 0; padding: 32px 48px; background: #10241d; color: #e8f5ef; font: 16px sans-serif; }
h1 { font-size: 28px; margin: 0 0 8px; } p { color: #9bc; margin: 0 0 20px; }
button { font: 15px sans-serif; margin: 0 8px 8px 0; padding: 8px 14px; border-radius: 6px;
         border: 1px solid #4a7; background: #1c3b30; color: #e8f5ef; cursor: pointer; }
button:hover { background: #28543f; }
pre { background: #0a1813; padding: 12px; border-radius: 6px; white-space: pre-wrap;
      max-height: 50vh; overflow: auto; font: 13px monospace; }
</style></head>
<body><h1>Korvu test workspace</h1>
<p>A loopback test service: no account, nothing leaves this computer.</p>
<div>
<button data-post="record">Record</button>
<button data-post="stop">Stop</button>
<button data-post="screen-follow">Follow screen</button>
<button data-post="screen-stop">Stop following</button>
<button id="dictate">Dictate</button>
<button data-post="system-status">System status</button>
<button data-post="saved-dictations">Saved dictations</button>
<button data-post="sign-in">Sign in</button>
</div>
<pre id="log"></pre>
<script>
'use strict';
const post = (text) => window.webkit.messageHandlers.korvuCapture.postMessage(text);
const report = (text) => fetch('/report', {method: 'POST', body: text,
                                          headers: {'Content-Type': 'text/plain'}});
const log = (line) => {
  const box = document.getElementById('log');
  box.textContent = new Date().toLocaleTimeString() + '  ' + line + '\n' + box.textContent;
};
let dictating = false;
document.querySelectorAll('button[data-post]').forEach((button) =>
  button.addEventListener('click', () => post(button.dataset.post)));
document.getElementById('dictate').addEventListener('click', () =>
  post(dictating ? 'dictate-stop' : 'dictate-start'));
for (const name of ['capture', 'system', 'screen', 'dictation-phase', 'saved-dictations',
                    'session-changed', 'sign-in-failed', 'settings-changed', 'shortcut-refused',
                    'open-dictation']) {
  window.addEventListener('korvu:' + name, (event) => {
    const detail = event.detail === undefined ? '' : JSON.stringify(event.detail);
    log(name + ' ' + detail);
    if (name === 'dictation-phase' && event.detail) dictating = event.detail.phase !== 'idle';
    if (name === 'capture' && event.detail)
      report('capture state=' + event.detail.state + ' kind=' + event.detail.kind);
  });
}
report('loaded');
</script></body></html>
)HTML";

enum class Page { workspace, plain, bridgeTest };

std::string workspace(bool sequence) {
    std::string page = workspacePage;
    const std::string marker = "BRIDGE_SEQUENCE";
    page.replace(page.find(marker), marker.size(), sequence ? "true" : "false");
    return page;
}

// Served with a sandbox policy: its origin is opaque, so it is cross-origin to the page.
constexpr const char* framePage = R"HTML(<!doctype html>
<html><body style="background:#264;color:#fff">iframe
<script>
parent.postMessage({korvuMessage: {name: 'korvuCapture', body: 'system-status'}}, '*');
try { parent.webkit.messageHandlers.korvuCapture.postMessage('system-status'); } catch (e) {}
parent.postMessage('frame-posted', '*');
</script></body></html>
)HTML";

// A top-level page of an opaque origin (sandboxed) at the same address.
constexpr const char* opaquePage = R"HTML(<!doctype html>
<html><body style="background:#432;color:#fff"><h1>Another origin</h1>
<script>
let events = 0;
window.addEventListener('korvu:system', () => { events += 1; });
const reportUrl = new URL('/report', location.href).toString();
window.webkit.messageHandlers.korvuCapture.postMessage('system-status');
setTimeout(() => fetch(reportUrl, {method: 'POST', body: 'other-origin events=' + events,
                                   headers: {'Content-Type': 'text/plain'}}), 1500);
</script></body></html>
)HTML";

FakeService::Reply html(std::string body, FakeService::Headers extra = {}) {
    FakeService::Reply reply;
    reply.status = 200;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
    for (auto& header : extra)
        reply.headers.push_back(std::move(header));
    reply.body = std::move(body);
    return reply;
}

void logRequest(const FakeService::Request& request) {
    print("request " + request.method + " " + request.path +
          " cookie=" + request.header("Cookie").value_or(""));
}

// A new folder of our own under TMPDIR.
std::filesystem::path newFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvu-service-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a folder under " + pattern);
    return pattern;
}

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    Page page = Page::workspace;
    std::filesystem::path folder;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
            folder = argv[++i];
        } else if (std::strcmp(argv[i], "--plain-page") == 0) {
            page = Page::plain;
        } else if (std::strcmp(argv[i], "--bridge-test-page") == 0) {
            page = Page::bridgeTest;
        } else {
            std::fprintf(stderr, "usage: korvu-fake-service [--port N] [--folder DIR] "
                                 "[--plain-page | --bridge-test-page]\n");
            return 2;
        }
    }
    // Blocked here, taken by sigwait below: the server threads never see them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        if (folder.empty())
            folder = newFolder();
        korvu::service::LoopbackService loopback(folder, port);
        FakeService& service = loopback.fake();
        service.route("GET", "/local", [page](const FakeService::Request& request) {
            logRequest(request);
            return html(page == Page::workspace ? std::string(tryPage)
                                                : workspace(page == Page::bridgeTest),
                        {{"Set-Cookie", "korvu_session_token=test-session-1; Path=/; HttpOnly; "
                                        "SameSite=Lax; Max-Age=86400"}});
        });
        service.route("GET", "/frame", [](const FakeService::Request& request) {
            logRequest(request);
            return html(framePage, {{"Content-Security-Policy", "sandbox allow-scripts"}});
        });
        service.route("GET", "/opaque", [](const FakeService::Request& request) {
            logRequest(request);
            return html(opaquePage, {{"Content-Security-Policy", "sandbox allow-scripts"}});
        });
        service.route("GET", "/elsewhere", [](const FakeService::Request& request) {
            logRequest(request);
            return html("<!doctype html><p>elsewhere</p>");
        });
        service.route("POST", "/report", [](const FakeService::Request& request) {
            print("report " + oneLine(request.body));
            FakeService::Reply reply;
            reply.status = 204;
            reply.headers = {{"Access-Control-Allow-Origin", "*"}};
            return reply;
        });
        print("keeping what it receives in " + loopback.folder().string());
        print("listening on " + service.origin());
        int signal = 0;
        sigwait(&stop, &signal);
        print("stopping");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "korvu-fake-service: %s\n", error.what());
        return 1;
    }
    return 0;
}
