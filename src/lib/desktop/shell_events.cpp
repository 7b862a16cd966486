/*
 * Turns desktop events into page events and holds the text handling they need. handle_opened takes
 * each address through document_path and is_project_document, then stores the path and emits it as
 * a JSON string. PendingOpen keeps the latest path for a page that was not listening yet, and its
 * mutex lets store and take run on different threads. Menu choices go straight from identifier to
 * event.
 */
#include "lib/desktop/shell_events.h"

#include <cstdio>
#include <utility>

#include "platform/desktop/text.h"
#include "shown/shown.h"

namespace quarn_ko::desktop_app {
namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t utf8_len(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is invalid and nothing past the end is touched.
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Refuses three-byte forms of characters that fit in two bytes (0xe0 0x80) and the surrogates
    // from U+D800 (0xed 0xa0).
    if (n == 3 && ((c == 0xe0 && b(i + 1) < 0xa0) || (c == 0xed && b(i + 1) >= 0xa0))) return 0;
    // Refuses four-byte forms of characters that fit in three, and values above U+10FFFF (0xf4
    // 0x90).
    if (n == 4 && ((c == 0xf0 && b(i + 1) < 0x90) || (c == 0xf4 && b(i + 1) >= 0x90))) return 0;
    return n;
}

}  // namespace

void PendingOpen::store(std::string p) {
    std::lock_guard lock(mutex);
    path = std::move(p);
}

std::optional<std::string> PendingOpen::take() {
    std::lock_guard lock(mutex);
    // A plain move would leave the optional engaged with an emptied string; the exchange makes the
    // next take return none.
    return std::exchange(path, std::nullopt);
}

VONTRA_HOUSE_EXCEPTION("a JSON string for the page, between the quote marks JSON gives every string",
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_len(text, i);
        if (n == 0) {
            // Replaces one bad byte and resumes at the next, so a lone 0x80 between "a" and "b"
            // costs neither letter.
            out += "\xef\xbf\xbd";
            ++i;
            continue;
        }
        const char c = text[i];
        if (n == 1 && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else if (n == 1 && static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out + "\"";
})

std::optional<std::string> document_path(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;  // not a hierarchical address
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view p = rest.substr(slash);
    // The query and fragment are cut before decoding, so an encoded %3F or %23 stays part of the
    // file name.
    p = p.substr(0, p.find_first_of("?#"));
    std::string path;
    for (size_t i = 0; i < p.size(); ++i) {
        // A percent sign without two hex digits after it is kept as it stands, so "/100%" stays
        // "/100%".
        if (p[i] == '%' && i + 2 < p.size() && ::desktop::hex_digit(p[i + 1]) >= 0 && ::desktop::hex_digit(p[i + 2]) >= 0) {
            const char c = static_cast<char>(::desktop::hex_digit(p[i + 1]) * 16 + ::desktop::hex_digit(p[i + 2]));
            if (c == '\0' || c == '/') return std::nullopt;  // a segment that is no path segment
            path += c;
            i += 2;
        } else {
            path += p[i];
        }
    }
    return path;
}

bool is_project_document(std::string_view path) {
    // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole text is the name.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    // Setting bit 0x20 folds ASCII capitals: 'Q' (0x51) becomes 'q' (0x71).
    return ext.size() == 2 && (ext[0] | 0x20) == 'q' && (ext[1] | 0x20) == 'n';
}

void handle_opened(const std::vector<std::string>& urls, PendingOpen& pending, const Emit& emit, std::ostream& out) {
    for (const std::string& url : urls) {
        out << "[quarn-ko] RunEvent::Opened " << shown::name(url) << "\n" << std::flush;
        auto path = document_path(url);
        if (!path) continue;
        if (!is_project_document(*path)) {
            out << "[quarn-ko] non e' un .qn, ignorato: " << shown::name(*path) << "\n" << std::flush;
            continue;
        }
        // Stored before the event goes out, so a listener that asks at once finds it. Of several
        // documents, the last stays pending.
        pending.store(*path);
        (void)emit("quarn://open-project", json_string(*path));  // a failed emit is ignored
    }
}

AppMenuTexts app_menu_texts(bool side_build) {
    const std::string name = side_build ? "Ruxo Beta" : "Ruxo";
    return {name, "About " + name, "Hide " + name, "Quit " + name};
}

void handle_menu_event(std::string_view item_id, const Emit& emit, std::ostream& err) {
    const char* event = item_id == kShortcutsItem ? "quarn://show-shortcuts"
                        : item_id == kQuitItem    ? "quarn://quit-requested"
                                                  : nullptr;
    // Identifiers other than the two constants are ignored without a log line.
    if (!event) return;
    if (auto failed = emit(event, "null")) err << "[quarn-ko] impossibile emettere " << event << ": " << *failed << "\n" << std::flush;
}

}  // namespace quarn_ko::desktop_app
