/*
 * Shows web pages in a WebKitGTK view and reports to the application through callbacks posted on
 * the executor. A page's message goes from a shim in the page's world through window.postMessage
 * to a forwarder in an isolated world, which hands it to onScriptMessage() as JSON text. A load
 * waits in `requested_` until WebKit starts it and then moves to `active_`; the outcome that comes
 * first, be it finish, failure, time-out, replacement or the end of the process, clears the id, so
 * a later report of the same load finds none. Scripts follow the same rule through a table of ids.
 * Views come from make(), because the posted tasks need weak pointers to a shared owner.
 */
#include "platform/linux/desktop/WebKitWorkspaceView.h"

#include "core/http/Request.h"
#include "platform/linux/desktop/GtkDisplay.h"

#include <charconv>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <utility>
#include <webkit/webkit.h>

namespace korvu::platform {
namespace {

// Awaits one GIO-style asynchronous call: `start` is given the callback to hand the call, and
// the task resumes on its own executor with what `finish` made of the result. The callback's
// state is its own, so that a late callback never writes into a task frame that is gone.
template <typename T> struct GioAwaiter {
    std::function<void(GAsyncReadyCallback, gpointer)> start;
    std::function<T(GObject*, GAsyncResult*)> finish;
    // Empty until the callback has stored the result; await_resume() relies on it being filled.
    std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();

    // Belongs to the pending GIO call and is freed by its callback. It has copies of all the
    // callback needs, so the awaiter itself may be gone by then.
    struct Call {
        std::shared_ptr<std::optional<T>> value;
        std::function<T(GObject*, GAsyncResult*)> finish;
        Executor* executor;
        detail::Resumer resumer;
    };

    // Always suspends, since the result can only arrive through the callback.
    bool await_ready() const noexcept { return false; }
    template <detail::OurPromise P> void await_suspend(std::coroutine_handle<P> caller) {
        detail::TaskContext& context = detail::contextOf(caller);
        auto* call =
            new Call{value, finish, context.executor, detail::Resumer{context.self.lock(), caller}};
        start(
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                *call->value = call->finish(source, result);
                // The value is stored before the resumption is posted, so the task finds it
                // filled. Posting also keeps the task from running inside the GIO callback.
                call->executor->post(call->resumer);
            },
            call);
    }
    // Moves the value out, so an awaiter serves for a single await.
    T await_resume() { return std::move(**value); }
};

// Builds a cookie that the caller must release with soup_cookie_free().
SoupCookie* toSoup(const http::Cookie& cookie) {
    // A leading dot marks a cookie that subdomains get too: "example.org" stays as it is when
    // hostOnly is set and becomes ".example.org" otherwise. fromSoup() undoes this.
    const std::string domain = cookie.hostOnly ? cookie.domain : "." + cookie.domain;
    // A maximum age of -1 makes a session cookie, which it remains unless an expiry is set below.
    SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), domain.c_str(),
                                       cookie.path.c_str(), -1);
    if (cookie.expires) {
        // Fractions of a second are lost here: an expiry 10.9 seconds after the epoch becomes 10.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(cookie.expires->time_since_epoch())
                .count();
        GDateTime* when = g_date_time_new_from_unix_utc(seconds);
        soup_cookie_set_expires(soup, when);
        g_date_time_unref(when);
    }
    soup_cookie_set_secure(soup, cookie.secure);
    soup_cookie_set_http_only(soup, cookie.httpOnly);
    return soup;
}

// Copies each field, so the caller may free the SoupCookie straight afterwards.
http::Cookie fromSoup(SoupCookie* soup) {
    http::Cookie cookie;
    cookie.name = soup_cookie_get_name(soup);
    cookie.value = soup_cookie_get_value(soup);
    std::string domain = soup_cookie_get_domain(soup) ? soup_cookie_get_domain(soup) : "";
    // ".Example.org" gives hostOnly false and, after the two steps below, the domain
    // "example.org". A missing domain reads as empty and therefore as host-only.
    cookie.hostOnly = !domain.starts_with('.');
    if (!cookie.hostOnly)
        domain.erase(0, 1);
    // g_ascii_tolower ignores the locale and leaves bytes outside ASCII alone.
    for (char& c : domain)
        c = static_cast<char>(g_ascii_tolower(c));
    cookie.domain = domain;
    cookie.path = soup_cookie_get_path(soup) ? soup_cookie_get_path(soup) : "/";
    cookie.secure = soup_cookie_get_secure(soup);
    cookie.httpOnly = soup_cookie_get_http_only(soup);
    // A session cookie has no expiry, and `expires` then stays unset.
    if (GDateTime* expires = soup_cookie_get_expires(soup))
        cookie.expires = std::chrono::system_clock::time_point(
            std::chrono::seconds(g_date_time_to_unix(expires)));
    return cookie;
}

