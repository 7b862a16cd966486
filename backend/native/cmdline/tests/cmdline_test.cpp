#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmdline/cmdline.h"

namespace {

using cmdline::Language;

const cmdline::Option kOptions[] = {{"dir", true}, {"start", true}, {"keep"}};

// The command line as the reader answers it: the operands and options it read ("op:" and
// "name=value" in order), or its refusal.
std::string answer(const std::vector<std::string>& args, bool operands = true, Language language = Language::italian) {
    const auto read = cmdline::read(args, kOptions, operands, language);
    if (const auto* r = std::get_if<cmdline::Refused>(&read)) return "refused: " + r->text;
    const auto& asked = std::get<cmdline::Asked>(read);
    std::string out;
    for (const auto& o : asked.operands) out += "op:" + o + " ";
    for (const auto& [name, value] : asked.given) out += name + "=" + value + " ";
    return out;
}

TEST(Read, OptionsValuesAndOperands) {
    struct Case {
        std::vector<std::string> args;
        std::string read;
    };
    const Case cases[] = {
        {{"a", "--dir", "D", "b", "--keep"}, "op:a op:b dir=D keep= "},
        {{"--dir=D=E", "--start=-5", "--start", "-7"}, "dir=D=E start=-5 start=-7 "},
        // A separate value never starts with "--": the option is then without one.
        {{"--dir", "--keep"}, "refused: --dir: manca il valore"},
        {{"--dir", "--"}, "refused: --dir: manca il valore"},
        {{"--dir"}, "refused: --dir: manca il valore"},
        {{"--dir="}, "refused: --dir: manca il valore"},
        {{"--dir", ""}, "refused: --dir: manca il valore"},
        {{"--keep=yes"}, "refused: --keep non vuole un valore"},
        {{"--keep", "x"}, "op:x keep= "},
        {{"--kep"}, "refused: opzione sconosciuta: --kep"},
        {{"--dri=D"}, "refused: opzione sconosciuta: --dri"},
        {{"-k"}, "refused: opzione sconosciuta: -k"},
        {{"--x\x1b[2J"}, "refused: opzione sconosciuta: \"--x\\u{1b}[2J\""},
        // "--" ends the options; a lone "-" is an operand.
        {{"--", "--dir", "-"}, "op:--dir op:- "},
        {{"-", "--keep"}, "op:- keep= "},
    };
    for (const Case& c : cases) EXPECT_EQ(answer(c.args), c.read) << c.args[0];
    EXPECT_EQ(answer({"--keep", "x"}, false), "refused: argomento inatteso: x");
    EXPECT_EQ(answer({"--", "--keep"}, false), "refused: argomento inatteso: --keep");
    EXPECT_EQ(answer({"--kep"}, true, Language::english), "refused: unknown option: --kep");
    EXPECT_EQ(answer({"--dir"}, true, Language::english), "refused: --dir: missing value");
    EXPECT_EQ(answer({"--keep=1"}, true, Language::english), "refused: --keep takes no value");
    EXPECT_EQ(answer({"x"}, false, Language::english), "refused: unexpected argument: x");

    const auto asked = std::get<cmdline::Asked>(cmdline::read({"--dir", "a", "--dir=b", "--keep"}, kOptions, false,
                                                              Language::italian));
    EXPECT_EQ(asked.value("dir"), "b");
    EXPECT_EQ(asked.values("dir"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(asked.has("keep"));
    EXPECT_FALSE(asked.has("start"));
    EXPECT_EQ(asked.value("start"), std::nullopt);
}

TEST(Read, FirstWordAndFlagValue) {
    const auto word = [](std::vector<std::string> args, bool short_words, bool alone) -> std::string {
        const auto w = cmdline::first_word(args, short_words, alone, Language::english);
        if (const auto* r = std::get_if<cmdline::Refused>(&w)) return r->text;
        return std::get<cmdline::Word>(w) == cmdline::Word::help      ? "help"
               : std::get<cmdline::Word>(w) == cmdline::Word::version ? "version"
                                                                      : "none";
    };
    EXPECT_EQ(word({}, true, false), "none");
    EXPECT_EQ(word({"--help", "x"}, false, false), "help");
    EXPECT_EQ(word({"help"}, true, false), "help");
    EXPECT_EQ(word({"help"}, false, true), "none");
    EXPECT_EQ(word({"-V"}, true, false), "version");
    EXPECT_EQ(word({"-V"}, false, true), "none");
    EXPECT_EQ(word({"--version", "x"}, false, true), "unexpected argument: x");
    EXPECT_EQ(word({"x", "--help"}, true, false), "none");

    EXPECT_EQ(cmdline::after_flag({"p", "--f=x", "--f", "--g", "--f", "y"}, "--f"), "--g");
    EXPECT_EQ(cmdline::after_flag({"p", "--f"}, "--f"), "");
    EXPECT_EQ(cmdline::after_flag({"p", "--f=x"}, "--f"), std::nullopt);
}

// A write that fails is kept, and nothing is written after it.
TEST(Output, KeepsTheFirstFailure) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    cmdline::Output out(fds[1]);
    EXPECT_TRUE(out.put("one\n"));
    char buf[8] = {};
    ASSERT_EQ(::read(fds[0], buf, sizeof buf), 4);
    ::close(fds[0]);
    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    EXPECT_FALSE(out.put("two\n"));
    EXPECT_FALSE(out.put(""));
    EXPECT_EQ(out.error(), EPIPE);

    // Through a stream: what is written goes out at a flush, and a piece that fails fails it.
    cmdline::Stream stream(out);
    stream << "lost\n" << std::flush;
    EXPECT_FALSE(stream.good());
    ::sigaction(SIGPIPE, &before, nullptr);
    ::close(fds[1]);
}

}  // namespace
