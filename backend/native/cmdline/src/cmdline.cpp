// Reading a command line against a program's table.
#include "cmdline/cmdline.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "cnum/cnum.h"
#include "shown/shown.h"

namespace cmdline {
namespace {

// `form` with each "{}" filled by the next of `values`.
std::string filled(std::string_view form, std::initializer_list<std::string_view> values) {
    // A value put in is not scanned again, so an argument that itself holds "{}" stays as it is.
    // Once the values run out, a further "{}" is copied as plain text: "a {} b {}" with the one
    // value "x" gives "a x b {}".
    std::string out;
    auto next = values.begin();
    for (size_t i = 0; i < form.size(); ++i) {
        // compare stops at the end of the text, so a "{" in last place is compared alone, does not
        // match and is copied.
        if (form.compare(i, 2, "{}") == 0 && next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += form[i];
        }
    }
    return out;
}

Refused refused(std::string_view form, std::initializer_list<std::string_view> values) {
    return {filled(form, values)};
}

// The empty text is refused too. The integer parsers call this before from_chars, so a sign or a
// blank left in the text is caught here.
bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool in_range(double v, const Range& r) {
    // No range declared: every value, not-a-number too, is the command's to judge.
    const bool declared = std::isfinite(r.low) || std::isfinite(r.high) || r.low_open || r.high_open;
    if (!declared) return true;
    // Not-a-number fails both comparisons, so a declared range refuses it. A bound left infinite
    // and closed lets infinity through: with low 0 and the default high, inf passes and -0.5 does
    // not.
    const bool low = r.low_open ? v > r.low : v >= r.low;
    const bool high = r.high_open ? v < r.high : v <= r.high;
    return low && high;
}

// The pointer leads into the storage behind `options` and is good only as long as that storage is
// neither freed nor moved.
const Option* find(std::span<const Option> options, std::string_view name) {
    const auto it = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
    return it == options.end() ? nullptr : &*it;
}

// The options of every command, each name once (the first command's declaration of it).
std::vector<Option> every_option(const Program& program) {
    // The options are copied, so the caller must keep this vector alive while it holds pointers
    // found in it.
    std::vector<Option> all;
    for (const Command& c : program.commands)
        for (const Option& o : c.options)
            if (!find(all, o.name)) all.push_back(o);
    return all;
}

// The option's text turned into its value, or the refusal in the program's words.
std::variant<Value, Refused> typed(const Program& program, const Option& option, const std::string& text) {
    const std::string_view name = option.name;
    const std::string shown_value = program.quote_values ? shown::quoted(text) : shown::name(text);
    // A number its type cannot hold is out of range, not "not a number".
    bool too_large = false;
    // Captures by reference and so reads `too_large` as the parser left it: for a count,
    // 18446744073709551616 is worded as out of range and "12x" as not a number.
    const auto not_a_number = [&] {
        return refused(too_large ? program.texts.out_of_range : program.texts.not_a_number, {name, shown_value});
    };
    // The number becomes a double only for the range test; the value keeps the parser's own type,
    // which the typed getters later look for.
    const auto ranged = [&](auto v) -> std::variant<Value, Refused> {
        if (!in_range(static_cast<double>(v), option.range)) return refused(program.texts.out_of_range, {name, shown_value});
        return Value(v);
    };
    switch (option.kind) {
        case Kind::flag: return Value();
        case Kind::text: return Value(text);
        case Kind::choice:
            // The refusal's text comes from the option, not from the program's texts, so each
            // choice can word its own.
            if (std::find(option.choices.begin(), option.choices.end(), text) == option.choices.end())
                return refused(option.not_a_choice, {shown_value});
            return Value(text);
        case Kind::count: {
            const auto v = count(text, &too_large);
            if (!v) return not_a_number();
            return ranged(*v);
        }
        case Kind::integer: {
            const auto v = integer(text, &too_large);
            if (!v) return not_a_number();
            return ranged(*v);
        }
        case Kind::decimal: {
            const auto v = decimal(text, program.decimals, &too_large);
            if (!v) return not_a_number();
            return ranged(*v);
        }
    }
    return Value();
}

// The words of the commands other than `command` that read the option `name`, joined by the
// program's word for "or"; empty when none does.
std::string commands_reading(const Program& program, const Command* command, std::string_view name) {
    std::string words;
    for (const Command& c : program.commands) {
        // Commands are told apart by address, so `command` must point into `program.commands`, as
        // the pointer set in read does.
        if (&c == command || !find(c.options, name)) continue;
        if (!words.empty()) words += " " + std::string(program.texts.or_word) + " ";
        words += c.word;
    }
    return words;
}

const Given* find_given(const Asked& asked, std::string_view name) {
    const auto it = std::find_if(asked.given.begin(), asked.given.end(), [&](const Given& g) { return g.name == name; });
    return it == asked.given.end() ? nullptr : &*it;
}

template <class T>
T number(const Asked& asked, std::string_view name, T fallback) {
    const Given* g = find_given(asked, name);
    if (g == nullptr) return fallback;
    // The type must match exactly: asking for a count from an option declared as an integer gives
    // the fallback, just as if it had not been given.
    const T* v = std::get_if<T>(&g->value);
    return v ? *v : fallback;
}

}  // namespace

bool Asked::has(std::string_view name) const { return find_given(*this, name) != nullptr; }

// A flag that was given has an empty text, which is not the same as none.
std::optional<std::string> Asked::text(std::string_view name) const {
    const Given* g = find_given(*this, name);
    if (g == nullptr) return std::nullopt;
    return g->text;
}

std::vector<std::string> Asked::texts(std::string_view name) const {
    const Given* g = find_given(*this, name);
    return g ? g->each : std::vector<std::string>();
}

uint64_t Asked::count(std::string_view name, uint64_t fallback) const { return number(*this, name, fallback); }
int64_t Asked::integer(std::string_view name, int64_t fallback) const { return number(*this, name, fallback); }
double Asked::decimal(std::string_view name, double fallback) const { return number(*this, name, fallback); }

// Drops one "+" at most: "+5" is 5, while "++5" and "-5" fail the digits test.
std::optional<uint64_t> count(std::string_view text, bool* too_large) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    uint64_t v = 0;
    // Returns before `too_large` is touched, so a caller that reads the flag must set it to false
    // first, as typed does.
    if (!digits(text)) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (too_large) *too_large = ec == std::errc::result_out_of_range;
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<int64_t> integer(std::string_view text, bool* too_large) {
    // One sign at most: "+" or "-".
    const bool plus = !text.empty() && text.front() == '+';
    // from_chars reads a "-" but no "+", so the plus is dropped here and a minus is left for it.
    if (plus) text.remove_prefix(1);
    // After a plus this stays 0, so in "+-5" the minus reaches the digits test and the text is
    // refused. Leaving the minus in place for from_chars lets -9223372036854775808 be read, whose
    // digits alone would not fit.
    const size_t sign = !plus && !text.empty() && text.front() == '-' ? 1 : 0;
    int64_t v = 0;
    if (!digits(text.substr(sign))) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (too_large) *too_large = ec == std::errc::result_out_of_range;
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<double> decimal(std::string_view text, Decimals syntax, bool* too_large) {
    if (too_large) *too_large = false;
    if (syntax == Decimals::c) {
        // The whole text, as strtod reads it in the C locale; a leading blank is no number.
        const std::string copy(text);
        // A text with a zero byte inside would look shorter to strtod, so its length as a C string
        // must equal its full length. The blank is tested here because strtod skips leading ones.
        if (copy.empty() || copy.size() != std::char_traits<char>::length(copy.c_str()) ||
            std::isspace(static_cast<unsigned char>(copy[0])))
            return std::nullopt;
        char* end = nullptr;
        errno = 0;
        const double v = cnum::strtod(copy.c_str(), &end);
        if (end != copy.c_str() + copy.size()) return std::nullopt;
        // ERANGE alone is not enough: a result that is tiny but not zero can set it too, and is
        // kept. Only an overflow to infinity or an underflow to zero is out of range.
        if (errno == ERANGE && (std::isinf(v) || v == 0)) {
            if (too_large) *too_large = true;
            return std::nullopt;
        }
        return v;
    }
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this test "+-5" would lose its plus and then be read as -5.
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    // from_chars would take "nan(...)" as a number; barring the parenthesis keeps plain "nan"
    // alone.
    if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // Comes before the range test so that trailing text wins: "1e400" is too large, but "1e400x"
    // is simply not a number and leaves the flag false.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range && too_large) *too_large = true;
    if (ec != std::errc()) return std::nullopt;
    return v;
}

// Works in stages, and their order decides which error is told. The arguments are walked once,
// refusing unknown options, missing values and surplus operands on the spot; then come the unknown
// command word, an option that must stand alone and the minimum of operands. Values are typed
// last, so a bad number is reported only when the shape of the line is right.
std::variant<Asked, Refused> read(const Program& program, const std::vector<std::string>& args) {
    const Texts& texts = program.texts;
    Asked asked;
    if (!args.empty()) {
        const std::string& a = args[0];
        const bool short_words = program.short_words;
        // Only the first argument is tested here, before any command is looked up, so these words
        // win over a command of the same name.
        if (a == "--help" || (short_words && (a == "-h" || a == "help"))) asked.word = Word::help;
        if (a == "--version" || (short_words && a == "-V")) asked.word = Word::version;
        if (asked.word != Word::none) {
            if (program.words_alone && args.size() > 1) return refused(texts.unexpected, {shown::name(args[1])});
            return asked;
        }
    }
    // The command: named by the first argument, or the program's only one.
    const bool worded = !program.commands.empty() && !program.commands.front().word.empty();
    size_t from = 0;
    std::optional<std::string> unknown_word;
    if (worded) {
        // Neither a word nor a command is set, which is how the caller recognises an empty command
        // line.
        if (args.empty()) return asked;
        from = 1;
        for (const Command& c : program.commands)
            if (c.word == args[0]) asked.command = &c;
        if (!asked.command) unknown_word = args[0];
    } else if (!program.commands.empty()) {
        asked.command = &program.commands.front();
    }
    // An unknown command's options are read against every command's.
    const std::vector<Option> all = every_option(program);
    const std::span<const Option> options = asked.command ? asked.command->options : std::span<const Option>(all);
    size_t max_operands = 0, min_operands = 0;
    if (asked.command) {
        max_operands = asked.command->max_operands;
        min_operands = asked.command->min_operands;
    } else {
        // With an unknown word the largest allowance of the commands applies, so that surplus
        // operands do not easily hide the real error. The minimum stays 0, as the word is refused
        // before it is tested.
        for (const Command& c : program.commands) max_operands = std::max(max_operands, c.max_operands);
    }

    const Option* alone = nullptr;
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool is_option = false;
        if (a == "--") {
            if (program.lone_dashes == LoneDashes::refused) return refused(texts.lone_dashes, {});
            is_option = program.lone_dashes == LoneDashes::option;
        } else if (program.dashes == Dashes::two) {
            is_option = a.starts_with("--");
        } else if (program.dashes == Dashes::one) {
            is_option = a.starts_with("-");
        }
        if (!is_option) {
            // Refuses the first operand beyond the limit: with a maximum of 1, "a b" names "b".
            if (asked.operands.size() == max_operands) return refused(texts.unexpected, {shown::name(a)});
            asked.operands.push_back(a);
            continue;
        }
        // Only "--name" names an option: "-x" is one no command reads.
        const std::string_view body = a.starts_with("--") ? std::string_view(a).substr(2) : std::string_view();
        // A position within `body`, which is two characters behind `a`. For "--size=3" it is 4,
        // and the first 4 + 2 characters of the argument give "--size" for the messages below.
        const size_t eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        // "--help" after a command's word asks for the help, as before it; after a word that names
        // no command, that word is the error.
        if (worded && a == "--help") {
            if (!asked.command) continue;
            // A fresh answer, so that no operand or option read so far goes out with the help.
            Asked help;
            help.word = Word::help;
            return help;
        }
        const Option* option = a.starts_with("--") ? find(options, name) : nullptr;
        if (option == nullptr) {
            const std::string as_typed = shown::name(a.substr(0, eq == std::string_view::npos ? a.size() : eq + 2));
            // Another command's option is named as one: "--hours vale solo con bench".
            const std::string others = asked.command && a.starts_with("--") && !texts.other_command.empty()
                                           ? commands_reading(program, asked.command, name)
                                           : std::string();
            if (!others.empty()) return refused(texts.other_command, {as_typed, others});
            return refused(texts.unknown_option, {as_typed});
        }
        std::string text;
        if (option->kind == Kind::flag) {
            if (eq != std::string_view::npos) return refused(texts.flag_value, {name});
        } else if (eq != std::string_view::npos) {
            // Cuts at the first "=" only: "--set=a=b" gives the value "a=b".
            text = body.substr(eq + 1);
        } else if (i + 1 < args.size() && (program.value_takes_anything || !args[i + 1].starts_with("--"))) {
            // Moves the loop past the value, so it is not read again as an operand or an option.
            // When no branch applies the text stays empty and is refused below, as "--name=" is.
            text = args[++i];
        }
        // An empty value would quietly ask for something else: the current folder, nothing at all.
        if (option->kind != Kind::flag && text.empty()) return refused(texts.missing_value, {name});
        if (option->alone) alone = option;
        const auto it = std::find_if(asked.given.begin(), asked.given.end(), [&](const Given& g) { return g.name == name; });
        if (it == asked.given.end()) {
            asked.given.push_back({std::string(name), text, {text}, Value()});
        } else {
            it->each.push_back(text);
            // With "3" and then "4" the text becomes "3,4" when repeats are joined, else "4". This
            // final text is the one that gets typed; `each` keeps both.
            it->text = program.joins_repeats ? it->text + "," + text : text;
        }
    }
    if (unknown_word) return refused(texts.unknown_command, {shown::name(*unknown_word)});
    if (alone && args.size() - from > 1) {
        // Names the argument that is not the lone option: both "--list extra" and "extra --list"
        // name "extra".
        const std::string& other = args[from] == "--" + std::string(alone->name) ? args[from + 1] : args[from];
        return refused(texts.unexpected, {shown::name(other)});
    }
    // Too few operands are refused without a text. An option that stands alone lifts the minimum.
    if (!alone && asked.operands.size() < min_operands) return Refused{};
    for (Given& g : asked.given) {
        // The lookup cannot fail: a name gets into `given` only after it was found in these same
        // options.
        auto value = typed(program, *find(options, g.name), g.text);
        if (auto* r = std::get_if<Refused>(&value)) return Refused{r->text, !program.bad_values_fail};
        g.value = std::get<Value>(std::move(value));
    }
    return asked;
}

// Only builds the two texts; printing them and ending with the right status is left to the caller.
UsageError usage_error(const Program& program, const Refused& refused) {
    if (program.form == Form::usage_line) return {std::string(program.usage) + "\n", ""};
    if (!refused.usage) return {std::string(program.name) + ": " + refused.text + "\n", ""};
    return {std::string(program.name) + ": " + refused.text + "\n\n", std::string(program.usage)};
}

// Stops at the first match and does not look at what follows: for "-c", the arguments "-c -v -c x"
// give "-v".
std::optional<std::string> after_flag(const std::vector<std::string>& args, std::string_view flag) {
    const auto it = std::find(args.begin(), args.end(), flag);
    if (it == args.end()) return std::nullopt;
    return it + 1 != args.end() ? *(it + 1) : std::string();
}

std::vector<std::string> arguments(int argc, char** argv) {
    // With argc 0 there is no program name to skip, and argv + 1 would lie past the range's end.
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::vector<std::string> command_line(int argc, char** argv) {
    // A negative argc is raised to 0, which gives an empty range instead of an inverted one.
    return std::vector<std::string>(argv, argv + std::max(argc, 0));
}

}  // namespace cmdline
