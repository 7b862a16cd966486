// A program's command line and its standard output, one way for every program of the project.
//
// The command line: options are "--name" (a flag) or "--name VALUE" and "--name=VALUE" (an option
// that takes a value); a separate value is the next argument unless that one starts with "--".
// An option the command does not read, a value given to a flag, an option without its value (or
// with an empty one) and an argument the command does not take are usage errors that name the
// argument. "--" ends the options: every argument after it is an operand, whatever it looks like.
//
// Standard output: every byte a program prints there goes through one hook, written straight
// to the descriptor, its first failure kept (a full disk, a closed output, a reader gone). A run
// checks it before it publishes what it wrote, and the program's last step reports a failure
// nobody reported: a report that did not reach its reader is never a success.
#pragma once

#include <atomic>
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
// Reading the command line.

// One option a command reads: its name without the dashes, and whether it takes a value.
struct Option {
    std::string_view name;
    bool value = false;
};

// What a command line asks for.
struct Asked {
    std::vector<std::string> operands;                        // in order
    std::vector<std::pair<std::string, std::string>> given;  // the options in order; a flag's value is empty

    // Whether the option was given.
    bool has(std::string_view name) const;
    // The value of the last time the option was given; none when it was not.
    std::optional<std::string> value(std::string_view name) const;
    // Every value the option was given, in order.
    std::vector<std::string> values(std::string_view name) const;
};

// A usage error: its text in the program's language, the argument shown as messages show a name.
struct Refused {
    std::string text;
};

// Reads the arguments of a command against the options it reads; `operands`: whether it takes
// any (a command that takes none refuses one as an unexpected argument).
std::variant<Asked, Refused> read(const std::vector<std::string>& args, std::span<const Option> options,
                                  bool operands, Language language);

// What a command line asks before any command.
enum class Word { none, help, version };

// The first argument's word: "--help" and "--version", and with `short_words` also "-h",
// "help" and "-V". With `alone` a word is the only argument a program takes (an argument after
// it is unexpected); otherwise the arguments after it are not read.
std::variant<Word, Refused> first_word(const std::vector<std::string>& args, bool short_words, bool alone,
                                       Language language);

// The argument after the first one that is exactly `flag` (the whole argument, compared byte for
// byte, so "--flag=x" is not the flag): the empty text when the flag is the last argument, none
// when no argument is the flag. Programs whose flag takes whatever follows it as its value.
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