// The isolated world's forwarder: top frame only, so `window` is the top window. Only events
// the engine dispatched are relayed (a page script can construct a MessageEvent with any
// origin and source), with the top frame's origin as the engine holds it beside the event's.
std::string forwarderScript() {
    // Only names with a handler registered in this world are passed on. The message is sent as one
    // JSON string because onScriptMessage() accepts nothing but strings, and its fields must match
    // those that messageOf() requires.
    return R"JS((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers) return;
  window.addEventListener('message', function (event) {
    if (!event.isTrusted) return;
    const data = event.data;
    if (!data || typeof data !== 'object') return;
    const message = data.korvuMessage;
    if (!message || typeof message !== 'object') return;
    if (typeof message.name !== 'string' || typeof message.body !== 'string') return;
    const handler = handlers[message.name];
    if (!handler) return;
    handler.postMessage(JSON.stringify({
      name: message.name,
      body: message.body,
      origin: String(event.origin),
      topOrigin: String(window.origin),
      mainFrame: event.source === window
    }));
  }, true);
})();)JS";
}

// The page world's `window.webkit.messageHandlers.NAME.postMessage(text)`, top frame only.
std::string shimScript(const std::string& name) {
    // Dumping the name as JSON quotes and escapes it, so it can stand in the script as a string
    // literal: a"b becomes "a\"b".
    const std::string quoted = nlohmann::json(name).dump();
    // Several shims can run in one page: the first creates window.webkit if it is missing, and the
    // others add their name to the same messageHandlers object. The property is defined as
    // read-only and its object frozen, so page code cannot swap postMessage for another function.
    // The catch keeps a name that is already defined from raising an error in the page.
    return "(function () {\n"
           "  'use strict';\n"
           "  const name = " +
           quoted +
           ";\n"
           "  const post = function (body) {\n"
           "    if (typeof body !== 'string') return;\n"
           "    window.postMessage({korvuMessage: {name: name, body: body}}, '*');\n"
           "  };\n"
           "  if (!window.webkit) {\n"
           "    Object.defineProperty(window, 'webkit', {value: {messageHandlers: {}}});\n"
           "  }\n"
           "  try {\n"
           "    Object.defineProperty(window.webkit.messageHandlers, name,\n"
           "      {value: Object.freeze({postMessage: post}), enumerable: true});\n"
           "  } catch (e) {}\n"
           "})();";
}

// Codes have a meaning only within their domain, so both are compared.
bool isCancellation(const NavigationError& error) {
    return error.domain == navigationError::loadingDomain &&
           error.code == navigationError::cancelled;
}

} // namespace

// The callbacks capture the manager pointer and not `this`, so they do not touch the store object
// if it goes while the call is pending.
Task<std::vector<http::Cookie>> WebKitCookieStore::allCookies() {
    WebKitCookieManager* manager = manager_;
    GioAwaiter<std::vector<http::Cookie>> call{
        [manager](GAsyncReadyCallback callback, gpointer data) {
            webkit_cookie_manager_get_all_cookies(manager, nullptr, callback, data);
        },
        [manager](GObject*, GAsyncResult* result) {
            std::vector<http::Cookie> cookies;
            GError* error = nullptr;
            GList* list = webkit_cookie_manager_get_all_cookies_finish(manager, result, &error);
            for (GList* item = list; item; item = item->next) {
                cookies.push_back(fromSoup(static_cast<SoupCookie*>(item->data)));
                // The finish call hands over both the cookies and the list: each cookie is freed
                // after it is copied, and the nodes follow below.
                soup_cookie_free(static_cast<SoupCookie*>(item->data));
            }
            g_list_free(list);
            // A failed read is logged and yields an empty vector; the caller gets no separate sign
            // of it.
            if (error) {
                Logger("web").error(std::string("the cookies could not be read: ") +
                                    error->message);
                g_error_free(error);
            }
            return cookies;
        }};
    co_return co_await call;
}

// Completes when WebKit has answered. A failure appears in the log only, as the task has no
// result.
Task<void> WebKitCookieStore::setCookie(http::Cookie cookie) {
    WebKitCookieManager* manager = manager_;
    SoupCookie* soup = toSoup(cookie);
    GioAwaiter<bool> call{
        [manager, soup](GAsyncReadyCallback callback, gpointer data) {
            webkit_cookie_manager_add_cookie(manager, soup, nullptr, callback, data);
        },
        [manager](GObject*, GAsyncResult* result) {
            GError* error = nullptr;
            const bool done = webkit_cookie_manager_add_cookie_finish(manager, result, &error);
            if (error) {
                Logger("web").error(std::string("a cookie was not set: ") + error->message);
                g_error_free(error);
            }
            return done;
        }};
    co_await call;
    // Released only after the await, so the cookie exists for the whole call.
    soup_cookie_free(soup);
}

