// The loopback fake service as a program of its own, for tests of the real application and for
// trying the application without a service:
//
//   korvu-fake-service [--port N] [--plain-page]
//
// Listens on 127.0.0.1 (a port the system chooses unless given), prints
// "listening on http://127.0.0.1:PORT" and then one line per request ("request METHOD PATH
// cookie=…") and per page report ("report TEXT"), and serves until SIGTERM or SIGINT. Besides the
// fake service's own routes it answers "/health" (no sign-in required) and serves a small
// workspace page at "/local" whose script exercises the page bridge and reports back through
// "/report" (with --plain-page it only reports its load and the capture events it gets).
#include "service/testing/FakeService.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool sequence = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--plain-page") == 0) {
            sequence = false;
        } else {
            std::fprintf(stderr, "usage: korvu-fake-service [--port N] [--plain-page]\n");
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
        FakeService service(port);
        service.route("GET", "/health", [](const FakeService::Request& request) {
            logRequest(request);
            return FakeService::Reply::json(200, R"({"status":"ok","auth":"none"})");
        });
        service.route("GET", "/local", [sequence](const FakeService::Request& request) {
            logRequest(request);
            return html(workspace(sequence),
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
