/*
 * Checks the command-line reader with tables of arguments and expected answers, then how Output
 * and Stream keep an error, on a real pipe. The helper answer flattens what cmdline::read returns
 * into one string, so a case is a single comparison whether the line was accepted or refused. Two
 * of the programs share their commands and texts, so a difference between their answers comes from
 * their settings. Typed getters, usage errors and after_flag are checked directly.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmdline/cmdline.h"

namespace {

using cmdline::Kind;

constexpr std::string_view kFormats[] = {"s24le", "f32le"};
// An option without a kind, such as keep, is a flag: --keep=yes is refused. The range of gain
// includes -120, while 0.5 and nan fall outside. The refusal of format is its own text, with {}
// replaced by the typed value.
constexpr cmdline::Option kRender[] = {
    {"dir", Kind::text},       {"start", Kind::integer}, {"block", Kind::count},
    {"hours", Kind::decimal},  {"keep"},
    {"format", Kind::choice, {}, kFormats, "--format {}: solo s24le o f32le"},
    {"gain", Kind::decimal, {.low = -120, .high = 0}}};
// keep stands here and in kRender, lanes only here. A refusal lists the commands that own the
// option, so selftest --keep names both render and bench.
constexpr cmdline::Option kBench[] = {{"lanes", Kind::count}, {"keep"}};
constexpr cmdline::Option kSelftest[] = {{"offline"}};
// The two numbers bound the operands: render takes up to two, so the third of a b c is refused.
// bench leaves them out and refuses its first.
constexpr cmdline::Command kCommands[] = {{"render", kRender, 0, 2}, {"bench", kBench}, {"selftest", kSelftest}};
// The {} are filled in order: other_command gets the option, then its commands joined by or_word.
// unknown_option receives the argument with its dashes, while texts written with --{} receive the
// bare name.
constexpr cmdline::Texts kTexts = {.unknown_command = "sottocomando sconosciuto: {}",
                                   .unknown_option = "opzione sconosciuta: {}",
                                   .other_command = "{} vale solo con {}",
                                   .or_word = "o",
                                   .unexpected = "argomento inatteso: {}",
                                   .missing_value = "--{}: manca il valore",
                                   .flag_value = "--{} non vuole un valore",
                                   .not_a_number = "--{}: `{}` non e' un numero",
                                   .out_of_range = "--{}: {} fuori misura",
                                   .lone_dashes = "`--` da solo non vuol dire niente"};
// Two programs of one table: the first refuses a lone "--" and never takes "--x" as a value;
// the second takes any next argument as a value, quotes values and joins repeats.
constexpr cmdline::Program kStrict{.name = "strict", .usage = "USO\n", .commands = kCommands, .texts = kTexts,
                                   .lone_dashes = cmdline::LoneDashes::refused};
constexpr cmdline::Program kLoose{.name = "loose", .usage = "USO\n", .commands = kCommands, .texts = kTexts,
                                  .value_takes_anything = true, .quote_values = true, .joins_repeats = true};

// The command line as the reader answers it: the command, operands and options it read ("op:"
// and "name=text" in order), or its refusal.
std::string answer(const cmdline::Program& program, const std::vector<std::string>& args) {
    const auto read = cmdline::read(program, args);
    if (const auto* r = std::get_if<cmdline::Refused>(&read)) return "refused: " + r->text;
    const auto& asked = std::get<cmdline::Asked>(read);
    // A command whose word is empty still adds its space, which is why accepted lines of the
    // programs without commands are expected to begin with one.
    std::string out = asked.word == cmdline::Word::help      ? "help "
                      : asked.word == cmdline::Word::version ? "version "
                      : asked.command                        ? std::string(asked.command->word) + " "
                                                             : "none ";
    // Operands come before options whatever the typed order: render a --dir D - --keep becomes
    // op:a op:- dir=D keep=. A flag has empty text.
    for (const auto& o : asked.operands) out += "op:" + o + " ";
    for (const auto& g : asked.given) out += g.name + "=" + g.text + " ";
    return out;
}

TEST(Read, EachProgramsRules) {
    struct Case {
        const cmdline::Program& program;
        std::vector<std::string> args;
        std::string read;
    };
    // A repeat under kStrict keeps the last value (start=-7), while kLoose joins repeats before
    // the number is read, so 1 and 2 become 1,2 and fail. 18446744073709551616 is 2^64, one more
    // than 64 unsigned bits hold, and -9223372036854775809 is one below the signed minimum: both
    // are numbers, so the refusal speaks of range. -1e-400 is out of range for being too close to
    // zero for a double.
    const Case cases[] = {
        {kStrict, {}, "none "},
        {kStrict, {"-V", "x"}, "version "},
        {kStrict, {"help"}, "help "},
        {kStrict, {"render", "a", "--dir", "D", "-", "--keep"}, "render op:a op:- dir=D keep= "},
        {kStrict, {"render", "--dir=D=E", "--start=-5", "--start", "-7"}, "render dir=D=E start=-7 "},
        {kStrict, {"render", "-k"}, "render op:-k "},
        {kStrict, {"render", "a", "b", "c"}, "refused: argomento inatteso: c"},
        // A separate value never starts with "--" here: the option is then without one.
        {kStrict, {"render", "--dir", "--keep"}, "refused: --dir: manca il valore"},
        {kStrict, {"render", "--dir"}, "refused: --dir: manca il valore"},
        {kStrict, {"render", "--dir="}, "refused: --dir: manca il valore"},
        {kStrict, {"render", "--dir", ""}, "refused: --dir: manca il valore"},
        {kStrict, {"render", "--keep=yes"}, "refused: --keep non vuole un valore"},
        {kStrict, {"render", "--kep"}, "refused: opzione sconosciuta: --kep"},
        {kStrict, {"render", "--dri=D"}, "refused: opzione sconosciuta: --dri"},
        // An option of another command is named as one, whatever its value.
        {kStrict, {"render", "--lanes", "2"}, "refused: --lanes vale solo con bench"},
        {kStrict, {"bench", "--hours=x"}, "refused: --hours vale solo con render"},
        {kStrict, {"selftest", "--keep"}, "refused: --keep vale solo con render o bench"},
        {kStrict, {"selftest", "-keep"}, "refused: argomento inatteso: -keep"},
        // "--help" after the word is the help, whatever follows; as a value it is a value.
        {kStrict, {"render", "a", "--help", "--bogus"}, "help "},
        {kStrict, {"foo", "--help"}, "refused: sottocomando sconosciuto: foo"},
        {kLoose, {"render", "--dir", "--help"}, "render dir=--help "},
        {kStrict, {"render", "--x\x1b[2J"}, "refused: opzione sconosciuta: \"--x\\u{1b}[2J\""},
        {kStrict, {"bench", "x"}, "refused: argomento inatteso: x"},
        // The options are read before the command word is checked, against every command's.
        {kStrict, {"foo", "--"}, "refused: `--` da solo non vuol dire niente"},
        {kStrict, {"foo", "--lanes", "2", "--dir", "d"}, "refused: sottocomando sconosciuto: foo"},
        {kStrict, {"foo", "--bogus"}, "refused: opzione sconosciuta: --bogus"},
        {kStrict, {"\xc2\x9b"}, "refused: sottocomando sconosciuto: \"\\u{9b}\""},
        // Typed values: the value as typed in the refusal.
        {kStrict, {"render", "--block", "+512", "--start", "-1"}, "render block=+512 start=-1 "},
        {kStrict, {"render", "--block", "-1"}, "refused: --block: `-1` non e' un numero"},
        {kStrict, {"render", "--block", "1e3"}, "refused: --block: `1e3` non e' un numero"},
        // A number its type cannot hold is out of range.
        {kStrict, {"render", "--block", "18446744073709551616"}, "refused: --block: 18446744073709551616 fuori misura"},
        {kStrict, {"render", "--start", "-9223372036854775809"}, "refused: --start: -9223372036854775809 fuori misura"},
        {kStrict, {"render", "--hours", "1e400"}, "refused: --hours: 1e400 fuori misura"},
        {kStrict, {"render", "--hours", "-1e-400"}, "refused: --hours: -1e-400 fuori misura"},
        {kStrict, {"render", "--block", "1x8446744073709551616"}, "refused: --block: `1x8446744073709551616` non e' un numero"},
        {kStrict, {"render", "--start", "+-1"}, "refused: --start: `+-1` non e' un numero"},
        {kStrict, {"render", "--hours", " 1"}, "refused: --hours: ` 1` non e' un numero"},
        {kStrict, {"render", "--hours", "0x10"}, "refused: --hours: `0x10` non e' un numero"},
        {kStrict, {"render", "--hours", "+Infinity", "--gain", "-120"}, "render hours=+Infinity gain=-120 "},
        {kStrict, {"render", "--gain", "0.5"}, "refused: --gain: 0.5 fuori misura"},
        {kStrict, {"render", "--gain", "nan"}, "refused: --gain: nan fuori misura"},
        {kStrict, {"render", "--format", "wav"}, "refused: --format wav: solo s24le o f32le"},
        // The other program: any next argument is a value, values quoted, repeats joined; a lone
        // "--" is an option no command reads.
        {kLoose, {"render", "--dir", "--keep", "--dir", "x"}, "render dir=--keep,x "},
        {kLoose, {"render", "--dir", "--"}, "render dir=-- "},
        {kLoose, {"render", "--"}, "refused: opzione sconosciuta: --"},
        {kLoose, {"render", "--block", "3x"}, "refused: --block: `\"3x\"` non e' un numero"},
        {kLoose, {"render", "--block", "1", "--block", "2"}, "refused: --block: `\"1,2\"` non e' un numero"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(answer(c.program, c.args), c.read) << c.program.name << " " << joined;
    }
    // The cases above compare text; here the getters turn it into values. If the line were
    // refused, std::get would throw and fail the test.
    const auto asked = std::get<cmdline::Asked>(
        cmdline::read(kLoose, {"render", "--block", "+7", "--start", "-3", "--hours", "1.5e-1", "--dir", "a", "--dir", "b"}));
    EXPECT_EQ(asked.count("block", 0), 7u);
    EXPECT_EQ(asked.integer("start", 0), -3);
    // Exact comparison holds because 1.5e-1 and 0.15 name the same number and round to the same
    // double.
    EXPECT_EQ(asked.decimal("hours", 0), 0.15);
    EXPECT_EQ(asked.decimal("gain", -6), -6);
    EXPECT_EQ(asked.texts("dir"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(asked.text("format"), std::nullopt);
}

// Programs without commands: options with one dash or none, an option that stands alone, the
// C library's numbers, and a usage error that is the usage line alone.
TEST(Read, UsageLinePrograms) {
    // The true that ends list makes it stand alone: --list is accepted without the operand kOne
    // requires, and --list a is refused.
    static constexpr cmdline::Option kOptions[] = {
        {"window", Kind::decimal, {.low = 0, .low_open = true, .high_open = true}}, {"list", Kind::flag, {}, {}, {}, true}};
    static constexpr cmdline::Command kOne[] = {{"", kOptions, 1, 1}};
    // Decimals::c admits the hexadecimal 0x1p-1, whereas kStrict refuses 0x10. With one dash
    // enough for an option, -x and a lone - are refused here, though kStrict takes such arguments
    // as operands.
    static constexpr cmdline::Program kDashes{.name = "tag", .usage = "usage: tag <file>", .form = cmdline::Form::usage_line,
                                       .commands = kOne, .dashes = cmdline::Dashes::one,
                                       .decimals = cmdline::Decimals::c, .value_takes_anything = true,
                                       .short_words = false, .words_alone = true};
    static constexpr cmdline::Command kFolder[] = {{"", {}, 1, 1}};
    static constexpr cmdline::Program kNone{.name = "scan", .usage = "scan: usage: scan <dir>", .form = cmdline::Form::usage_line,
                                     .commands = kFolder, .dashes = cmdline::Dashes::none,
                                     .lone_dashes = cmdline::LoneDashes::operand, .short_words = false,
                                     .words_alone = true};
    // A usage_line program refuses with empty text, so these cases show that a line is rejected
    // but not for which reason.
    const struct {
        const cmdline::Program& program;
        std::vector<std::string> args;
        std::string read;
    } cases[] = {
        {kDashes, {"a.wav", "--window", "0x1p-1"}, " op:a.wav window=0x1p-1 "},
        {kDashes, {"--window", "-1", "a"}, "refused: "},
        {kDashes, {"--window", "inf", "a"}, "refused: "},
        {kDashes, {"--window", "1e400", "a"}, "refused: "},
        {kDashes, {"--window", "1 ", "a"}, "refused: "},
        {kDashes, {"-", "a"}, "refused: "},
        {kDashes, {"--", "a"}, "refused: "},
        {kDashes, {"-x", "a"}, "refused: "},
        {kDashes, {}, "refused: "},
        {kDashes, {"a", "b"}, "refused: "},
        {kDashes, {"--list"}, " list= "},
        {kDashes, {"--list", "a"}, "refused: "},
        {kDashes, {"help"}, " op:help "},
        {kDashes, {"--version", "a"}, "refused: "},
        {kNone, {"--"}, " op:-- "},
        {kNone, {"-x"}, " op:-x "},
        {kNone, {"--version"}, "version "},
        {kNone, {"a", "b"}, "refused: "},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.program, c.args), c.read) << c.args.size();
    // The two forms split differently: usage_line puts the usage and a newline in err and leaves
    // out empty; the other puts name, message and a blank line in err and the usage in out.
    const auto usage = cmdline::usage_error(kNone, {});
    EXPECT_EQ(usage.err, "scan: usage: scan <dir>\n");
    EXPECT_EQ(usage.out, "");
    const auto message = cmdline::usage_error(kStrict, {"argomento inatteso: x"});
    EXPECT_EQ(message.err, "strict: argomento inatteso: x\n\n");
    EXPECT_EQ(message.out, "USO\n");
    // Only an argument equal to the flag counts, so --f=x and --fx are passed over. The first
    // match wins, and its neighbour is taken even when it starts with dashes.
    EXPECT_EQ(cmdline::after_flag({"p", "--f=x", "--fx", "--f", "--g", "--f", "y"}, "--f"), "--g");
    // A flag in last place gives an empty string, which differs from the nullopt of an absent
    // flag.
    EXPECT_EQ(cmdline::after_flag({"p", "--f"}, "--f"), "");
    EXPECT_EQ(cmdline::after_flag({"p", "--f=x"}, "--f"), std::nullopt);
    EXPECT_EQ(cmdline::after_flag({"p", "--f="}, "--f"), std::nullopt);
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
    // With the read end closed, the next write raises SIGPIPE, which by default ends the process.
    // Ignoring it makes the write fail with EPIPE instead; the old action is put back at the end.
    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    EXPECT_FALSE(out.put("two\n"));
    // Even an empty put fails, because the kept error is checked before any write.
    EXPECT_FALSE(out.put(""));
    EXPECT_EQ(out.error(), EPIPE);

    // Through a stream: what is written goes out at a flush, and a piece that fails fails it.
    cmdline::Stream stream(out);
    // The five bytes wait in the buffer until std::flush calls sync, whose -1 makes the stream
    // bad. sync also empties the buffer, so the destructor, which runs after fds[1] is closed, has
    // nothing left to write.
    stream << "lost\n" << std::flush;
    EXPECT_FALSE(stream.good());
    ::sigaction(SIGPIPE, &before, nullptr);
    ::close(fds[1]);
}

}  // namespace