// Hands WebKit a cookie rebuilt from the same fields as in setCookie(), so the domain must keep
// its host-only form. An error is cleared without a log entry.
Task<void> WebKitCookieStore::deleteCookie(http::Cookie cookie) {
    WebKitCookieManager* manager = manager_;
    SoupCookie* soup = toSoup(cookie);
    GioAwaiter<bool> call{
        [manager, soup](GAsyncReadyCallback callback, gpointer data) {
            webkit_cookie_manager_delete_cookie(manager, soup, nullptr, callback, data);
        },
        [manager](GObject*, GAsyncResult* result) {
            GError* error = nullptr;
            const bool done = webkit_cookie_manager_delete_cookie_finish(manager, result, &error);
            g_clear_error(&error);
            return done;
        }};
    co_await call;
    soup_cookie_free(soup);
}

// One script under way. `scripts_` holds it by plain pointer, and it is deleted either by
// finishScript() or by the destructor.
struct WebKitWorkspaceView::Pending {
    ScriptResult result;
    GCancellable* cancellable = nullptr;
    TimerHandle timer;
};

namespace {
// Carries the id and not the Pending, because a deadline may have deleted that long before the
// engine calls back.
struct ScriptCall {
    std::weak_ptr<WebKitWorkspaceView> view;
    std::uint64_t id;
};
} // namespace

// The signals are connected only once a shared_ptr owns the view: the handlers use
// weak_from_this(), which yields nothing during construction.
std::shared_ptr<WebKitWorkspaceView> WebKitWorkspaceView::make(Executor& executor) {
    std::shared_ptr<WebKitWorkspaceView> view(new WebKitWorkspaceView(executor));
    view->connect();
    return view;
}

namespace {

// What the engine's processes may hold: a page is at most 64 MiB of reply, and the engine
// offers no count of the bytes a load received, only its processes' memory. Past the limit
// the web process is ended (reported as a failed load); the network process frees what it
// can and ends past its kill threshold.
constexpr unsigned webProcessMemoryLimitMiB = 768;
constexpr unsigned networkProcessMemoryLimitMiB = 512;

// The thresholds are fractions of the limit, checked every half second. With 768 MiB, memory is
// first released at about 253 MiB, more strictly at 384 MiB, and the process is ended at 768 MiB.
// The caller frees the settings.
WebKitMemoryPressureSettings* memoryBounds(unsigned limitMiB) {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, limitMiB);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(settings, 1.0);
    webkit_memory_pressure_settings_set_poll_interval(settings, 0.5);
    return settings;
}

// WebKit parents a text view of its own under the web view to turn key presses into editing
// commands; it is never drawn, but every key forwarded to it restarts its caret blink, which
// keeps the window's frame clock at the display rate for the blink timeout (10 s) after each
// press (the record hot key's modifiers reach the focused window). The page's caret is WebKit's
// own and does not depend on this one.
void stopHiddenCaretBlink(GtkWidget* view) {
    // Looks at direct children only and runs once from the constructor, so it reaches a text view
    // that WebKit adds while the web view is being built.
    for (GtkWidget* child = gtk_widget_get_first_child(view); child;
         child = gtk_widget_get_next_sibling(child))
        if (GTK_IS_TEXT_VIEW(child))
            gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(child), FALSE);
}

} // namespace

