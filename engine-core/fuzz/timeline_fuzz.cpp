// Any text either loads as a timeline that writes and reads back unchanged, or is refused
// with a message in one of the documented forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/timeline.h"

namespace {

using namespace engine::timeline;

bool known_form(std::string_view m) {
    const std::string_view at_line = " at line ";
    if (m.starts_with("timeline illeggibile: "))
        return m.find(at_line) != std::string_view::npos && m.find(" column ") != std::string_view::npos;
    return m.starts_with("schema_version ") || m.starts_with("sample_rate ") ||
           m == "clipclock requires a video lane" || m.starts_with("clipclock ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto t = load_json(text);
    if (!t) {
        if (!known_form(t.error().text())) std::abort();
        return 0;
    }
    const auto back = load_json(to_json(*t));
    if (!back || !(*back == *t)) std::abort();
    return 0;
}
