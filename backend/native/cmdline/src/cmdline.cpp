// Reading a command line.
#include "cmdline/cmdline.h"

#include <algorithm>

#include "shown/shown.h"

namespace cmdline {
namespace {

bool italian(Language language) { return language == Language::italian; }

Refused unknown_option(std::string_view arg, Language language) {
    return {(italian(language) ? "opzione sconosciuta: " : "unknown option: ") + shown::name(arg)};
}

Refused missing_value(std::string_view name, Language language) {
    return {shown::name("--" + std::string(name)) + (italian(language) ? ": manca il valore" : ": missing value")};
}

Refused value_of_a_flag(std::string_view name, Language language) {
    return {shown::name("--" + std::string(name)) + (italian(language) ? " non vuole un valore" : " takes no value")};
}

Refused unexpected(std::string_view arg, Language language) {
    return {(italian(language) ? "argomento inatteso: " : "unexpected argument: ") + shown::name(arg)};
}

}  // namespace

bool Asked::has(std::string_view name) const {
    return std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == name; });
}

std::optional<std::string> Asked::value(std::string_view name) const {
    std::optional<std::string> last;
    for (const auto& [n, v] : given)
        if (n == name) last = v;
    return last;
}

std::vector<std::string> Asked::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : given)
        if (n == name) out.push_back(v);
    return out;
}

std::variant<Asked, Refused> read(const std::vector<std::string>& args, std::span<const Option> options,
                                  bool operands, Language language) {
    Asked asked;
    bool options_end = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!options_end && a == "--") {
            options_end = true;
            continue;
        }
        // An operand: after "--", a lone "-" (standard input's name) and anything without a dash.
        if (options_end || a.size() < 2 || a[0] != '-') {
            if (!operands) return unexpected(a, language);
            asked.operands.push_back(a);
            continue;
        }
        // No option of ours has a one-dash form.
        if (a[1] != '-') return unknown_option(a, language);
        const std::string_view body = std::string_view(a).substr(2);
        const size_t eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        const auto option =
            std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
        if (option == options.end())
            return unknown_option(a.substr(0, eq == std::string_view::npos ? a.size() : eq + 2), language);
        std::string value;
        if (!option->value) {
            if (eq != std::string_view::npos) return value_of_a_flag(name, language);
        } else if (eq != std::string_view::npos) {
            value = body.substr(eq + 1);
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
            value = args[++i];
        }
        // An empty value would quietly ask for something else: the current folder, nothing at all.
        if (option->value && value.empty()) return missing_value(name, language);
        asked.given.emplace_back(std::string(name), std::move(value));
    }
    return asked;
}

std::variant<Word, Refused> first_word(const std::vector<std::string>& args, bool short_words, bool alone,
                                       Language language) {
    if (args.empty()) return Word::none;
    const std::string& a = args[0];
    Word word = Word::none;
    if (a == "--help" || (short_words && (a == "-h" || a == "help"))) word = Word::help;
    if (a == "--version" || (short_words && a == "-V")) word = Word::version;
    if (word != Word::none && alone && args.size() > 1) return unexpected(args[1], language);
    return word;
}

std::optional<std::string> after_flag(const std::vector<std::string>& args, std::string_view flag) {
    const auto it = std::find(args.begin(), args.end(), flag);
    if (it == args.end()) return std::nullopt;
    return it + 1 != args.end() ? *(it + 1) : std::string();
}

std::vector<std::string> arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::vector<std::string> command_line(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + std::max(argc, 0));
}

}  // namespace cmdline
