// A path, or a user's text of any other kind, formatted into a message by fmt shows as
// shown::name shows it: safe by construction, with nothing to remember at the call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shown/shown.h"

namespace shown {

// A user's text (a file name, an argument, a document's or the environment's text) as a type of
// its own: formatted by fmt ("{}"), it shows as shown::name(text).
struct Name {
    std::string_view text;
};

}  // namespace shown

template <>
struct fmt::formatter<shown::Name> : fmt::formatter<std::string_view> {
    auto format(const shown::Name& name, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(shown::name(name.text), ctx);
    }
};

// A path formatted by fmt is a user's file name: shown, never as it stands.
template <>
struct fmt::formatter<std::filesystem::path> : fmt::formatter<std::string_view> {
    auto format(const std::filesystem::path& path, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(shown::name(path.native()), ctx);
    }
};