WebKitWorkspaceView::WebKitWorkspaceView(Executor& executor) : executor_(executor) {
    char* uuid = g_uuid_string_random();
    // Each view gets a world name of its own. The forwarder, the registration of handlers and
    // their removal must all use this same name, or messages find no handler.
    world_ = std::string("korvu-") + uuid;
    g_free(uuid);
    // Taken by the network process when it starts, so before the first session.
    static const bool networkBounded = [] {
        // Runs once per process, however many views are made, since the static is initialised only
        // the first time.
        WebKitMemoryPressureSettings* settings = memoryBounds(networkProcessMemoryLimitMiB);
        webkit_network_session_set_memory_pressure_settings(settings);
        webkit_memory_pressure_settings_free(settings);
        return true;
    }();
    (void)networkBounded;
    // An ephemeral session writes nothing to disk, so cookies and other site data end with it.
    session_ = webkit_network_session_new_ephemeral();
    WebKitMemoryPressureSettings* bounds = memoryBounds(webProcessMemoryLimitMiB);
    // The memory settings can be given to a context only at construction, hence g_object_new with
    // the property.
    context_ = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", bounds, nullptr));
    webkit_memory_pressure_settings_free(bounds);
    content_ = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // On a software rasteriser the page's composited layers are drawn by the processor either
    // way; through GL they cost the page's process and this one their shaders and buffers.
    if (desktopGlIsSoftware())
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The session, the context and the content manager are likewise fixed when the view is
    // constructed and cannot be set later.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session_,
                                         "web-context", context_, "user-content-manager", content_,
                                         "settings", settings, nullptr));
    // A new widget has a floating reference. Sinking it makes this object an owner, so the view
    // survives being taken out of its container until the destructor lets go.
    g_object_ref_sink(view_);
    g_object_unref(settings);
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
    stopHiddenCaretBlink(GTK_WIDGET(view_));
    cookies_ =
        std::make_unique<WebKitCookieStore>(webkit_network_session_get_cookie_manager(session_));
    // The forwarder sits in the view's own world, in the top frame only.
    WebKitUserScript* forwarder = webkit_user_script_new_for_world(
        forwarderScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_.c_str(), nullptr, nullptr);
    // Injected at document start, so the listener is in place before the page's own scripts run.
    webkit_user_content_manager_add_script(content_, forwarder);
    webkit_user_script_unref(forwarder);
}

// The handlers get a plain `this`, which the destructor uses to find and disconnect them.
void WebKitWorkspaceView::connect() {
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onProcessTerminated), this);
    // Connected without a detail, so this one handler receives the messages of all registered
    // names and reads the name from the JSON.
    g_signal_connect(content_, "script-message-received", G_CALLBACK(onScriptMessage), this);
}

// The signals are disconnected first, so that stopping the load below cannot call back into an
// object being destroyed. Scripts still under way are dropped without calling their results.
WebKitWorkspaceView::~WebKitWorkspaceView() {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    for (auto& [name, handler] : handlers_)
        webkit_user_content_manager_unregister_script_message_handler(content_, name.c_str(),
                                                                      world_.c_str());
    for (auto& [id, pending] : scripts_) {
        pending->timer.cancel();
        // The engine's callback may still come after this. It owns its ScriptCall, whose weak
        // pointer no longer locks, so it only cleans up.
        g_cancellable_cancel(pending->cancellable);
        g_object_unref(pending->cancellable);
        delete pending;
    }
    scripts_.clear();
    webkit_web_view_stop_loading(view_);
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
    g_object_unref(session_);
}

GtkWidget* WebKitWorkspaceView::nativeWidget() {
    return GTK_WIDGET(view_);
}

std::string WebKitWorkspaceView::url() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
}

// The first call for a name registers it and adds the shim; later calls merely replace the
// handler, so the name is not registered twice. The shim is injected at document start, so a page
// that is already loaded does not get it. The handler is held weakly and has to be kept alive by
// its owner.
void WebKitWorkspaceView::addScriptMessageHandler(std::string name,
                                                  std::weak_ptr<ScriptMessageHandler> handler) {
    if (!handlers_.contains(name)) {
        webkit_user_content_manager_register_script_message_handler(content_, name.c_str(),
                                                                    world_.c_str());
        WebKitUserScript* shim =
            webkit_user_script_new(shimScript(name).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, shim);
        webkit_user_script_unref(shim);
    }
    handlers_[std::move(name)] = std::move(handler);
}

// ---- messages ----

std::optional<ScriptMessage> WebKitWorkspaceView::messageOf(const std::string& name,
                                                            const std::string& json) {
    // Exceptions are turned off, so broken JSON gives a discarded value, which is not an object.
    // nullopt means a malformed message, while a message with empty scheme and host means a
    // well-formed one whose sender's origin was not accepted.
    const nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    const auto body = object.find("body");
    const auto origin = object.find("origin");
    const auto topOrigin = object.find("topOrigin");
    const auto mainFrame = object.find("mainFrame");
    if (body == object.end() || !body->is_string() || origin == object.end() ||
        !origin->is_string() || topOrigin == object.end() || !topOrigin->is_string() ||
        mainFrame == object.end() || !mainFrame->is_boolean())
        return std::nullopt;
    ScriptMessage message;
    message.name = name;
    message.body = body->get<std::string>();
    message.mainFrame = mainFrame->get<bool>();
    // The serialized origin: "scheme://host[:port]", or "null" for an opaque one.
    const std::string text = origin->get<std::string>();
    // A sender whose origin is not the top frame's own (an opaque page claiming a trusted
    // origin, a frame of another site) has no origin to be trusted by.
    if (text != topOrigin->get<std::string>())
        return message;
    const auto separator = text.find("://");
    if (separator == std::string::npos || separator == 0)
        return message;
    std::string authority = text.substr(separator + 3);
    std::optional<int> port;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon counts as the start of a port only after a closing bracket. In "[::1]" the last
    // colon lies inside the brackets and there is no port; in "[::1]:8080" it lies behind them and
    // the port is 8080.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        int value = 0;
        const char* first = authority.data() + colon + 1;
        const char* last = authority.data() + authority.size();
        auto [end, status] = std::from_chars(first, last, value);
        // The rest must be a number to its last character, so "host:" and "host:80x" leave the
        // message without an origin.
        if (status != std::errc() || end != last || first == last)
            return message;
        port = value;
        authority.erase(colon);
    }
    if (authority.empty())
        return message;
    // The origin is filled in only after the last check, so a handler never sees half of one.
    message.scheme = text.substr(0, separator);
    message.host = authority;
    message.port = port;
    return message;
}

