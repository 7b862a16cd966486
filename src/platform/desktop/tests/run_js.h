// Page scripts in the window tests: runs an async function body in a web view and answers its
// value as JSON text (or "JS error: <message>"), pumping the main context meanwhile; and the wait
// for a page to be loaded.
#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include "platform/desktop/tests/gtk_xvfb.h"

namespace desktop::test {

inline std::string run_js(WebKitWebView* view, const std::string& body) {
    struct Out {
        bool done = false;
        std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Out*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &error);
            if (v) {
                char* json = jsc_value_to_json(v, 0);
                o->text = json ? json : "undefined";
                g_free(json);
                g_object_unref(v);
            } else {
                o->text = std::string("JS error: ") + (error ? error->message : "?");
                g_clear_error(&error);
            }
            o->done = true;
        },
        &out);
    EXPECT_TRUE(pump_until([&] { return out.done; })) << body;
    return out.text;
}

// A script expression, true once every animation of the page that will end has ended: a wait for
// the page to be still. An endless animation (the mascot nodding on Home at some hours) never
// ends, so it is not waited for; a wait on every animation would fail whenever one runs.
inline constexpr const char* kEndingAnimationsOver =
    "document.getAnimations().every((a) => a.playState !== 'running' || "
    "a.effect?.getComputedTiming().endTime === Infinity)";

// Pumps until the view shows the document at `url` whole (its scripts run, its load over); false
// after `limit`. A view that was just given its address may not have begun to load it, and its
// empty first document reads as loaded until it does.
inline bool page_loaded(WebKitWebView* view, const std::string& url,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::string shown = "\"" + url + "\"";
    return pump_until(
        [&] {
            return !webkit_web_view_is_loading(view) &&
                   run_js(view, "return document.readyState === 'complete' ? location.href : ''") == shown;
        },
        limit);
}

}  // namespace desktop::test
