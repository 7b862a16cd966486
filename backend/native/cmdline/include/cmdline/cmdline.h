// A program's command line and its standard output, one way for every program of the project.
//
// The command line: each program declares its own table (`Program`): its commands, the options
// each reads with the type of their values and the range they must lie in, how many operands
// it takes, and the texts and the rules of its usage errors, as its documentation fixes them
// (what a lone "--" means, whether a value may start with "--", how a missing value is worded,
// what a usage error prints). The reader applies the table and gives typed values: no program
// reads an argument or parses a number of its command line itself.
//
// Rules every program shares: an option the command does not read (named as another command's
// where it is one), a value given to a flag, an option without its value (or with an empty one),
// a value that is not of the option's type, or lies outside its range or its type's, and an
// argument the command does not take are usage errors that name the argument; "--name=VALUE"
// reads as "--name VALUE"; "--help" after a command's word asks for the help; the whole command
// line is read before anything is done.
//
// Standard output: every byte a program prints there goes through one hook, written straight
// to the descriptor, its first failure kept (a full disk, a closed output, a reader gone). A run
// checks it before it publishes what it wrote, and the program's last step reports a failure
// nobody reported: a report that did not reach its reader is never a success.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cmdline {

// The language of a program's messages.
enum class Language { italian, english };

// ---------------------------------------------------------------------------------------------
// A program's table.

// What an option's value is.
enum class Kind {
    flag,      // no value
    text,      // any text but the empty one
    count,     // an unsigned 64-bit integer: an optional "+", then decimal digits
    integer,   // a signed 64-bit integer: an optional "+" or "-", then decimal digits
    decimal,   // a 64-bit float (the program's decimal syntax, below)
    choice,    // one of the option's `choices`, byte for byte
};

// The range a number must lie in; an open end leaves its bound out. Not-a-number lies in none
// that is declared; an option without one takes every value its kind reads.
struct Range {
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
    bool low_open = false;
    bool high_open = false;
};

// One option a command reads: its name without the dashes, its kind and, for a number, its
// range; for a choice, the texts it takes and the refusal of another ("{}": the value). An
// option `alone` is the only argument when given (no operand is then needed).
struct Option {
    std::string_view name;
    Kind kind = Kind::flag;
    Range range{};
    std::span<const std::string_view> choices{};
    std::string_view not_a_choice{};
    bool alone = false;
};

// One command: the word that names it (empty for a program without commands), its options and
// how many operands it takes.
struct Command {
    std::string_view word;
    std::span<const Option> options;
    size_t min_operands = 0;
    size_t max_operands = 0;
};

// How a program's arguments are told apart.
enum class Dashes {
    two,   // "--name" is an option; anything else (a lone "-", "-x") is an operand
    one,   // anything that starts with "-" (a lone "-" too) is an option
    none,  // no options: every argument is an operand
};

// What a lone "--" is.
enum class LoneDashes {
    refused,       // a usage error of its own (`Texts::lone_dashes`)
    option,        // an option without a name, which no command reads
    operand,       // an operand like any other
};

// How a decimal value is written.
enum class Decimals {
    plain,  // an optional "+", digits with a fraction and an exponent, inf, infinity and nan in
            // any case; no hexadecimal, no "nan(...)", no blanks
    c,      // as the C library reads a number in the C locale, whole; no leading blank
};

// The texts of a program's usage errors, "{}" filled in order. Empty texts where the program
// prints its usage line alone.
struct Texts {
    std::string_view unknown_command{};  // the word, shown
    std::string_view unknown_option{};   // the option as typed up to its "=", shown
    // An option of the program that this command does not read: the option as typed up to its
    // "=", shown, then the words of the commands that read it, joined by `or`. Empty: as an
    // unknown option.
    std::string_view other_command{};
    std::string_view or_word{};          // joins the commands' words ("o", "or")
    std::string_view unexpected{};       // the argument, shown
    std::string_view missing_value{};    // the option's name without dashes
    std::string_view flag_value{};       // the option's name without dashes
    std::string_view not_a_number{};     // the name without dashes, the value (`Program::quote_values`)
    std::string_view out_of_range{};     // the name without dashes, the value: outside the option's
                                         // range, or too large (or too small) for its type
    std::string_view lone_dashes{};      // (with LoneDashes::refused)
};

// How a usage error is printed.
enum class Form {
    message_then_usage,  // "<program>: <text>" and an empty line on standard error, the usage
                         // text on standard output
    usage_line,          // the usage line alone (the program's `usage`, then a newline), on
                         // standard error
};

// A program's command line: its commands and the rules and texts its readers rely on.
struct Program {
    std::string_view name;
    std::string_view usage;
    Form form = Form::message_then_usage;
    std::span<const Command> commands;
    Texts texts{};
    Dashes dashes = Dashes::two;
    LoneDashes lone_dashes = LoneDashes::option;
    Decimals decimals = Decimals::plain;
    // A value option takes the next argument whatever it looks like; otherwise one that starts
    // with "--" is no value, and the option is without one.
    bool value_takes_anything = false;
    // Values in messages between quotes (shown::quoted), else as names show (shown::name).
    bool quote_values = false;
    // A value that is not of its option's type or range is an ordinary error of the command
    // (status 1, no usage text), else a usage error.
    bool bad_values_fail = false;
    // A repeated option's values joined with "," (a repeated list adds to it), else the last one.
    bool joins_repeats = false;
    // "-h", "help" and "-V" answer as "--help" and "--version" do.
    bool short_words = true;
    // "--help" or "--version" is the only argument (another one is a usage error); otherwise the
    // arguments after it are not read.
    bool words_alone = false;
};