void WebKitWorkspaceView::onScriptMessage(WebKitUserContentManager*, JSCValue* value, void* data) {
    auto* self = static_cast<WebKitWorkspaceView*>(data);
    if (!jsc_value_is_string(value))
        return;
    char* text = jsc_value_to_string(value);
    const std::string json = text ? text : "";
    g_free(text);
    // Parsed here just for the name, which selects the handler; messageOf() parses the text again
    // and checks the other fields.
    const nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
    if (!object.is_object() || !object.contains("name") || !object["name"].is_string())
        return;
    const std::string name = object["name"].get<std::string>();
    std::optional<ScriptMessage> message = messageOf(name, json);
    if (!message)
        return;
    auto found = self->handlers_.find(name);
    if (found == self->handlers_.end())
        return;
    // The handler runs in a task of its own, outside WebKit's signal. The task holds the handler
    // found now, so replacing it in the meantime does not redirect this message, and it does not
    // need the view to be alive.
    self->executor_.post([handler = found->second, message = std::move(*message)] {
        if (auto h = handler.lock())
            h->didReceiveScriptMessage(message);
    });
}

// ---- scripts ----

void WebKitWorkspaceView::evaluateScript(std::string script, ScriptCompletion completion) {
    // Naming ScriptResult explicitly selects the other overload. The script's value is dropped,
    // and an empty error tells the completion that the script succeeded.
    evaluateScript(std::move(script), ScriptResult([completion = std::move(completion)](
                                                       std::optional<nlohmann::json>,
                                                       std::optional<std::string> error) {
                       if (completion)
                           completion(std::move(error));
                   }));
}

void WebKitWorkspaceView::evaluateScript(std::string script, ScriptResult result) {
    // Ids are not reused, so a late answer cannot hit a newer script.
    const std::uint64_t id = nextScript_++;
    auto* pending = new Pending{std::move(result), g_cancellable_new(), {}};
    scripts_[id] = pending;
    // A hung web process never answers and cancelling does not reach it: each script has a
    // deadline of its own.
    pending->timer = executor_.postAfter(scriptTimeout, [weak = weak_from_this(), id] {
        if (auto self = weak.lock())
            self->finishScript(id, std::nullopt, "the script did not finish in time");
    });
    // The length is passed along, so the script is not cut at a null character. The null world
    // name runs it in the page's own world, not in the forwarder's.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        pending->cancellable,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            scriptFinished(source, res, data);
        },
        new ScriptCall{weak_from_this(), id});
}

// Fetches and releases the engine's result even when the view is gone, and only then looks whether
// there is still someone to tell.
void WebKitWorkspaceView::scriptFinished(void* source, void* res, void* data) {
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                 G_ASYNC_RESULT(res), &error);
    std::optional<nlohmann::json> json;
    std::optional<std::string> message;
    if (error) {
        message = error->message;
        g_error_free(error);
    } else if (value) {
        // The value 2 arrives as the JSON text "2" and is passed on as a number. An undefined
        // value, or one that has no JSON form, gives neither value nor error, which the receiver
        // sees as success without a value.
        if (!jsc_value_is_undefined(value)) {
            if (char* text = jsc_value_to_json(value, 0)) {
                nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
                if (!parsed.is_discarded())
                    json = std::move(parsed);
                g_free(text);
            }
        }
    }
    if (value)
        g_object_unref(value);
    if (auto self = call->view.lock())
        self->finishScript(call->id, std::move(json), std::move(message));
}

