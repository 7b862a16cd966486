/*
 * Checks how opened-document URLs and menu choices turn into page events, and how JSON strings are
 * escaped. The handlers get their emit function from Recorder, which stores each event's name and
 * payload or returns a preset error. Log text goes to string streams and is compared whole, so an
 * extra or missing line fails the test.
 */
#include "lib/desktop/shell_events.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace quarn_ko::desktop_app;

namespace {

struct Recorder {
    std::vector<std::pair<std::string, std::string>> events;
    std::optional<std::string> fail;
    // The returned function holds a pointer to this Recorder, so it must not outlive it. It reads
    // `fail` at call time, and a failing call records no event.
    Emit emit() {
        return [this](std::string_view e, std::string_view p) -> std::optional<std::string> {
            if (fail) return fail;
            events.emplace_back(e, p);
            return std::nullopt;
        };
    }
};

}  // namespace

TEST(OpenedDocuments, PathsAndExtensions) {
    struct Case {
        std::string_view url;
        std::optional<std::string> path;
    };
    // Only an empty host or localhost gives a path here. An escaped slash or NUL refuses the URL,
    // while %20 decodes to a space and a query is dropped.
    for (const Case& c : {Case{"file:///tmp/A.QN", "/tmp/A.QN"}, Case{"file://localhost/tmp/a%20b.qn", "/tmp/a b.qn"},
                          Case{"file://server/tmp/a.qn", std::nullopt}, Case{"mailto:x@y", std::nullopt},
                          Case{"file:///tmp/%2Fx.qn", std::nullopt}, Case{"file:///tmp/%00.qn", std::nullopt},
                          Case{"file:///tmp/x.qn?q=1", "/tmp/x.qn"}})
        EXPECT_EQ(document_path(c.url), c.path) << c.url;
    // Case does not matter, but the last path component needs a name before ".qn": "/a/.qn" and
    // "/a.qn/b" both fail.
    for (auto [p, yes] : {std::pair{"/a/b.qn", true}, {"/a/B.Qn", true}, {"/a/b.qnx", false}, {"/a/b", false},
                          {"/a/.qn", false}, {"/a.qn/b", false}, {"/a/b.q", false}, {"/a/b.json", false}})
        EXPECT_EQ(is_project_document(p), yes) << p;
}

// Two documents at once: both logged and announced in order, the second one kept; the rest
// logged and skipped.
TEST(OpenedDocuments, LoggedStoredAndAnnounced) {
    PendingOpen pending;
    Recorder r;
    std::ostringstream out;
    handle_opened({"file:///tmp/one.qn", "file:///tmp/notes.txt", "file://host/x.qn", "file:///tmp/Two%22.QN"}, pending,
                  r.emit(), out);
    EXPECT_EQ(out.str(),
              "[quarn-ko] RunEvent::Opened file:///tmp/one.qn\n"
              "[quarn-ko] RunEvent::Opened file:///tmp/notes.txt\n"
              "[quarn-ko] non e' un .qn, ignorato: /tmp/notes.txt\n"
              "[quarn-ko] RunEvent::Opened file://host/x.qn\n"
              "[quarn-ko] RunEvent::Opened file:///tmp/Two%22.QN\n");
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], (std::pair<std::string, std::string>{"quarn://open-project", "\"/tmp/one.qn\""}));
    // %22 decodes to a quote, which the JSON payload escapes; the stored path below keeps it raw.
    EXPECT_EQ(r.events[1].second, "\"/tmp/Two\\\".QN\"");
    EXPECT_EQ(pending.take(), "/tmp/Two\".QN");
    // There is a single slot: the second document replaced the first, and take() emptied it.
    EXPECT_EQ(pending.take(), std::nullopt);

    // A failed emit still stores the path.
    r.fail = "no window";
    handle_opened({"file:///tmp/z.qn"}, pending, r.emit(), out);
    EXPECT_EQ(pending.take(), "/tmp/z.qn");
}

TEST(Menu, TextsAndEvents) {
    const auto plain = app_menu_texts(false), beta = app_menu_texts(true);
    EXPECT_EQ(plain.product_name, "Ruxo");
    EXPECT_EQ(plain.quit, "Quit Ruxo");
    EXPECT_EQ(beta.about, "About Ruxo Beta");
    EXPECT_EQ(beta.hide, "Hide Ruxo Beta");
    EXPECT_EQ(beta.quit, "Quit Ruxo Beta");

    Recorder r;
    std::ostringstream err;
    handle_menu_event("quarn-keyboard-shortcuts", r.emit(), err);
    handle_menu_event("quarn-quit", r.emit(), err);
    handle_menu_event("close-window", r.emit(), err);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].first, "quarn://show-shortcuts");
    EXPECT_EQ(r.events[1].first, "quarn://quit-requested");
    EXPECT_EQ(r.events[1].second, "null");
    r.fail = "window gone";
    handle_menu_event("quarn-quit", r.emit(), err);
    // Comparing the whole stream also shows that the unknown "close-window" id and the successful
    // emits wrote nothing.
    EXPECT_EQ(err.str(), "[quarn-ko] impossibile emettere quarn://quit-requested: window gone\n");
}

TEST(JsonString, EscapesAndReplacesInvalidUtf8) {
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
    // The stray 0xff and the cut-off lead byte 0xc3 become one U+FFFD each.
    EXPECT_EQ(json_string("caf\xc3\xa9 \xff\xc3"), "\"caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd\"");
    // An encoded surrogate is invalid UTF-8, and each of its three bytes is replaced separately.
    EXPECT_EQ(json_string("\xed\xa0\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}