// ---------------------------------------------------------------------------------------------
// Reading the command line.

// What a command line asks before any command.
enum class Word { none, help, version };

// A typed value: none for a flag, the text of a text or a choice, a number.
using Value = std::variant<std::monostate, std::string, uint64_t, int64_t, double>;

// One option as given: its name, its text as typed (the last one, or the repeats joined), each
// text it was given in order, and its value.
struct Given {
    std::string name;
    std::string text;
    std::vector<std::string> each;
    Value value;
};

// What a command line asks for.
struct Asked {
    Word word = Word::none;
    const Command* command = nullptr;  // none with a word, or when there is no argument at all
    std::vector<std::string> operands;  // in order
    std::vector<Given> given;           // the options, each once, in the order first given

    // Whether the option was given.
    bool has(std::string_view name) const;
    // The option's text as typed; none when it was not given.
    std::optional<std::string> text(std::string_view name) const;
    // Every text the option was given, in order.
    std::vector<std::string> texts(std::string_view name) const;
    // A number option's value; `fallback` when it was not given.
    uint64_t count(std::string_view name, uint64_t fallback) const;
    int64_t integer(std::string_view name, int64_t fallback) const;
    double decimal(std::string_view name, double fallback) const;
};

// A usage error: its text in the program's words (empty where the program prints its usage
// alone), the argument shown as messages show a name.
struct Refused {
    std::string text;
    bool usage = true;  // false: an ordinary error (Program::bad_values_fail)
};

// Reads the program's arguments (the program's name left out) against its table. A program
// with commands takes its command word first; the options are read before the word is
// checked, against the options of every command when the word is none of them.
std::variant<Asked, Refused> read(const Program& program, const std::vector<std::string>& args);

// What a usage error prints: on standard error, and on standard output; its status is 2. An
// ordinary error (a refusal that is no usage error) prints "<program>: <text>" on standard error
// alone; its status is 1.
struct UsageError {
    std::string err;
    std::string out;
};
UsageError usage_error(const Program& program, const Refused& refused);

// The numbers of the command line, as the reader takes them in any other place of an argument
// (a piece of a list, a side of a size): none when the text is not one. `too_large` (when given)
// is set when the text is a number that its type cannot hold (a decimal's too small one too).
std::optional<uint64_t> count(std::string_view text, bool* too_large = nullptr);
std::optional<int64_t> integer(std::string_view text, bool* too_large = nullptr);
std::optional<double> decimal(std::string_view text, Decimals syntax = Decimals::plain, bool* too_large = nullptr);

// The argument after the first argument that is exactly `flag` (the empty text when the flag is
// the last argument); none when no argument is the flag. The flag joined to a value by "=" is
// not the flag. Programs whose flag takes whatever follows it as its value.
std::optional<std::string> after_flag(const std::vector<std::string>& args, std::string_view flag);

// The arguments of `main`, the program's name left out.
std::vector<std::string> arguments(int argc, char** argv);
// The whole command line of `main`, the program's name first.
std::vector<std::string> command_line(int argc, char** argv);

// ---------------------------------------------------------------------------------------------
// Standard output.

// A descriptor written through, keeping its first failure: once a write failed nothing more is
// written. Writes from several threads go out one after another, each whole.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Writes all of `bytes` (interrupted and short writes taken up again): false once a write
    // failed.
    bool put(std::string_view bytes);
    // 0, or the system's error number of the first failed write.
    int error() const { return error_.load(); }
    // The failure, told by the caller: the hook's last step then leaves it alone.
    void mark_told() { told_.store(true); }
    bool told() const { return told_.load(); }

private:
    int fd_;
    std::mutex lock_;
    std::atomic<int> error_{0};
    std::atomic<bool> told_{false};
};

// The process's standard output.
Output& standard_output();

// A program's start: the process made ready to write (userfile::prepare_process: a file-size
// limit and, with `broken_pipe_fails`, a reader that leaves are failed writes; a closed standard
// descriptor never becomes a file the program opens), and the program's name and language kept
// for the hook's messages.
void begin(std::string_view program, Language language, bool broken_pipe_fails);

// Prints `text` on standard output: false once standard output failed.
bool say(std::string_view text);

// Standard output's failure as the program says it ("scrittura su standard output fallita:
// No space left on device", "cannot write standard output: ..."), none while nothing failed.
std::optional<std::string> failure();

// Before a run publishes what it wrote: standard output's failure, which the caller reports as
// its own error (status 1, nothing published); none when everything printed so far went out.
std::optional<std::string> check_before_publishing();

// The program's last step, with the status it ends with: a failure of standard output that
// nobody reported is reported on standard error ("<program>: <failure>"), and a status 0 becomes 1.
int end(int status);

// An output stream over a hook: what is written into it goes out at every flush and in pieces
// of 4 KiB.
class Stream : public std::ostream {
public:
    explicit Stream(Output& output);
    ~Stream() override;

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(Output& output) : output_(output) {}
        int sync() override;

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        Output& output_;
        std::string pending_;
    };
    Buffer buffer_;
};

}  // namespace cmdline