// The answer, the deadline and the end of the web process all lead here. The first one removes the
// entry and the others find nothing, so a result is called at most once.
void WebKitWorkspaceView::finishScript(std::uint64_t id, std::optional<nlohmann::json> value,
                                       std::optional<std::string> error) {
    auto found = scripts_.find(id);
    if (found == scripts_.end())
        return;
    Pending* pending = found->second;
    scripts_.erase(found);
    pending->timer.cancel();
    // After a deadline this cancels the engine's call, whose callback then brings an id that is no
    // longer in the table. After a real answer it has nothing left to cancel.
    g_cancellable_cancel(pending->cancellable);
    g_object_unref(pending->cancellable);
    ScriptResult result = std::move(pending->result);
    delete pending;
    // Posted, so the result does not run inside the engine's callback and may itself start another
    // script.
    if (result)
        executor_.post(
            [result = std::move(result), value = std::move(value),
             error = std::move(error)]() mutable { result(std::move(value), std::move(error)); });
}

void WebKitWorkspaceView::failAllScripts(const std::string& error) {
    // The ids are collected first because finishScript() erases from `scripts_`, which would
    // invalidate the iterator of a loop over it.
    std::vector<std::uint64_t> ids;
    for (auto& [id, pending] : scripts_)
        ids.push_back(id);
    for (std::uint64_t id : ids)
        finishScript(id, std::nullopt, error);
}

// ---- navigation ----

void WebKitWorkspaceView::post(std::function<void(NavigationDelegate&)> call) {
    // The delegate is looked up when the task runs, not when it is posted. If the view or the
    // delegate is gone by then, the report is dropped.
    executor_.post([weak = weak_from_this(), call = std::move(call)] {
        auto self = weak.lock();
        if (!self)
            return;
        if (auto delegate = self->delegate_.lock())
            call(*delegate);
    });
}

// The navigation under way ends here as cancelled; WebKit's own report of it is then dropped.
void WebKitWorkspaceView::endNavigationsUnderWay() {
    for (std::optional<NavigationId>* old : {&requested_, &active_})
        if (*old) {
            // The id is copied before the reset below, because the report runs later.
            const NavigationId cancelled = **old;
            post([cancelled](NavigationDelegate& d) {
                d.didFailNavigation(cancelled, {std::string(navigationError::loadingDomain),
                                                navigationError::cancelled, "cancelled"});
            });
            old->reset();
        }
}

// Returns the id at once; the start, the finish or the failure is reported later under it. The
// time limit runs from here to the end of the load, including the wait for its start.
NavigationId WebKitWorkspaceView::load(std::string url, std::chrono::milliseconds timeout) {
    const NavigationId id = next_++;
    deadline_.cancel();
    // Must come before `requested_` is set, or the new load would be cancelled together with the
    // old one.
    endNavigationsUnderWay();
    requested_ = id;
    // Kept so that onDecidePolicy() can recognise a refusal of this very load.
    requestedUrl_ = url;
    deadline_ = executor_.postAfter(timeout, [weak = weak_from_this(), id] {
        auto self = weak.lock();
        if (!self || (self->requested_ != id && self->active_ != id))
            return;
        self->requested_.reset();
        self->active_.reset();
        self->post([id](NavigationDelegate& d) {
            d.didFailNavigation(id, {std::string(navigationError::loadingDomain),
                                     navigationError::timedOut, "timed out"});
        });
        // Stopping makes WebKit report a cancellation. The ids were cleared above, so failed()
        // finds none and does not report the load a second time.
        webkit_web_view_stop_loading(self->view_);
    });
    webkit_web_view_load_uri(view_, url.c_str());
    return id;
}

// Works like load() but sets no deadline. Without a base the page counts as "about:blank", which
// is the URL kept for comparison in the policy check.
NavigationId WebKitWorkspaceView::loadHTML(std::string html, std::optional<std::string> baseUrl) {
    const NavigationId id = next_++;
    deadline_.cancel();
    endNavigationsUnderWay();
    requested_ = id;
    requestedUrl_ = baseUrl.value_or("about:blank");
    webkit_web_view_load_html(view_, html.c_str(), baseUrl ? baseUrl->c_str() : nullptr);
    return id;
}

// `requested_` covers the time between load() and WebKit's start signal.
bool WebKitWorkspaceView::isLoading() const {
    return requested_.has_value() || active_.has_value() || webkit_web_view_is_loading(view_);
}

// A start belongs to the application's waiting load if there is one; otherwise the page navigated
// by itself and gets a new id. If load() returned 5, the first start takes 5, and a link followed
// later starts as 6.
NavigationId WebKitWorkspaceView::navigationForStart() {
    if (requested_) {
        const NavigationId id = *requested_;
        requested_.reset();
        return id;
    }
    return next_++;
}

