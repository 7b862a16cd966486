/*
 * Checks the acceptance program from outside and from inside. Most tests run the whole program in
 * this process and compare its exit code and printed report; the interrupt tests start the real
 * executable and signal it through a pipe-watching helper. Others call the parts directly: option
 * reading, percentiles and verdict, lane readiness, the fixture folder and the manual host. Report
 * rows are looked up by their padded name, and timing rows are mostly checked for presence,
 * because their numbers depend on the machine. The realtime tests choose the audio output through
 * an environment variable, which has to be set before the run and unset after it.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

#include "bin/soundvet/soundvet.h"
#include "engine/output/null_output.h"
#include "offline.h"
#include "pulse_server.h"
#include "support.h"
#include "testing/child_of_test.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer: libpulse is not instrumented, and its lock-free lists, semaphores and
// shared-memory channels read as races between its own threads. Reports whose stacks pass
// through it are left out.
extern "C" const char* __tsan_default_suppressions() {
    // The sanitizer runtime calls this hook itself at start-up. Each line is a report kind and a
    // pattern looked for in the function, source and module names of a stack.
    return "race:libpulsecommon\nrace:libpulse.so\nrace:libpulse-simple.so\n";
}
#endif

namespace {

using engine::test::TempDir;
namespace fs = std::filesystem;

// Output and errors are kept apart, so a test can demand silence on one while it reads the report
// on the other.
struct Outcome {
    int code;
    std::string out, err;
};

// Runs the program inside the test process, so its interrupt handler and stop flag belong to this
// process too. The tests that send a signal use interrupt_after and a child instead.
Outcome soundvet_run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = soundvet::run(args, out, err);
    return {code, out.str(), err.str()};
}

bool has_line(const std::string& text, const std::string& line) {
    // The newline put in front lets the first line match like the others. A last line without its
    // newline does not match: "b" is not found in "a\nb".
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The report row of `name` (the whole line), empty when missing.
std::string row(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    // A row starts with its name padded to 18 code points and one blank, so a name that is merely
    // the beginning of another does not match. The arrow counts as one: "A3 locate→Located" has 17
    // code points and is followed by two blanks. The first matching line wins.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(soundvet::pad_left(name, 18) + " ", 0) == 0) return line;
    // An empty line fails the " PASS" ending in expect_rows, so a missing row counts there as a
    // failed one.
    return {};
}

// Whether the folder holds anything. The folder itself must exist: the iterator's constructor
// throws when it cannot open it.
bool entries_in(const fs::path& dir) { return fs::directory_iterator(dir) != fs::directory_iterator(); }

// Feeds wrong command lines through the whole program, then the help forms, and last reads good
// arguments through the parser alone, where the values can be seen.
TEST(Soundvet, CommandLine) {
    struct Row {
        std::vector<std::string> args;
        int code;
        // The whole text of the error stream. Usage errors (2) end with an empty line, errors in
        // reading a number (1) do not.
        std::string err;
    };
    const Row rows[] = {
        {{"offline", "extra"}, 2, "soundvet: argomento inatteso: extra\n\n"},
        {{"offline", "-v"}, 2, "soundvet: argomento inatteso: -v\n\n"},
        {{"offline", "--"}, 2, "soundvet: opzione sconosciuta: --\n\n"},
        {{"offline", "--keep", "x"}, 2, "soundvet: argomento inatteso: x\n\n"},
        {{"offline", "--dir"}, 2, "soundvet: --dir vuole un valore\n\n"},
        {{"offline", "--cycles", "2", "--dir"}, 2, "soundvet: --dir vuole un valore\n\n"},
        // A misspelt option is named, never its value; an option of the other run is named as one.
        {{"offline", "--sustain-minute", "0.05"}, 2, "soundvet: opzione sconosciuta: --sustain-minute\n\n"},
        {{"offline", "--minutes", "1"}, 2, "soundvet: --minutes vale solo con realtime\n\n"},
        {{"offline", "--low-latency"}, 2, "soundvet: --low-latency vale solo con realtime\n\n"},
        {{"realtime", "--sustain-minutes=1"}, 2, "soundvet: --sustain-minutes vale solo con offline\n\n"},
        {{"realtime", "--keep=yes"}, 2, "soundvet: --keep non vuole un valore\n\n"},
        // The argument list is read before the run is named.
        {{"foo", "extra"}, 2, "soundvet: argomento inatteso: extra\n\n"},
        {{"foo", "--dir"}, 2, "soundvet: --dir vuole un valore\n\n"},
        {{"foo"}, 2, "soundvet: sottocomando sconosciuto: foo\n\n"},
        {{"bench"}, 2, "soundvet: sottocomando sconosciuto: bench\n\n"},
        // A value that is no number is the run's error (status 1); one that does not fit among the
        // run's limits is wrong usage (status 2 and the help).
        {{"offline", "--cycles", "3x"}, 1, "soundvet: --cycles: \"3x\" non e' un numero\n"},
        {{"offline", "--cycles", "-5"}, 1, "soundvet: --cycles: \"-5\" non e' un numero\n"},
        {{"offline", "--cycles", "99999999999999999999"}, 1,
         "soundvet: --cycles: \"99999999999999999999\" e' fuori scala\n"},
        {{"offline", "--lanes", "a\tb"}, 1, "soundvet: --lanes: \"a\\tb\" non e' un numero\n"},
        {{"offline", "--lanes", "-1"}, 1, "soundvet: --lanes: \"-1\" non e' un numero\n"},
        {{"offline", "--lanes", "0"}, 2, "soundvet: --lanes 0: serve almeno una lane\n\n"},
        {{"offline", "--sustain-minutes", "1x"}, 1, "soundvet: --sustain-minutes: \"1x\" non e' un numero\n"},
        {{"offline", "--sustain-minutes", "nan(1)"}, 1,
         "soundvet: --sustain-minutes: \"nan(1)\" non e' un numero\n"},
        {{"offline", "--sustain-minutes", "0x10"}, 1, "soundvet: --sustain-minutes: \"0x10\" non e' un numero\n"},
        {{"offline", "--sustain-minutes", "inf"}, 2,
         "soundvet: --sustain-minutes: \"inf\" non e' una durata utilizzabile\n\n"},
        {{"offline", "--sustain-minutes", "NaN"}, 2,
         "soundvet: --sustain-minutes: \"NaN\" non e' una durata utilizzabile\n\n"},
        {{"offline", "--sustain-minutes", "1e300"}, 2,
         "soundvet: --sustain-minutes: \"1e300\" non e' una durata utilizzabile\n\n"},
        {{"realtime", "--minutes", "-1"}, 2, "soundvet: --minutes: \"-1\" non e' una durata utilizzabile\n\n"},
        {{"realtime", "--minutes", "1e300"}, 2, "soundvet: --minutes: \"1e300\" non e' una durata utilizzabile\n\n"},
        {{"realtime", "--sample-us", "+"}, 1, "soundvet: --sample-us: \"+\" non e' un numero\n"},
        // A step beyond a second, or one past the clock's signed range that would wrap to a
        // negative sleep.
        {{"realtime", "--sample-us", "1000001"}, 2,
         "soundvet: --sample-us 1000001: al massimo 1000000 (un secondo)\n\n"},
        {{"realtime", "--sample-us", "18446744073709551615"}, 2,
         "soundvet: --sample-us 18446744073709551615: al massimo 1000000 (un secondo)\n\n"},
        {{"realtime", "--lanes", "0", "--minutes", "1"}, 2, "soundvet: --lanes 0: serve almeno una lane\n\n"},
        // More lanes than the engine mixes: the rest would play silent under a PASS.
        {{"offline", "--lanes", "200"}, 2, "soundvet: --lanes 200: al massimo 128 (le lane del motore)\n\n"},
        {{"realtime", "--lanes", "129", "--minutes", "1"}, 2,
         "soundvet: --lanes 129: al massimo 128 (le lane del motore)\n\n"},
    };
    for (const Row& r : rows) {
        const Outcome o = soundvet_run(r.args);
        EXPECT_EQ(o.code, r.code) << r.args[0] << " " << r.args[1];
        EXPECT_EQ(o.err, r.err);
        // Wrong usage also prints the help, on the output stream; just its first words are
        // compared here.
        if (r.code == 2) {
            EXPECT_EQ(o.out.rfind("soundvet \u2014 accettazione del motore audio nativo", 0), 0u);
        }
    }
    // No arguments at all give the help and status 2 with nothing on the error stream, unlike the
    // mistakes above, which name themselves there.
    const Outcome none = soundvet_run({});
    EXPECT_EQ(none.code, 2);
    EXPECT_TRUE(none.out.ends_with("  2  uso sbagliato\n"));
    EXPECT_TRUE(none.err.empty());
    // A help word in first place wins over what follows: "anything" is not refused, and the text
    // is the one printed for no arguments, with status 0.
    for (const char* help : {"-h", "help", "--help"}) {
        const Outcome o = soundvet_run({help, "anything"});
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.out, none.out);
    }

    // Reads the arguments as an offline run. A refused list holds no Asked, so std::get throws and
    // the test fails at once.
    const auto parsed = [](std::vector<std::string> a) {
        a.insert(a.begin(), "offline");
        return std::get<cmdline::Asked>(cmdline::read(soundvet::command_line(), a));
    };
    // A value option takes the next argument whatever it looks like.
    const cmdline::Asked a = parsed({"--dir", "--keep", "--lanes", "2", "--lanes=4", "--cycles", "+5", "--verbose"});
    // "--keep" was consumed here as the folder's name, which is why the next check finds the keep
    // option not given.
    EXPECT_EQ(a.text("dir"), "--keep");
    EXPECT_FALSE(a.has("keep"));
    EXPECT_TRUE(a.has("verbose"));
    // Given twice, as "--lanes 2" and "--lanes=4", an option keeps its last value; the 3 is the
    // default and is not used.
    EXPECT_EQ(a.count("lanes", 3), 4u);
    EXPECT_EQ(a.count("cycles", 20), 5u);
    // An option that was not given yields the default passed in, here 200.
    EXPECT_EQ(a.count("sample-us", 200), 200u);
    EXPECT_EQ(parsed({"--sustain-minutes", "1.5e-1"}).decimal("sustain-minutes", 10), 0.15);
    // Infinity is accepted as a number at this stage. The refusal comes later, when the options
    // are checked as durations: see the "inf" row above, which ends with status 2.
    EXPECT_TRUE(std::isinf(parsed({"--sustain-minutes", "+Infinity"}).decimal("sustain-minutes", 10)));
    // A leading blank is not skipped: the value is taken as it was typed and refused.
    EXPECT_EQ(soundvet_run({"offline", "--sustain-minutes", " 1"}).err,
              "soundvet: --sustain-minutes: \" 1\" non e' un numero\n");
    EXPECT_EQ(soundvet::quoted("a\"\\\x1b\xff\xc3\xa8"), "\"a\\\"\\\\\\u{1b}\\x{ff}\xc3\xa8\"");
}

// The fixture's lanes are at most the engine's: the engine mixes 128 and leaves the rest silent.
TEST(Soundvet, LanesAtMostTheEngines) {
    // Goes through both stages, parsing and then the checks of read_options, for the run asked
    // for. The result is either the checked options or the message of the usage error.
    const auto options = [](std::vector<std::string> a, bool realtime) {
        a.insert(a.begin(), realtime ? "realtime" : "offline");
        return soundvet::read_options(std::get<cmdline::Asked>(cmdline::read(soundvet::command_line(), a)), realtime);
    };
    for (const bool realtime : {false, true}) {
        const auto most = options({"--lanes", "128"}, realtime);
        ASSERT_TRUE(std::holds_alternative<soundvet::Options>(most));
        // Compared with the engine's own configuration, so the accepted maximum and the lanes
        // mixed cannot drift apart unnoticed. The messages below still spell out 128.
        EXPECT_EQ(std::get<soundvet::Options>(most).lanes, soundvet::engine_config().lanes);
        // The last value is 2^64 - 1: it fits in the counter, so it is refused as too many lanes
        // and not as out of range.
        for (const char* lanes : {"129", "200", "18446744073709551615"}) {
            const auto refused = options({"--lanes", lanes}, realtime);
            ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << lanes;
            // The bare message: the program name in front and the empty line behind are added by
            // run.
            EXPECT_EQ(std::get<std::string>(refused),
                      std::string("--lanes ") + lanes + ": al massimo 128 (le lane del motore)");
        }
    }
}

// Checks the nearest-element percentile first, then the exact columns of the report and its three
// endings: interrupted, passed and empty.
TEST(Soundvet, PercentilesAndVerdict) {
    // With one value the index is 0 whatever the quantile. The lists below are given out of order,
    // since pct sorts its own copy.
    EXPECT_EQ(soundvet::pct({5}, 0.0), 5);
    EXPECT_EQ(soundvet::pct({5}, 0.99), 5);
    EXPECT_EQ(soundvet::pct({4, 1, 3, 2}, 0.5), 3);  // index 1.5 rounds away from zero
    EXPECT_EQ(soundvet::pct({4, 1, 3, 2}, 1.0), 4);
    EXPECT_TRUE(std::isnan(soundvet::pct({}, 0.5)));

    std::ostringstream out;
    soundvet::Report r(out);
    soundvet::add_percentiles(r, "A2* play\u2192rate 1", {10, 20, 30}, 30);  // p95 = 30: not below
    // With two values the median's index is 0.5, which rounds away from zero to 1: the row prints
    // 2.00 as p50, not 1.005 nor a mean.
    soundvet::add_percentiles(r, "A3 locate\u2192Located", {1.005, 2}, 50);
    // No measure is a failed row, so a criterion that was not measured cannot pass by default.
    soundvet::add_percentiles(r, "A4* set_channel", {}, 20);
    // Names take 18 columns and details 52, each followed by a blank. The first detail is exactly
    // 52 long, so just that one blank stands before FAIL; the shorter ones are filled up.
    EXPECT_EQ(out.str(),
              "A2* play\u2192rate 1    p50 20.00  p95 30.00  max 30.00 ms su 3 cicli (< 30) FAIL\n"
              "A3 locate\u2192Located  p50 2.00  p95 2.00  max 2.00 ms su 2 cicli (< 50)    PASS\n"
              "A4* set_channel    nessuna misura                                       FAIL\n");
    // Empties the text alone. The report keeps its three rows, which the verdict still counts.
    out.str("");
    // The signal's name adds a fourth row that fails, hence 1 passed out of 4. The failed rows are
    // then listed again in the order they were added, without padding.
    EXPECT_TRUE(r.verdict("SIGINT"));
    EXPECT_EQ(out.str(),
              "corsa              interrotta da SIGINT: i numeri sono parziali         FAIL\n"
              "\n"
              "VERDETTO           FAIL (1/4)\n"
              "  fallito          A2* play\u2192rate 1 \u2014 p50 20.00  p95 30.00  max 30.00 ms su 3 cicli (< 30)\n"
              "  fallito          A4* set_channel \u2014 nessuna misura\n"
              "  fallito          corsa \u2014 interrotta da SIGINT: i numeri sono parziali\n");

    std::ostringstream passed_out;
    soundvet::Report passed(passed_out);
    passed.add("D1 determinismo", true, std::string(60, 'x'));  // longer than its column: whole
    EXPECT_FALSE(passed.verdict(nullptr));
    EXPECT_EQ(passed_out.str(), "D1 determinismo    " + std::string(60, 'x') + " PASS\n\nVERDETTO           PASS (1/1)\n");

    // A report without rows fails: zero failures out of zero is not a pass.
    std::ostringstream empty_out;
    soundvet::Report empty(empty_out);
    EXPECT_TRUE(empty.verdict(nullptr));
    EXPECT_EQ(empty_out.str(), "\nVERDETTO           FAIL (0/0)\n");
}

// The manual host's renders wait for every healthy lane: one whose reader has not answered the
// locate yet or is behind it would be rendered as silence (a loaded machine starves readers).
TEST(Soundvet, LanesReadyWaitsForEveryHealthyLane) {
    using engine::LaneStatus;
    // Each case is asked about a block of 512 frames, so the threshold is 512 + 136 = 648: 648
    // buffered frames are enough and 647 are not. A starved lane is judged by the same count,
    // while growing, missing and failed lanes hold nothing back even with 0 frames.
    struct Case {
        bool primed;
        LaneStatus status;
        int64_t buffered;
        bool ready;
    } cases[] = {
        {true, LaneStatus::Ok, 512 + 136, true},     {true, LaneStatus::Ok, 512 + 135, false},
        {false, LaneStatus::Ok, 0, false},           {true, LaneStatus::Starved, 100, false},
        {true, LaneStatus::Starved, 512 + 136, true}, {true, LaneStatus::Growing, 0, true},
        {true, LaneStatus::Missing, 0, true},         {false, LaneStatus::Io, 0, true},
    };
    engine::LaneState full;  // a lane that is ready beside the one each case shows
    full.ready = true;
    full.buffered = 100000;
    for (const Case& c : cases) {
        engine::LaneState l;
        l.ready = c.primed;
        l.status = c.status;
        l.buffered = c.buffered;
        // The cases share one expectation, so the trace is what tells which of them failed.
        SCOPED_TRACE(std::string(engine::display_name(c.status)) + (c.primed ? " primed " : " not primed ") +
                     std::to_string(c.buffered));
        // The ready lane comes first: an answer taken from the first lane alone would be wrong in
        // the cases that expect false.
        EXPECT_EQ(soundvet::lanes_ready(std::vector<engine::LaneState>{full, l}, 512), c.ready);
    }
    // With no lanes there is nothing to wait for, so the answer is yes.
    EXPECT_TRUE(soundvet::lanes_ready({}, 512));
}

// Follows a fixture from its files to its removal, then the kept folder, the names running out,
// and the requests that are refused before anything is written. The fixture's destructor does the
// removing or keeping, so the inner blocks decide when that happens.
TEST(Soundvet, Fixture) {
    TempDir tmp;
    std::ostringstream out;
    // --dir is made when missing, and removed again.
    const auto asked = [](std::vector<std::string> a) {
        a.insert(a.begin(), "offline");
        return std::get<cmdline::Asked>(cmdline::read(soundvet::command_line(), a));
    };
    // Neither of the two folders exists yet, so both are made by the build and belong to what it
    // has to remove.
    cmdline::Asked args = asked({"--dir", (tmp / "base" / "deeper").string()});
    std::string dir;
    {
        auto f = soundvet::Fixture::build(args, 2, 0.01, out);
        ASSERT_TRUE(f) << f.error();
        dir = (*f)->dir;
        EXPECT_EQ(fs::path(dir).parent_path(), tmp / "base" / "deeper");
        // Just the part up to the process id is fixed; the number after the last dash is not
        // checked.
        EXPECT_EQ(fs::path(dir).filename().string().rfind("quarn-selftest-" + std::to_string(getpid()) + "-", 0), 0u);
        // 0.01 minutes are 0.6 seconds, and 0.6 x 48000 = 28800 frames. At two channels of four
        // bytes a frame takes 8 bytes, which gives the file size below.
        EXPECT_EQ((*f)->frames, 28800);
        EXPECT_EQ(fs::file_size(fs::path(dir) / "lane01.pcm"), 28800u * 8);
        EXPECT_EQ(engine::test::read_file(fs::path(dir) / "lane01.json"),
                  "{\"schema_version\":1,\"sample_rate\":48000,\"channels\":2,\"format\":\"f32le\",\n"
                  "\"frames_total\":28800,\"frames_written\":28800,\"state\":\"ready\",\"error\":null,\n"
                  "\"source\":{\"rel_path\":\"lane01\",\"mtime\":1.0,\"size\":1},\"conform_version\":1}");
        const std::string lane = engine::test::read_file(fs::path(dir) / "lane01.pcm");
        // Room for two stereo frames; the offsets below are 8 bytes times the frame's index.
        float frame[2][2];
        std::memcpy(frame, lane.data() + 8 * 0, 8);
        EXPECT_EQ(frame[0][0], 0.0f);
        std::memcpy(frame, lane.data() + 8 * 100, 16);
        // Lane 1 carries 1.17 x 220 = 257.4 Hz at amplitude 0.2, so frame 100 is about -0.045. The
        // comparison is exact: the sine is computed in double precision and rounded to float at
        // the end. Both channels hold the same sample.
        const float expected = static_cast<float>(std::sin(1.17 * 220.0 * 6.283185307179586 * 100 / 48000.0) * 0.2);
        EXPECT_EQ(frame[0][0], expected);
        EXPECT_EQ(frame[0][1], expected);
        const std::string timeline = (*f)->timeline();
        EXPECT_NE(timeline.find("\"generation\":\"soundvet\""), std::string::npos);
        EXPECT_NE(timeline.find("\"device_id\":\"SELF01\""), std::string::npos);
        EXPECT_NE(timeline.find("\"lane_hash\":\"self-1\""), std::string::npos);
        // The generated timeline must also load: the engine has to report one state for each of
        // the two lanes.
        auto b = soundvet::build(timeline);
        ASSERT_TRUE(b) << b.error();
        EXPECT_EQ(b->control.lane_states().size(), 2u);
        // Done while the folder still exists: the end of the block deletes the files this engine
        // was loaded from.
        b->control.shutdown(std::chrono::seconds(5));

        // The reference tone is written into the same folder, so it disappears with the fixture.
        auto tone = soundvet::tone_timeline(dir);
        ASSERT_TRUE(tone);
        const std::string pcm = engine::test::read_file(fs::path(dir) / "tone.pcm");
        ASSERT_EQ(pcm.size(), 48000u * 8);
        // At 1 kHz a period lasts 48 frames, so frame 12 is a quarter of the way through it, at
        // the crest: the sample is the full amplitude, 0.5.
        std::memcpy(frame, pcm.data() + 8 * 12, 8);
        EXPECT_EQ(frame[0][0], 0.5f);
        EXPECT_EQ(frame[0][1], 0.5f);
    }
    EXPECT_FALSE(fs::exists(tmp / "base"));  // removed with the fixture, with the folders made for it

    // Kept, the folder takes a name no later run removes, and the line says which.
    args = asked({"--dir", (tmp / "base" / "deeper").string(), "--keep"});
    {
        auto f = soundvet::Fixture::build(args, 1, 0.001, out);
        ASSERT_TRUE(f);
    }
    // The kept name has no number after the process id, unlike the name the folder had while the
    // fixture was in use.
    dir = (tmp / "base" / "deeper" / ("quarn-selftest-" + std::to_string(getpid()))).string();
    EXPECT_TRUE(fs::exists(fs::path(dir) / "lane00.pcm"));
    // The whole stream is compared, so the first fixture, built without --keep on the same stream,
    // must have printed nothing.
    EXPECT_EQ(out.str(), "--keep: la fixture resta in " + dir + "\n");
    // With every name a kept folder may take already taken, the line says that it could not be
    // kept, and it goes like one not kept: none is left under a name a later run removes.
    for (int n = 1; n < 100; ++n) fs::create_directory(dir + "." + std::to_string(n));
    out.str("");
    // Declared outside the block because the path is needed after the fixture, which knows it, has
    // been destroyed.
    std::string unkept;
    {
        auto f = soundvet::Fixture::build(args, 1, 0.001, out);
        ASSERT_TRUE(f);
        unkept = (*f)->dir;
    }
    // The plain name is still taken by the folder kept above, and .1 to .99 by the loop. The
    // message carries the error of the last name tried.
    EXPECT_EQ(out.str(), "--keep: non riesco a tenere la cartella " + unkept + ": " + dir + ".99: File exists\n");
    EXPECT_FALSE(fs::exists(unkept));
    EXPECT_EQ(soundvet::Fixture::build(args, 1, 0, out).error(), "servono almeno una lane e un minuto");
    // A fixture larger than the free space (with a margin of 1 GiB) is refused before a byte of it
    // is written, naming what it needs; so is one whose size does not fit in 64 bits.
    {
        const auto free = engine::offline::free_bytes(tmp.path().string());
        ASSERT_TRUE(free);
        // Three lanes of 8-byte frames at 48000 Hz take 69,120,000 bytes a minute. The quotient is
        // the length that would fill the free space, and one more minute goes past it. The margin
        // of 1 GiB comes on top, so small changes in the free space during the test do not turn
        // the refusal into a huge write.
        const double past_the_free_space = static_cast<double>(*free) / (3 * 8 * 60 * 48000.0) + 1;
        const cmdline::Asked in_space = asked({"--dir", (tmp / "space").string()});
        for (const double minutes : {past_the_free_space, 1e300}) {
            const auto refused = soundvet::Fixture::build(in_space, 3, minutes, out);
            ASSERT_FALSE(refused) << minutes;
            // Both searches must stop at the same place: the shortage is what follows the first
            // colon of the message, with no other error text in between.
            EXPECT_EQ(refused.error().find(": non c'e' spazio: servono "), refused.error().find(": ")) << refused.error();
            EXPECT_NE(refused.error().find(" + 1 GiB di margine, liberi "), std::string::npos) << refused.error();
            // A refusal leaves no trace: the folder named by --dir is not there afterwards either.
            EXPECT_FALSE(fs::exists(tmp / "space")) << minutes;
        }
    }
    // A plain file stands where a folder is needed. The message names both the folder asked for
    // and the part of the path that could not be used.
    engine::test::write_file(tmp / "file", "x");
    args = asked({"--dir", (tmp / "file" / "x").string()});
    EXPECT_EQ(soundvet::Fixture::build(args, 1, 1, out).error(),
              "non riesco a creare la cartella " + (tmp / "file" / "x").string() + ": " + (tmp / "file").string() +
                  ": Not a directory");
    // Cut-off JSON. Just the beginning is compared, as the rest is the reader's own wording.
    EXPECT_EQ(soundvet::build("{").error().rfind("timeline illeggibile: ", 0), 0u);
}

// Goes through the refusals of the manual start, then the latency figures, the appending of
// rendered blocks, and what rendering answers after a stop or on a realtime host.
TEST(Soundvet, ManualHost) {
    TempDir tmp;
    auto text = soundvet::tone_timeline(tmp.path().string());
    ASSERT_TRUE(text);
    // Each start consumes its core, so each needs a new one. The engine behind it is shut down
    // before the core is handed over: these checks concern the host, not the sound.
    auto core = [&] {
        auto b = soundvet::build(*text);
        EXPECT_TRUE(b);
        b->control.shutdown(std::chrono::seconds(5));
        return std::move(b->core);
    };
    using Started = std::variant<std::unique_ptr<soundvet::AvfHost>, std::string>;
    // The text of a failed start, or an empty string for one that succeeded. The host is held by
    // the parameter, so one that did start is destroyed with this call.
    const auto error = [](Started s) { return std::holds_alternative<std::string>(s) ? std::get<std::string>(s) : ""; };
    EXPECT_EQ(error(soundvet::AvfHost::start_manual(core(), 0)), "blocco di rendering manuale a zero frame");

    engine::output::NullAudioSystem manual(engine::output::Pacing::Manual);
    // The refusal is spent by the start that follows: the next one gets past the format and fails
    // at the step set for it, and the starts further down succeed on the same system.
    manual.fail_build(engine::output::BuildStep::Format);
    EXPECT_EQ(error(soundvet::AvfHost::start_manual(core(), 512, &manual)), "formato 48000 Hz stereo non creato");
    manual.fail_starts(1);
    EXPECT_EQ(error(soundvet::AvfHost::start_manual(core(), 512, &manual)),
              "avvio dell'uscita audio (manuale): null output: start refused");
    // Without manual pacing the output cannot be driven block by block, so the host refuses it.
    engine::output::NullAudioSystem paced;
    EXPECT_EQ(error(soundvet::AvfHost::start_manual(core(), 512, &paced)),
              "modo manuale: l'uscita audio non si lascia pilotare a mano");
    // A failed start gives the core back.
    auto failed = soundvet::AvfHost::try_start_manual(core(), 0);
    ASSERT_TRUE(std::holds_alternative<soundvet::AvfHost::Failure>(failed));
    // The capacity is the 4096 frames of engine_config, a sign that the core came back whole and
    // can be used for another start.
    EXPECT_EQ(std::get<soundvet::AvfHost::Failure>(failed).core.block_cap(), 4096u);

    // Zero, negative and not-a-number latencies all count as none, leaving the fixed 3,000,000 ns,
    // which are 144 frames at 48000 Hz. Without this a negative or undefined value would reach the
    // conversion to an unsigned number.
    for (const double latency : {0.0, -1.0, std::nan("")}) {
        manual.set_presentation_latency(1, latency);
        auto h = std::get<std::unique_ptr<soundvet::AvfHost>>(soundvet::AvfHost::start_manual(core(), 512, &manual));
        EXPECT_EQ(h->output_latency_ns(), 3'000'000u);
    }
    // Given in seconds: 0.010 is 10,000,000 ns, and the fixed 3,000,000 make 13,000,000.
    manual.set_presentation_latency(1, 0.010);
    auto host = std::get<std::unique_ptr<soundvet::AvfHost>>(soundvet::AvfHost::start_manual(core(), 512, &manual));
    EXPECT_EQ(host->output_latency_ns(), 13'000'000u);
    // One sample is already in each list, to show that rendering appends: 1 + 144 = 145, then 145
    // + 512 = 657.
    std::vector<float> left = {7}, right = {7};
    // One frame over the declared maximum is refused before anything is appended, as the unchanged
    // size shows.
    EXPECT_EQ(host->render_offline_block(513, left, right).error(), "blocco da 513 frame oltre il massimo dichiarato (512)");
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(*host->render_offline_block(144, left, right), 144u);
    EXPECT_EQ(left.size(), 145u);
    EXPECT_EQ(right.size(), 145u);
    EXPECT_EQ(*host->render_offline_block(512, left, right), 512u);
    EXPECT_EQ(left.size(), 657u);
    host->stop();
    host->stop();
    // After a stop, rendering returns an error instead of frames.
    EXPECT_EQ(host->render_offline_block(16, left, right).error(), "renderOffline: stato -1");

    // Declared before the host that plays on it, so it is destroyed after that host.
    engine::output::NullAudioSystem live;
    auto realtime = std::get<std::unique_ptr<soundvet::AvfHost>>(soundvet::AvfHost::start(live, core(), false));
    EXPECT_EQ(realtime->render_offline_block(16, left, right).error(), "il motore non e' in rendering manuale");
}

// The run's rows: every criterion of `names` is there, and the named ones passed.
void expect_rows(const std::string& out, const std::vector<std::string>& passed) {
    for (const std::string& name : passed) {
        const std::string line = row(out, name);
        // On failure the whole report is printed, since the neighbouring rows often explain the
        // one that failed.
        EXPECT_TRUE(line.ends_with(" PASS")) << name << ": " << line << "\n" << out;
    }
}

// A short full run on the manual host. What depends on the samples must pass; what depends on the
// machine's speed must merely be present.
TEST(Soundvet, OfflineRun) {
    TempDir tmp;
    const Outcome o =
        soundvet_run({"offline", "--cycles", "3", "--sustain-minutes", "0.05", "--dir", tmp.path().string()});
    // Status 1 is accepted, because a slow machine may fail a timing row. Status 2 would mean that
    // the command line itself was refused.
    ASSERT_TRUE(o.code == 0 || o.code == 1) << o.err;
    EXPECT_TRUE(o.err.empty()) << o.err;
    expect_rows(o.out, {"D1 determinismo", "D2 frame", "D3 parita'", "D4 rms", "D5 spettro", "A4b effetto"});
    EXPECT_EQ(row(o.out, "D2 frame"), soundvet::pad_left("D2 frame", 18) + " " +
                                          soundvet::pad_left("48000 resi, 48000 attesi", 52) + " PASS");
    // Single-precision samples: the level is off by far less than the printed 0.000 dB.
    EXPECT_NE(row(o.out, "D4 rms").find("0.177196, atteso 0.177196 (scarto "), std::string::npos);
    EXPECT_NE(row(o.out, "D4 rms").find("0.000 dB)"), std::string::npos);
    // The tone is at 1 kHz, inside the limits of the band that is expected to hold the peak.
    EXPECT_NE(row(o.out, "D5 spettro").find("picco banda 36 (974-1085 Hz, valore "), std::string::npos);
    EXPECT_NE(row(o.out, "A4b effetto").find("gradino chiesto -20.0 dB, misurato nei campioni -20.00 dB"),
              std::string::npos);
    // The timing rows are there (their numbers are this machine's).
    for (const char* name : {"A1 correzioni", "A2* play\u2192rate 1", "A3 locate\u2192Located", "A4* set_channel",
                             "A5* xrun/stalli", "A5 filata", "A5 costo blocco"})
        EXPECT_FALSE(row(o.out, name).empty()) << name;
    // The count repeats --cycles 3: each cycle gave one measure. The next row shows 0.05 minutes
    // as 0.1, rounded to one decimal.
    EXPECT_NE(row(o.out, "A3 locate\u2192Located").find(" ms su 3 cicli (< 50)"), std::string::npos);
    EXPECT_NE(row(o.out, "A5 filata").find("0.1 min \u00d7 3 lane a cadenza: xrun 0, stalli 0, "), std::string::npos);
    EXPECT_NE(o.out.find("fixture            3 lane \u00d7 1.2 min f32le in " + tmp.path().string() + "/quarn-selftest-"),
              std::string::npos);
    // 512 frames at 48000 Hz last 10.667 ms, and the 144 of the next line last 3.000 ms.
    EXPECT_TRUE(has_line(o.out, "pompa              512 frame = 10.667 ms nominali"));
    EXPECT_TRUE(has_line(o.out, "latenza            144 campioni dichiarati (3.000 ms)"));
    EXPECT_TRUE(has_line(o.out, "nota               apertura di una sessione di ore, checklist manuale."));
    // Exit code and verdict must agree: 0 goes with 13 passed rows out of 13, while for 1 the
    // count is left open.
    EXPECT_NE(o.out.find(o.code == 0 ? "\nVERDETTO           PASS (13/13)\n" : "\nVERDETTO           FAIL ("),
              std::string::npos);
    EXPECT_FALSE(entries_in(tmp.path()));  // the fixture is gone
}

// With no cycles and no sustained run, the three latency rows have no measure and fail. Two rows
// fewer than in the full run are left, 11, and the other 8 pass.
TEST(Soundvet, OfflineWithoutCycles) {
    TempDir tmp;
    const Outcome o = soundvet_run({"offline", "--cycles", "0", "--sustain-minutes", "0", "--lanes", "1", "--keep",
                                    "--dir", tmp.path().string()});
    EXPECT_EQ(o.code, 1) << o.err;
    for (const char* name : {"A2* play\u2192rate 1", "A3 locate\u2192Located", "A4* set_channel"})
        EXPECT_EQ(row(o.out, name), soundvet::pad_left(name, 18) + " " + soundvet::pad_left("nessuna misura", 52) + " FAIL");
    expect_rows(o.out, {"A1 correzioni", "A5* xrun/stalli", "A4b effetto"});
    EXPECT_TRUE(row(o.out, "A5 filata").empty());
    EXPECT_NE(o.out.find("\nVERDETTO           FAIL (8/11)\n"), std::string::npos);
    // --keep: the folder stays, and the last line says where.
    ASSERT_TRUE(entries_in(tmp.path()));
    // The temporary folder was empty before the run, so its first entry is the kept folder.
    const fs::path dir = fs::directory_iterator(tmp.path())->path();
    // The line comes after the verdict, at the very end of the output.
    EXPECT_TRUE(o.out.ends_with("--keep: la fixture resta in " + dir.string() + "\n"));
    EXPECT_TRUE(fs::exists(dir / "lane00.pcm"));
    EXPECT_TRUE(fs::exists(dir / "tone.json"));
}

// Runs the program with its standard output on a pipe; SIGINT once `marker` was printed.
struct Interrupted {
    // Stays -1 when the pipe cannot be made. WIFEXITED is false for that value, so the callers'
    // first assertion stops them.
    int status = -1;
    std::string out;
};
// Returns the wait status and the whole output. The marker must be text that the program prints
// while the work to be interrupted is still ahead of it.
Interrupted interrupt_after(const std::vector<std::string>& args, const std::string& marker) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = test_support::start_child();
    if (pid == 0) {
        // Just standard output goes into the pipe; the error stream stays that of the test. The
        // two original descriptors are closed because the copy is enough.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // The pointers refer to the strings of args, which live until execv replaces the process.
        // The list must end with a null pointer.
        std::vector<char*> argv = {const_cast<char*>(SOUNDVET)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SOUNDVET, argv.data());
        // Reached just when execv fails. _exit leaves without running the exit handlers and stream
        // buffers inherited from the test, and 127 fails the callers' check of the status.
        _exit(127);
    }
    // The parent's copy of the writing end must go, or read would never report the end of the
    // output after the child has finished.
    close(fds[1]);
    Interrupted r;
    bool sent = false;
    char buf[4096];
    // Reading goes on after the signal until the pipe closes: this collects the final rows and
    // keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        r.out.append(buf, static_cast<size_t>(n));
        // Searched in everything received so far, since a marker may be split between two reads.
        // It stays in that text, so the flag is what limits the signal to one.
        if (!sent && r.out.find(marker) != std::string::npos) {
            kill(pid, SIGINT);
            sent = true;
        }
    }
    close(fds[0]);
    // If the marker never came, the child is killed so that waitpid cannot hang on it. On one that
    // has already ended this changes nothing, and its own status is collected.
    if (!sent) kill(pid, SIGKILL);
    waitpid(pid, &r.status, 0);
    return r;
}

TEST(Soundvet, InterruptedRun) {
    TempDir tmp;
    const Interrupted r = interrupt_after(
        // As many cycles as the option takes: room is made for far fewer, and Ctrl-C ends them.
        {"offline", "--verbose", "--cycles", "18446744073709551615", "--sustain-minutes", "0", "--lanes", "1", "--dir",
         tmp.path().string()},
        "  ciclo   0  A3 ");
    // A normal exit is required, not death by the signal: the program must catch the interrupt,
    // print its verdict and clean up.
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(row(r.out, "corsa"),
              soundvet::pad_left("corsa", 18) + " " +
                  soundvet::pad_left("interrotta da SIGINT: i numeri sono parziali", 52) + " FAIL");
    EXPECT_NE(r.out.find("\nVERDETTO           FAIL ("), std::string::npos);
    // The signal goes out at the line of cycle 0, so a loop that heeds the stop flag is done long
    // before cycle 199.
    EXPECT_EQ(r.out.find("  ciclo 199"), std::string::npos);  // the cycles stopped early
    expect_rows(r.out, {"A4b effetto"});                       // the rows after the cycles still come
    // The interrupt must not leave the fixture behind.
    EXPECT_FALSE(entries_in(tmp.path()));
}

// The rows of a realtime run. The null output reports no underflows, so no xrun may come; a
// PulseAudio sink underflows when the machine is loaded, and its underflows are xruns that
// fail A5 honestly: there only the callbacks are checked.
void expect_realtime_rows(const Outcome& o, bool device_may_underflow = false) {
    EXPECT_TRUE(o.code == 0 || o.code == 1) << o.err;
    // Other text on the error stream is tolerated, but not a message of the program itself.
    EXPECT_TRUE(o.err.empty() || o.err.find("soundvet:") == std::string::npos) << o.err;
    for (const char* name : {"A2 play\u2192rate 1", "A3 locate\u2192Located", "A4 set_channel", "A5 xrun",
                             "A5 intervallo", "A1 correzioni"})
        EXPECT_FALSE(row(o.out, name).empty()) << name << "\n" << o.out;
    // Fixed at five, so the callers must pass --cycles 5.
    EXPECT_NE(row(o.out, "A3 locate\u2192Located").find(" ms su 5 cicli (< 50)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\nA5 dati            "), std::string::npos);
    // With a device that may underflow, it is enough that the count of callbacks does not start
    // from zero; a pass of the xrun row is demanded of the null output alone.
    if (device_may_underflow)
        EXPECT_EQ(o.out.find("\nA5 dati            0 callback"), std::string::npos) << o.out;
    else
        EXPECT_TRUE(row(o.out, "A5 xrun").ends_with(" PASS")) << o.out;  // callbacks came, no xrun
    EXPECT_NE(o.out.find("\nVERDETTO           "), std::string::npos);
}

TEST(Soundvet, RealtimeOnTheNullOutput) {
    TempDir tmp;
    // Read by the run, so it is set just before and removed right after: the variable belongs to
    // the whole process and would otherwise reach the tests that follow.
    setenv("QUARN_AUDIO_OUTPUT", "null", 1);
    const Outcome o = soundvet_run({"realtime", "--cycles", "5", "--minutes", "0.1", "--lanes", "1", "--low-latency",
                                    "--dir", tmp.path().string()});
    unsetenv("QUARN_AUDIO_OUTPUT");
    expect_realtime_rows(o);
    // 256 frames at 48000 Hz are 5.333 ms.
    EXPECT_TRUE(has_line(o.out, "buffer del device  512 frame \u2192 256 frame (5.333 ms nominali), rimesso all'uscita"))
        << o.out;
    EXPECT_TRUE(has_line(o.out, "latenza            presentazione 10.67 ms + pipeline 3.00 ms = 13.67 ms"));
    EXPECT_NE(row(o.out, "A5 xrun").find("secchi \u2265 16.4 ms "), std::string::npos);
    // The ceiling is 1.2 times the nominal spacing: 5.333 x 1.2 = 6.400. With the unchanged buffer
    // of the next test, 10.667 gives 12.800, and the threshold of the xrun row doubles as well,
    // from 16.4 to 32.8 ms.
    EXPECT_NE(row(o.out, "A5 intervallo").find("(nominale 5.333, tetto 6.400)"), std::string::npos);
    // The lowered device buffer must be back at its former size when the run ends.
    EXPECT_TRUE(has_line(o.out, "buffer del device  rimesso a 512 (era 512)"));
    EXPECT_FALSE(entries_in(tmp.path()));
}

// The zeros reach the end of the run without a measure: the fixture is still one minute long, the
// percentiles print NaN, and the rows without data fail.
TEST(Soundvet, RealtimeWithoutCyclesOrSampling) {
    TempDir tmp;
    setenv("QUARN_AUDIO_OUTPUT", "null", 1);
    const Outcome o = soundvet_run({"realtime", "--cycles", "0", "--minutes", "0", "--lanes", "1", "--sample-us", "0",
                                    "--dir", tmp.path().string()});
    unsetenv("QUARN_AUDIO_OUTPUT");
    EXPECT_EQ(o.code, 1) << o.err;
    // Without --low-latency the size stays the same, so this line promises no restoring and none
    // is reported below.
    EXPECT_TRUE(has_line(o.out, "buffer del device  512 frame \u2192 512 frame (10.667 ms nominali)")) << o.out;
    EXPECT_NE(o.out.find("\nfixture            1 lane \u00d7 1.0 min in " + tmp.path().string() + "/quarn-selftest-"),
              std::string::npos);
    for (const char* name : {"A2 play\u2192rate 1", "A3 locate\u2192Located", "A4 set_channel"})
        EXPECT_NE(row(o.out, name).find("nessuna misura"), std::string::npos) << name;
    EXPECT_EQ(row(o.out, "A5 intervallo"),
              "A5 intervallo      p50 NaN  p99 NaN  max 0.000 ms su 0 intervalli (nominale 10.667, tetto 12.800) FAIL");
    EXPECT_NE(row(o.out, "A5 xrun").find("secchi \u2265 32.8 ms "), std::string::npos);
    EXPECT_TRUE(o.out.find("buffer del device  rimesso") == std::string::npos);
    EXPECT_FALSE(entries_in(tmp.path()));
}

TEST(Soundvet, RealtimeInterruptedDuringTheSampler) {
    TempDir tmp;
    setenv("QUARN_AUDIO_OUTPUT", "null", 1);  // the child's output
    // The row of set_channel closes the cycles, so the signal arrives with the half minute of
    // sampling still to be done. The child inherits the variable set above.
    const Interrupted r = interrupt_after({"realtime", "--cycles", "2", "--minutes", "0.5", "--lanes", "1",
                                           "--low-latency", "--dir", tmp.path().string()},
                                          "\nA4 set_channel ");
    unsetenv("QUARN_AUDIO_OUTPUT");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    // The sampler's own rows come even when it is cut short, with the data gathered until then.
    EXPECT_NE(r.out.find("\nA5 dati            "), std::string::npos);
    EXPECT_FALSE(row(r.out, "A5 intervallo").empty());
    // An interrupted run must put the device buffer back too, or the device would keep the lowered
    // size after the program has gone.
    EXPECT_TRUE(has_line(r.out, "buffer del device  rimesso a 512 (era 512)")) << r.out;
    EXPECT_TRUE(row(r.out, "corsa").ends_with(" FAIL"));
    EXPECT_NE(r.out.find("\nVERDETTO           FAIL ("), std::string::npos);
    EXPECT_FALSE(entries_in(tmp.path()));
}

TEST(Soundvet, RealtimeOnAPulseAudioNullSink) {
    // The only test that needs an installed sound server; where there is none it is skipped, not
    // failed.
    if (!engine::output::testing::on_path("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    engine::output::testing::PulseServer server;
    ASSERT_TRUE(server.start());
    TempDir tmp;
    setenv("QUARN_AUDIO_OUTPUT", "pulse", 1);
    const Outcome o =
        soundvet_run({"realtime", "--cycles", "5", "--minutes", "0.1", "--lanes", "1", "--dir", tmp.path().string()});
    unsetenv("QUARN_AUDIO_OUTPUT");
    // Underflows are allowed here, so the xrun row may fail and the exit code may be 1.
    expect_realtime_rows(o, true);
    EXPECT_NE(o.out.find("\nbuffer del device  "), std::string::npos);
    // The buffer was not lowered, so no line may claim that it was put back.
    EXPECT_EQ(o.out.find("rimesso a"), std::string::npos);
    EXPECT_FALSE(entries_in(tmp.path()));
}

}  // namespace