// TRUE tells WebKit that the decision is made here, now or later; FALSE leaves it to WebKit's
// default. Navigations go to the delegate, whereas responses are judged on the spot by their
// announced size.
int WebKitWorkspaceView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, int type,
                                        void* data) {
    auto* self = static_cast<WebKitWorkspaceView*>(data);
    NavigationAction action;
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* navigation =
            webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(navigation);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri && *uri)
            action.url = uri;
        // For a new window the target frame stays unset, which lets the delegate tell it from a
        // navigation in a frame.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            // WebKit names the target frame of a subframe's navigation; the main frame's has
            // no name.
            action.targetFrame = webkit_navigation_action_get_frame_name(navigation)
                                     ? FrameKind::sub
                                     : FrameKind::main;
        break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response =
            webkit_response_policy_decision_get_response(response_decision);
        const std::uint64_t announced =
            response ? webkit_uri_response_get_content_length(response) : 0;
        // Only the page's own document is measured, not its images or subframes. A reply that
        // announces no length counts as 0 and passes here.
        if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision) &&
            announced > http::pageMaximumReplyBytes) {
            webkit_policy_decision_ignore(decision);
            self->tooLarge(announced);
            return TRUE;
        }
        return FALSE; // WebKit's default (show what it can, download nothing else)
    }
    default:
        return FALSE;
    }
    // Answered in a later turn of the loop: the decision is held until then.
    g_object_ref(decision);
    self->executor_.post([weak = self->weak_from_this(), decision, action = std::move(action)] {
        // With the view gone the navigation is refused; with the view alive but no delegate it is
        // allowed.
        NavigationPolicy policy = NavigationPolicy::cancel;
        if (auto me = weak.lock()) {
            if (auto delegate = me->delegate_.lock())
                policy = delegate->decidePolicy(action);
            else
                policy = NavigationPolicy::allow;
        }
        if (policy == NavigationPolicy::allow) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
            // WebKit reports nothing for a load of the application's that the policy refused
            // before it started: it fails here, as the refusal.
            auto me = weak.lock();
            // Only the refusal of the URL that the application asked for ends its waiting load. A
            // refusal of another URL leaves the id and the deadline as they are.
            if (me && me->requested_ && action.url && *action.url == me->requestedUrl_) {
                const NavigationId id = *me->requested_;
                me->requested_.reset();
                me->deadline_.cancel();
                me->post([id](NavigationDelegate& d) {
                    d.didFailNavigation(id, {std::string(navigationError::frameDomain),
                                             navigationError::frameLoadInterruptedByPolicyChange,
                                             "frame load interrupted"});
                });
            }
        }
        // Drops the reference taken before posting, on both the allowed and the refused path.
        g_object_unref(decision);
    });
    return TRUE;
}

// Only the start and the finish change the state; redirects and commits pass without a report.
void WebKitWorkspaceView::onLoadChanged(WebKitWebView*, int event, void* data) {
    auto* self = static_cast<WebKitWorkspaceView*>(data);
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        self->started();
        break;
    case WEBKIT_LOAD_FINISHED:
        self->finished();
        break;
    default:
        break;
    }
}

void WebKitWorkspaceView::started() {
    // Clears a mark left by an earlier refusal, so it cannot colour a failure of this load.
    tooLarge_ = false;
    const NavigationId id = navigationForStart();
    active_ = id;
    post([id](NavigationDelegate& d) { d.didStartNavigation(id); });
}

void WebKitWorkspaceView::finished() {
    // A failed load also ends with "finished", after its failure.
    if (!active_)
        return;
    const NavigationId id = *active_;
    active_.reset();
    // The load is over in time, so its deadline must not fire any more.
    deadline_.cancel();
    post([id](NavigationDelegate& d) { d.didFinishNavigation(id); });
}

void WebKitWorkspaceView::tooLarge(std::uint64_t announced) {
    // The shift by 20 turns bytes into whole MiB, rounding down: 73400320 bytes are logged as 70.
    log_.error("the page's reply announces " + std::to_string(announced >> 20) +
               " MiB, more than a page may be: the load fails");
    // WebKit ends the refused load as interrupted by the policy; that failure is this one.
    tooLarge_ = true;
}

int WebKitWorkspaceView::onLoadFailed(WebKitWebView*, int, const char*, GError* error, void* data) {
    static_cast<WebKitWorkspaceView*>(data)->failed(error);
    return TRUE; // no error page of WebKit's own: the application shows its offline page
}

// Finds out which load a failure belongs to and reports it once. Suppose load 3 is active and
// load() starts 4: load() reports 3 as cancelled and leaves 4 waiting. WebKit's own cancellation
// of 3 then finds no active load but a waiting one and is dropped, so 4 is not ended by mistake.
void WebKitWorkspaceView::failed(const GError* error) {
    NavigationError mapped = navigationErrorOf(error);
    // Reading the mark also clears it, so the size error replaces the reason of this one failure
    // only.
    if (std::exchange(tooLarge_, false))
        mapped = {std::string(navigationError::loadingDomain),
                  navigationError::dataLengthExceedsMaximum,
                  "the reply is larger than a page may be"};
    // A cancellation while the application's next load waits to start is the end of the load it
    // replaced, reported by load() already.
    if (isCancellation(mapped) && !active_ && requested_)
        return;
    // A load that has started takes precedence over one that waits.
    std::optional<NavigationId> id = active_ ? active_ : requested_;
    if (!id) {
        // Ended by load() or by the time-out, which reported it already.
        if (isCancellation(mapped))
            return;
        // A failure that is not a cancellation and belongs to no known load is still reported,
        // under a new id.
        id = next_++;
    }
    if (active_ == id)
        active_.reset();
    if (requested_ == id)
        requested_.reset();
    deadline_.cancel();
    post([id = *id, mapped](NavigationDelegate& d) { d.didFailNavigation(id, mapped); });
}

void WebKitWorkspaceView::onProcessTerminated(WebKitWebView*, int reason, void* data) {
    auto* self = static_cast<WebKitWorkspaceView*>(data);
    self->log_.error(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                         ? "the page's web process ended: out of memory"
                         : "the page's web process ended");
    // The id is saved before both are cleared, as the failure is posted under it further down.
    std::optional<NavigationId> id = self->active_ ? self->active_ : self->requested_;
    self->active_.reset();
    self->requested_.reset();
    self->deadline_.cancel();
    // A process that has ended answers no script, so the waiting ones fail now and not at their
    // deadlines.
    self->failAllScripts("the page's web process ended");
    if (id)
        self->post([id = *id](NavigationDelegate& d) {
            d.didFailNavigation(id, {std::string(navigationError::webViewDomain),
                                     navigationError::webContentProcessTerminated,
                                     "web content process terminated"});
        });
    // Sent even when no load was under way, since the page shown is lost in that case too. With a
    // load, its failure is posted first.
    self->post([](NavigationDelegate& d) { d.webContentProcessDidTerminate(); });
}

// Translates errors of WebKit, GIO and libsoup into the application's own domains and codes. Each
// code is compared together with its domain, because the same number means something else in
// another one. The original message is kept for the log or the user, and what is not listed
// becomes `unknown`.
NavigationError WebKitWorkspaceView::navigationErrorOf(const GError* error) {
    namespace ne = navigationError;
    const std::string loading(ne::loadingDomain);
    if (!error)
        return {loading, ne::unknown, "failed"};
    const std::string message = error->message ? error->message : "";
    if (error->domain == WEBKIT_POLICY_ERROR &&
        error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
        return {std::string(ne::frameDomain), ne::frameLoadInterruptedByPolicyChange, message};
    // Each WebKit network error is answered within this block, so none of them reaches the checks
    // below.
    if (error->domain == WEBKIT_NETWORK_ERROR) {
        switch (error->code) {
        case WEBKIT_NETWORK_ERROR_CANCELLED:
            return {loading, ne::cancelled, message};
        case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
        case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
            return {loading, ne::badURL, message};
        default:
            return {loading, ne::unknown, message};
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        // GIO has its own code for a cancellation. It maps to the same pair as WebKit's, so
        // isCancellation() recognises both.
        case G_IO_ERROR_CANCELLED:
            return {loading, ne::cancelled, message};
        case G_IO_ERROR_TIMED_OUT:
            return {loading, ne::timedOut, message};
        // The four codes are different ways of not reaching the server and become one. A
        // connection that was lost after it existed is told apart below.
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_HOST_NOT_FOUND:
            return {loading, ne::cannotConnectToHost, message};
        case G_IO_ERROR_CONNECTION_CLOSED:
        case G_IO_ERROR_NOT_CONNECTED:
            return {loading, ne::networkConnectionLost, message};
        case G_IO_ERROR_INVALID_ARGUMENT:
            return {loading, ne::badURL, message};
        default:
            return {loading, ne::unknown, message};
        }
    }
    // A name that cannot be resolved counts as an unreachable host, whichever resolver code it
    // has.
    if (error->domain == G_RESOLVER_ERROR)
        return {loading, ne::cannotConnectToHost, message};
    // Of libsoup's session errors only the redirect limit has a counterpart here; the others fall
    // through to `unknown`.
    if (error->domain == SOUP_SESSION_ERROR && error->code == SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS)
        return {loading, ne::httpTooManyRedirects, message};
    return {loading, ne::unknown, message};
}

} // namespace korvu::platform
