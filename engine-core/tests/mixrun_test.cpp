// The mixrun program end to end: its command-line table (status, standard output and error),
// mix renders of small generated timelines read back through soundfile, and the self-test.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "conformer.h"
#include "offline.h"
#include "support.h"
#include "testing/child_of_test.h"

namespace engine::offline {
namespace {

struct Outcome {
    int status;
    std::string out, err;
};

class Mixrun : public ::testing::Test {
protected:
    Outcome mixrun(std::vector<std::string> args) {
        args.insert(args.begin(), MIXRUN);
        Outcome o;
        o.status = test::run(args, dir_ / "stdout", dir_ / "stderr");
        o.out = test::read_file(dir_ / "stdout");
        o.err = test::read_file(dir_ / "stderr");
        return o;
    }
    // A timeline of one lane holding a second of the constant 0.5 (s24le), or of no lane.
    std::string timeline(bool with_lane = true) {
        std::vector<timeline::Lane> lanes;
        if (with_lane) {
            const std::string pcm = (dir_ / "tone.pcm").string();
            EXPECT_TRUE(write_pcm(pcm, 2, 48000, PcmFormat::S24le, [](uint64_t) { return 0.5f; }).ok());
            lanes.push_back(synthetic_lane("CAM", "cam", {synthetic_clip(pcm, 0, 48000, false)}));
        }
        const std::string path = (dir_ / "t.json").string();
        test::write_file(path, timeline_json(lanes, 48000));
        return path;
    }
    // A timeline of silence as long as a mix may be: a render of it is still being written
    // when a test acts on it.
    std::string long_silence() {
        const std::string path = (dir_ / "long.json").string();
        test::write_file(path, timeline_json({}, 536870903));
        return path;
    }
    // A timeline of lanes holding constants for a second (s24le), one clip file each.
    std::string lanes_timeline(const std::vector<std::pair<std::string, float>>& lanes, uint64_t frames = 48000) {
        std::vector<timeline::Lane> out;
        for (const auto& [id, v] : lanes) {
            const std::string pcm = (dir_ / (id + ".pcm")).string();
            const float value = v;
            EXPECT_TRUE(write_pcm(pcm, 2, frames, PcmFormat::S24le, [value](uint64_t) { return value; }).ok());
            out.push_back(synthetic_lane(id, id, {synthetic_clip(pcm, 0, frames, false)}));
        }
        const std::string path = (dir_ / "lanes.json").string();
        test::write_file(path, timeline_json(out, frames));
        return path;
    }
    std::vector<std::string> probe(const std::string& wav, int count) {
        return test::oracle_lines("wav_probe.py", wav + " " + std::to_string(count) + "\n");
    }
    // The report without the lines that carry wall times (the number of waits follows how fast
    // the readers fill the rings).
    static std::string steady(const std::string& out) {
        std::string kept;
        size_t at = 0;
        while (at < out.size()) {
            const size_t nl = out.find('\n', at);
            const std::string line = out.substr(at, nl - at + 1);
            // Timings, and the half-second progress lines a slow build may print before the last.
            const bool progress = line.rfind("{\"rendered_s\"", 0) == 0 && line.find("\"done\":false") != std::string::npos;
            if (line.rfind("per blocco", 0) != 0 && line.rfind("tempo", 0) != 0 &&
                line.rfind("attese", 0) != 0 && !progress) kept += line;
            at = nl + 1;
        }
        return kept;
    }

    // Starts mixrun with `args` (standard output to /dev/null, standard error into the file
    // "stderr"), its files held to `max_file_bytes` (a write past it fails as on a full disk),
    // with the signals of `ignored` ignored and SIGTERM, SIGINT and SIGHUP otherwise at their
    // default, whatever the test run was given.
    pid_t start(const std::vector<std::string>& args, rlim_t max_file_bytes = RLIM_INFINITY,
                const std::vector<int>& ignored = {}) {
        std::vector<std::string> all{MIXRUN};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string err = (dir_ / "stderr").string();
        const pid_t pid = test_support::start_child();
        if (pid == 0) {
            ::dup2(::open("/dev/null", O_WRONLY), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            const rlimit limit{max_file_bytes, max_file_bytes};
            ::signal(SIGXFSZ, SIG_IGN);
            ::setrlimit(RLIMIT_FSIZE, &limit);
            for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
            for (const int sig : ignored) ::signal(sig, SIG_IGN);
            ::execv(MIXRUN, argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // A user and group to run as.
    struct Ids {
        uid_t uid;
        gid_t gid;
    };
    // nobody:nogroup.
    static Ids nobody() {
        const passwd* pw = ::getpwnam("nobody");
        const group* gr = ::getgrnam("nogroup");
        return {pw ? pw->pw_uid : 65534, gr ? gr->gr_gid : pw ? pw->pw_gid : 65534};
    }
    // Runs mixrun with `args` under the file-creation mask 022, as `user` (its ids, no
    // supplementary groups) or as the test itself when null.
    Outcome mixrun_as(const Ids* user, std::vector<std::string> args, const rlimit* open_files = nullptr) {
        args.insert(args.begin(), MIXRUN);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
        const pid_t pid = test_support::start_child();
        if (pid == 0) {
            ::dup2(::open("/dev/null", O_RDONLY), 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            // mixrun starts with the three standard streams alone, whatever the runner left open:
            // the limits below count from them.
            ::close_range(3, ~0U, 0);
            ::umask(022);
            if (open_files && ::setrlimit(RLIMIT_NOFILE, open_files) != 0) ::_exit(125);
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0))
                ::_exit(126);
            ::execv(MIXRUN, argv.data());
            ::_exit(127);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file(out), test::read_file(err)};
    }
    // Waits until a file of `folder` whose name ends with `suffix` holds more than `bytes`:
    // false when `pid` ended first.
    static bool wait_for_growth(pid_t pid, const std::filesystem::path& folder, std::string_view suffix,
                                uintmax_t bytes) {
        for (;;) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(folder, ec))
                if (e.path().filename().string().ends_with(suffix) && e.file_size(ec) > bytes && !ec) return true;
            if (::waitpid(pid, nullptr, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // A file's size and a hash of its bytes (links followed): short to print when it changed.
    static std::string fingerprint(const std::filesystem::path& p) {
        const std::string bytes = test::read_file(p);
        return std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
    }
    // The files of `folder` by name, with their fingerprints.
    static std::map<std::string, std::string> files_in(const std::filesystem::path& folder) {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            files[e.path().filename().string()] = fingerprint(e.path());
        return files;
    }

    test::TempDir dir_;
};

TEST_F(Mixrun, CommandLineTable) {
    const std::string usage = mixrun({"help"}).out;
    ASSERT_EQ(usage.rfind("mixrun — motore audio nativo di Ruxo\n\nUSO\n", 0), 0u);
    ASSERT_TRUE(usage.ends_with("  2  uso sbagliato, o funzione non implementata\n"));
    const std::string t = timeline();
    const std::string wav = (dir_ / "out.wav").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{}, 2, usage, ""},
        {{"help", "x"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--version", "x"}, 0, "mixrun 0.1.0 — asse sessione 48000 Hz, max 4096 frame per render\nrender-version 1\n", ""},
        {{"version"}, 2, usage, "mixrun: sottocomando sconosciuto: version\n\n"},
        // A lone "--" means nothing, whatever the command; an argument with one dash is an operand.
        {{"render", t, wav, "--", "--raw"}, 2, usage, "mixrun: `--` da solo non vuol dire niente\n\n"},
        {{"selftest", "--", "--offline"}, 2, usage, "mixrun: `--` da solo non vuol dire niente\n\n"},
        {{"render", t, wav, "-x.wav"}, 1, "", "mixrun: uso: mixrun render <timeline.json> <out.wav>\n"},
        {{"render", t, "--raw"}, 1, "", "mixrun: uso: mixrun render <timeline.json> <out.wav>\n"},
        {{"render", t, wav, "--raw=yes"}, 2, usage, "mixrun: --raw non vuole un valore\n\n"},
        {{"bench", "5"}, 2, usage, "mixrun: argomento inatteso: 5\n\n"},
        // An option without its value is a usage error like an unknown option, a value that is
        // no number the command's error: the command line is read whole before anything is done.
        {{"render", t, wav, "--start", "--end", "5"}, 2, usage, "mixrun: --start: manca il valore\n\n"},
        {{"render", t, wav, "--end="}, 2, usage, "mixrun: --end: manca il valore\n\n"},
        {{"render", t, wav, "--stems"}, 2, usage, "mixrun: --stems: manca il valore\n\n"},
        {{"render", t, wav, "--stems", "--lanes", "CAM"}, 2, usage, "mixrun: --stems: manca il valore\n\n"},
        {{"render", t, wav, "--params"}, 2, usage, "mixrun: --params: manca il valore\n\n"},
        {{"render", t, wav, "--params="}, 2, usage, "mixrun: --params: manca il valore\n\n"},
        {{"render", t, "--stems", wav, "--progress="}, 2, usage, "mixrun: --progress: manca il valore\n\n"},
        {{"bench", "--dir"}, 2, usage, "mixrun: --dir: manca il valore\n\n"},
        {{"render", (dir_ / "none.json").string(), wav, "--block", "1e3"}, 1, "",
         "mixrun: --block: `1e3` non e' un numero\n"},
        {{"render", t, wav, "--block", "-1"}, 1, "", "mixrun: --block: `-1` non e' un numero\n"},
        {{"render", t, wav, "--start=+-5"}, 1, "", "mixrun: --start: `+-5` non e' un numero\n"},
        {{"render", t, wav, "--end", "99999999999999999999"}, 1, "",
         "mixrun: --end: `99999999999999999999` e' fuori scala\n"},
        {{"render", t, wav, "--start", "100", "--end", "100"}, 1, "", "mixrun: intervallo vuoto: 100..100\n"},
        {{"render", t, wav, "--start", "48000"}, 1, "", "mixrun: intervallo vuoto: 48000..48000\n"},
        {{"render", t, wav, "--end", "536870904"}, 1, "",
         "mixrun: l'intervallo chiesto fa 4.0 GiB, e un WAV non passa i 4 GiB: usa --start/--end per renderne un "
         "pezzo per volta\n"},
        {{"render", t, wav, "--start", "-9223372036854775808", "--end", "9223372036854775807"}, 1, "",
         "mixrun: l'intervallo chiesto fa 137438953472.0 GiB, e un WAV non passa i 4 GiB: usa --start/--end per renderne un "
         "pezzo per volta\n"},
        {{"render", (dir_ / "none.json").string(), wav}, 1, "",
         "mixrun: non riesco a leggere " + (dir_ / "none.json").string() + ": No such file or directory\n"},
        {{"render", t, (dir_ / "no" / "o.wav").string()}, 1, "",
         "mixrun: non riesco a scrivere " + (dir_ / "no" / "o.wav").string() + ": cartella " + (dir_ / "no").string() +
             ": No such file or directory\n"},
        {{"selftest"}, 1, "", "mixrun: uso: mixrun selftest --offline\n"},
        // A full disk: during the render (over 1 MiB of samples), or only at the final flush.
        {{"render", t, "/dev/full", "--end", "240000"}, 1, "",
         "mixrun: scrittura del WAV /dev/full fallita: No space left on device\n"},
        {{"render", t, "/dev/full"}, 1, "", "mixrun: scrittura del WAV /dev/full fallita: No space left on device\n"},
        // An option the command does not read: a mistyped one would leave out what it asks for.
        {{"render", t, wav, "--param", "p.json"}, 2, usage, "mixrun: opzione sconosciuta: --param\n\n"},
        {{"render", t, wav, "--raw", "--zz", "--start=1"}, 2, usage, "mixrun: opzione sconosciuta: --zz\n\n"},
        {{"render", t, wav, "--stem-gain", "CAM=-6"}, 2, usage, "mixrun: --stem-gain vale solo con --stems\n\n"},
        {{"render", t, wav, "--lanes", "CAM", "--progress", "p"}, 2, usage, "mixrun: --lanes vale solo con --stems\n\n"},
        {{"render", t, "--stems", wav, "--lane", "CAM"}, 2, usage, "mixrun: opzione sconosciuta: --lane\n\n"},
        {{"bench", "--lane", "2"}, 2, usage, "mixrun: opzione sconosciuta: --lane\n\n"},
        // Another command's option is named as one.
        {{"bench", "--params", "p.json"}, 2, usage, "mixrun: --params vale solo con render\n\n"},
        {{"selftest", "--offline", "--keep"}, 2, usage, "mixrun: --keep vale solo con bench\n\n"},
        {{"selftest", "--lanes", "3"}, 2, usage, "mixrun: --lanes vale solo con render o bench\n\n"},
        {{"render", t, wav, "--hours", "1"}, 2, usage, "mixrun: --hours vale solo con bench\n\n"},
        {{"bench", "--raw"}, 2, usage, "mixrun: --raw vale solo con render\n\n"},
        // "--help" after the command's word is the help.
        {{"render", "--help"}, 0, usage, ""},
        {{"bench", "--lanes", "2", "--help"}, 0, usage, ""},
        // The options are read before the command word is looked at.
        {{"foo", "--zz"}, 2, usage, "mixrun: opzione sconosciuta: --zz\n\n"},
        {{"foo", "--"}, 2, usage, "mixrun: `--` da solo non vuol dire niente\n\n"},
        {{"foo", "--lanes", "2"}, 2, usage, "mixrun: sottocomando sconosciuto: foo\n\n"},
    };
    for (const Case& c : cases) {
        const Outcome o = mixrun(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(o.status, c.status) << shown;
        EXPECT_EQ(o.out, c.out) << shown;
        EXPECT_EQ(o.err, c.err) << shown;
    }
    EXPECT_FALSE(std::filesystem::exists(wav));  // nothing written by any failure above
    const Outcome rt = mixrun({"selftest", "--offline", "--realtime"});
    EXPECT_EQ(rt.status, 2);
    EXPECT_EQ(rt.out.rfind("selftest --realtime non abita qui: serve un device vero, e questo binario\n"
                           "deve restare compilabile anche dove non c'e' un'uscita audio.\n\n"
                           "  cmake --build --preset release --target soundvet && build/release/src/bin/soundvet/soundvet "
                           "realtime --cycles 100 --minutes 10\n",
                           0),
              0u);
}

TEST_F(Mixrun, MixRenderAlignedAndRaw) {
    const std::string t = timeline();
    const std::string wav = (dir_ / "out.wav").string();
    const Outcome o = mixrun({"render", t, wav, "--block", "+512"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(steady(o.out), "timeline   " + t +
                                 "\ngeneration mixrun\nlane       1 caricate\nrange      0..48000  (48000 frame, "
                                 "00:00:01.000)\nout        " +
                                 wav +
                                 "\nlatenza    144 campioni compensati: il primo campione e' quello di --start\n"
                                 "blocchi     94\nxrun        0\nstalli      0\n"
                                 "peak       0.250594 (-12.02 dBFS)\n")
        << o.out;
    EXPECT_NE(o.out.find(" (0 scadute)\nper blocco  p50 ≥"), std::string::npos);
    const auto lines = probe(wav, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "FLOAT 48000 2 48000");
    const float expected = 0.5f * static_cast<float>(std::pow(10.0, -6.0 / 20.0));
    EXPECT_NEAR(std::stod(lines[1].substr(0, lines[1].find(' '))), expected, 1e-6);
    EXPECT_EQ(test::read_file(wav).substr(0, 4), "RIFF");

    const Outcome raw = mixrun({"render", t, wav, "--raw", "--start=-5", "--end", "200"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_NE(raw.out.find("range      -5..200  (205 frame, 00:00:00.004)\n"), std::string::npos);
    EXPECT_NE(raw.out.find("latenza    144 campioni — --raw: l'uscita e' quella grezza, in ritardo di tanto\n"),
              std::string::npos);
    const auto raw_lines = probe(wav, 150);
    EXPECT_EQ(raw_lines[0], "FLOAT 48000 2 205");
    std::vector<double> v;
    for (std::istringstream in(raw_lines[1]); in;) {
        double x;
        if (in >> x) v.push_back(x);
    }
    ASSERT_EQ(v.size(), 150u);
    for (size_t i = 0; i < 149; ++i) EXPECT_EQ(v[i], 0.0) << i;  // 144 of delay, then 5 before the clip
    EXPECT_NE(v[149], 0.0);
}

// A timeline of `clips` short clips (`frames` frames of 0.5 each, s24le, one file each) laid
// end to end on one lane.
std::string many_clips(const std::filesystem::path& dir, size_t clips, uint64_t frames) {
    std::vector<timeline::Clip> lane;
    for (size_t i = 0; i < clips; ++i) {
        const std::string pcm = (dir / ("c" + std::to_string(i) + ".pcm")).string();
        EXPECT_TRUE(write_pcm(pcm, 2, frames, PcmFormat::S24le, [](uint64_t) { return 0.5f; }).ok());
        lane.push_back(synthetic_clip(pcm, i * frames, frames, false));
    }
    const std::string path = (dir / "many.json").string();
    test::write_file(path, timeline_json({synthetic_lane("L0", "l0", std::move(lane))},
                                         static_cast<int64_t>(clips * frames)));
    return path;
}

// More clips than the process may hold open at once still render, mix and stems alike: the
// readers keep only a bounded set of clip files open.
TEST_F(Mixrun, MoreClipsThanOpenFiles) {
    const std::string t = many_clips(dir_.path(), 1500, 32);
    const rlimit limit{256, 256};
    const std::string wav = (dir_ / "out.wav").string();
    const Outcome mix = mixrun_as(nullptr, {"render", t, wav}, &limit);
    ASSERT_EQ(mix.status, 0) << mix.err;
    EXPECT_EQ(mix.err, "");
    const auto lines = probe(wav, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "FLOAT 48000 2 48000");
    EXPECT_NEAR(std::stod(lines[1].substr(0, lines[1].find(' '))), 0.5 * std::pow(10.0, -6.0 / 20.0), 1e-6);

    const Outcome stems = mixrun_as(nullptr, {"render", t, "--stems", (dir_ / "stems").string()}, &limit);
    ASSERT_EQ(stems.status, 0) << stems.err;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "stems" / "L0.wav"));
}

// A render takes the open files its hard limit allows; where even that is too few for its
// stems, it says so before anything is written, naming the limit and the count.
TEST_F(Mixrun, OpenFileLimits) {
    std::vector<std::pair<std::string, float>> lanes;
    for (int i = 0; i < 12; ++i) lanes.emplace_back("S" + std::to_string(i), 0.25f);
    const std::string t = lanes_timeline(lanes, 4800);
    const std::string stems = (dir_ / "stems").string();

    const rlimit raisable{16, 256};
    const Outcome raised = mixrun_as(nullptr, {"render", t, "--stems", stems}, &raisable);
    ASSERT_EQ(raised.status, 0) << raised.err;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "stems" / "S11.wav"));

    const rlimit fixed{16, 16};
    std::filesystem::remove_all(stems);
    const Outcome refused = mixrun_as(nullptr, {"render", t, "--stems", stems}, &fixed);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(std::regex_match(refused.err,
                                 std::regex("mixrun: il render tiene aperti insieme almeno ([0-9]+) file \\(24 per "
                                            "scrivere 12 stem, [0-9]+ gia' aperti, uno per leggere le clip e uno di "
                                            "passaggio\\), ma il limite dei file aperti del processo e' 16 \\(ulimit "
                                            "-n\\) e il tetto \\(ulimit -Hn\\) non lascia alzarlo: alza il tetto, o "
                                            "rendi meno lane per volta con --lanes\n")))
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(stems));
    // A mix of the same lanes needs two files for its output: it fits.
    const Outcome mix = mixrun_as(nullptr, {"render", t, (dir_ / "mix.wav").string()}, &fixed);
    EXPECT_EQ(mix.status, 0) << mix.err;
}

// The parameters file: master and channel settings, raw and designed bands reach the mix (a
// constant 0.5 makes each gain exact at the end of the second), and its refusals.
TEST_F(Mixrun, ParamsFile) {
    const std::string t = timeline();
    const std::string wav = (dir_ / "p.wav").string();
    const std::string params = (dir_ / "p.json").string();
    const double m6 = std::pow(10.0, -6.0 / 20.0);
    const std::vector<std::pair<std::string, double>> mixes = {
        {R"({"master":[0,null,null,null]})", 0.5},
        {R"({"master":{"trim_db":0},"channels":{"CAM":{"eq":[[0.5,0,0,0,0]],"x":1}}})", 0.25},
        {R"({"master":{"trim_db":0},"channels":{"CAM":{"eq":[{"type":"lowshelf","freq":1000,"gain_db":-6,"q":9}]}}})",
         0.5 * m6},
        {R"({"channels":{"CAM":[true,false,false,-6,null,null,null,null]}})", 0.5 * m6 * m6},
        {R"({"master":null,"channels":{"CAM":{"pan":1}}})", 0.0},
    };
    for (const auto& [doc, expected] : mixes) {
        test::write_file(params, doc);
        const Outcome o = mixrun({"render", t, wav, "--params", params});
        ASSERT_EQ(o.status, 0) << doc << o.err;
        const auto lines = probe(wav, 48000);
        const std::string last = lines[1].substr(lines[1].rfind(' ') + 1);
        EXPECT_NEAR(std::stod(last), expected, 1e-6) << doc;
    }
    const std::string bad = "mixrun: " + params + " illeggibile: ";
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"channels":{"MIC":{}}})", "mixrun: --params nomina il device \"MIC\", che la timeline non ha\n"},
        {R"({"channels":{"CAM":{"eq":[[1,0,0,0,0],[1,0,0,0,0],[1,0,0,0,0],[1,0,0,0,0],[1,0,0,0,0],[1,0,0,0,0],[1,0,0,0,0],[1,0,0,0,0],[1,0,0,0,0]]}}})",
         "mixrun: CAM: 9 bande di EQ, il massimo e' 8\n"},
        {R"({"master":{"trim_db":1,"trim_db":2}})", bad + "duplicate field `trim_db` at line 1 column 32\n"},
        {R"({"channels":{"CAM":{},"CAM":{}}})", bad + "duplicate field `CAM` at line 1 column 27\n"},
        {R"({"channels":{"CAM":{},"MIC":{},"CAM":{}}})", bad + "duplicate field `CAM` at line 1 column 36\n"},
        {R"({"channels":{"CAM":{"eq":[{"type":"notch","freq":1}]}}})",
         bad + "il campo \"type\" della banda di EQ non va bene: unknown variant `notch`, expected one of `highpass`, "
               "`lowpass`, `peaking`, `lowshelf`, `highshelf` at line 1 column 51\n"},
        {R"({"channels":{"CAM":{"eq":[{"type":"peaking","freq":1,"q":1}]}}})",
         bad + "il campo \"type\" della banda di EQ non va bene: missing field `gain_db` at line 1 column 59\n"},
        {R"({"channels":{"CAM":{"eq":[[1,2,3]]}}})",
         bad + "banda di EQ senza \"type\": servono i cinque coefficienti b0, b1, b2, a1, a2 (invalid length 3, "
               "expected an array of five coefficients) at line 1 column 33\n"},
        {R"({"channels":{"CAM":{"eq":[{"b0":1}]}}})",
         bad + "banda di EQ senza \"type\": servono i cinque coefficienti b0, b1, b2, a1, a2 (missing field `b1`) at "
               "line 1 column 34\n"},
    };
    for (const auto& [doc, err] : refusals) {
        test::write_file(params, doc);
        const Outcome o = mixrun({"render", t, wav + "x", "--params", params});
        EXPECT_EQ(o.status, 1) << doc;
        EXPECT_EQ(o.err, err) << doc;
    }
    EXPECT_FALSE(std::filesystem::exists(wav + "x"));
    const std::string none = (dir_ / "none.json").string();
    EXPECT_EQ(mixrun({"render", t, wav, "--params", none}).err,
              "mixrun: non riesco a leggere " + none + ": No such file or directory\n");
}

// Stems: one 24-bit file per lane, the mix equal to the master trim times their sum, stem
// gains and a lane subset, the progress file, and the command-line mistakes (nothing written).
TEST_F(Mixrun, StemRender) {
    const std::string t = lanes_timeline({{"CAM", 0.5f}, {"MIC", 0.25f}});
    const std::string dir = (dir_ / "stems" / "a").string();
    const Outcome o = mixrun({"render", t, "--stems", dir});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(steady(o.out).substr(0, steady(o.out).find("blocchi")),
              "{\"rendered_s\":1.000,\"total_s\":1.000,\"lanes\":2,\"done\":true}\n"
              "stem-peak {\"clamped\":0,\"name\":\"CAM\",\"nonfinite\":0,\"peak\":0.5,\"peak_out\":0.5}\n"
              "stem-peak {\"clamped\":0,\"name\":\"MIC\",\"nonfinite\":0,\"peak\":0.25,\"peak_out\":0.25}\n"
              "timeline   " + t + "\ngeneration mixrun\nlane       2 renderizzate su 2 caricate\n"
              "range      0..48000  (48000 frame, 00:00:01.000)\nout        " + dir + "\n"
              "latenza    72 campioni compensati: il primo campione di ogni stem e' quello di --start (sono i 72 del "
              "limiter di CANALE: il mix, che passa anche dal master, ne ha 144)\n")
        << o.out;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"CAM.wav", "MIC.wav"}));
    const std::string cam = test::read_file(dir + "/CAM.wav");
    ASSERT_EQ(cam.size(), 104u + 48000u * 6);
    EXPECT_EQ(cam.substr(0, 16), std::string("RIFF\x60\x65\x04\x00WAVEJUNK", 16));
    EXPECT_EQ(cam.substr(56, 2), std::string("\xfe\xff", 2));
    EXPECT_EQ(cam.substr(96, 8), std::string("data\x00\x65\x04\x00", 8));
    EXPECT_EQ(cam.substr(104 + 6 * 47999, 6), std::string("\x00\x00\x40\x00\x00\x40", 6));  // 0.5 -> 4194304
    const auto c = probe(dir + "/CAM.wav", 48000), m = probe(dir + "/MIC.wav", 48000);
    EXPECT_EQ(c[0], "PCM_24 48000 2 48000");
    const std::string wav = (dir_ / "mix.wav").string();
    ASSERT_EQ(mixrun({"render", t, wav}).status, 0);
    const auto mix = probe(wav, 48000);
    const auto last = [](const std::string& line) { return std::stod(line.substr(line.rfind(' ') + 1)); };
    EXPECT_NEAR(last(mix[1]), 0.501187 * (last(c[1]) + last(m[1])), 2.0 / 8388608);

    const std::string progress = (dir_ / "p.json").string();
    const Outcome g = mixrun({"render", t, "--stems", dir, "--lanes", "MIC=a=b", "--stem-gain", "a=b=-6,", "--raw",
                              "--progress", progress});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.out.rfind("stem-peak {\"clamped\":0,\"name\":\"a=b\",\"nonfinite\":0,\"peak\":0.25,\"peak_out\":0.1252968", 0),
              0u) << g.out;
    EXPECT_NE(g.out.find("lane       1 renderizzate su 2 caricate\n"), std::string::npos);
    EXPECT_NE(g.out.find("latenza    72 campioni — --raw: gli stem sono grezzi, in ritardo di tanto\n"), std::string::npos);
    EXPECT_EQ(test::read_file(progress), "{\"rendered_s\":1.000,\"total_s\":1.000,\"lanes\":1,\"done\":true}");
    EXPECT_TRUE(std::filesystem::exists(dir + "/a=b.wav"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/CAM.wav"));  // an earlier stem stays
    // A stem's name in its report line: JSON that reads back as the name, with nothing a terminal
    // acts on (DEL, C1, a bidi override, a line separator); a byte of a name that is not UTF-8
    // as the lone surrogate os.fsdecode reads it as, which no UTF-8 name is ever written as.
    const Outcome h = mixrun({"render", t, "--stems", dir, "--lanes", "CAM=r\xe2\x80\xaevaw\x7f\xe2\x80\xa8,MIC=b\xff\xc2\x9b"});
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.out.find(R"(stem-peak {"clamped":0,"name":"r\u202evaw\u007f\u2028",)"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find(R"(stem-peak {"clamped":0,"name":"b\udcff\u009b",)"), std::string::npos) << h.out;

    const std::string usage = mixrun({"help"}).out;
    const std::string none = (dir_ / "none").string();
    const std::vector<std::tuple<std::vector<std::string>, int, std::string>> cases = {
        {{"render", t, "--stems", none, "x"}, 1, "uso: mixrun render <timeline.json> --stems <dir>"},
        {{"render", t, "--stems", none, "--lanes", "CAM,,MIC="}, 2, "--lanes: nome di file vuoto"},
        {{"render", t, "--stems", none, "--lanes", "=x"}, 2, "--lanes: manca il device_id in \"=x\""},
        {{"render", t, "--stems", none, "--lanes", "CAM=.."}, 2, "--lanes: \"..\" non e' un nome di file"},
        {{"render", t, "--stems", none, "--lanes", "CAM=a/b"}, 2,
         "--lanes: \"a/b\" non e' un nome di file (niente separatori di percorso)"},
        {{"render", t, "--stems", none, "--lanes", "CAM,CAM=y"}, 2, "--lanes nomina due volte la stessa lane (\"CAM\")"},
        {{"render", t, "--stems", none, "--lanes", "CAM=x,MIC=x"}, 2, "--lanes vuole due stem con lo stesso nome (\"x\")"},
        // A name the timeline lacks is one rule for both lists.
        {{"render", t, "--stems", none, "--lanes", "NOPE"}, 2, "--lanes nomina \"NOPE\", che la timeline non ha"},
        {{"render", t, "--stems", none, "--lanes", ","}, 1, "nessuna lane da renderizzare"},
        {{"render", t, "--stems", none, "--stem-gain"}, 2, "--stem-gain: manca il valore"},
        {{"render", t, "--stems", none, "--stem-gain", "CAM"}, 2, "--stem-gain: \"CAM\" non e' NOME=dB"},
        {{"render", t, "--stems", none, "--stem-gain", "zz=-1"}, 2,
         "--stem-gain nomina \"zz\", che non e' fra gli stem da scrivere"},
        {{"render", t, "--stems", none, "--stem-gain", "CAM=-1,CAM=-2"}, 2, "--stem-gain nomina due volte \"CAM\""},
        {{"render", t, "--stems", none, "--stem-gain", "CAM=1e"}, 2, "--stem-gain: `1e` non e' un numero"},
        {{"render", t, "--stems", none, "--stem-gain", "CAM=+-1"}, 2, "--stem-gain: `+-1` non e' un numero"},
        {{"render", t, "--stems", none, "--stem-gain", "CAM=0.5"}, 2,
         "--stem-gain: 0.5 dB per \"CAM\" (serve un valore fra -120 e 0)"},
        {{"render", t, "--stems", none, "--stem-gain", "CAM=-121"}, 2,
         "--stem-gain: -121 dB per \"CAM\" (serve un valore fra -120 e 0)"},
        {{"render", t, "--stems", none, "--stem-gain", "CAM=nan"}, 2,
         "--stem-gain: NaN dB per \"CAM\" (serve un valore fra -120 e 0)"},
        {{"render", timeline(false), "--stems", none}, 1, "nessuna lane da renderizzare"},
        // The widest range there is (which the locate then refuses): its length passes the
        // signed 64-bit range and is counted without overflow.
        {{"render", t, "--stems", (dir_ / "far").string(), "--start=-9223372036854775808", "--end",
          "9223372036854775807"},
         1, "il locate e' finito a -140737488355327 invece che a -9223372036854775808"},
    };
    for (const auto& [args, status, err] : cases) {
        const Outcome r = mixrun(args);
        EXPECT_EQ(r.status, status) << err;
        EXPECT_EQ(r.err, "mixrun: " + err + (status == 2 ? "\n\n" : "\n"));
        EXPECT_EQ(r.out, status == 2 ? usage : "");
    }
    EXPECT_FALSE(std::filesystem::exists(none));
    for (const char* ok : {"CAM=0", "CAM=-120", "CAM=+0"})
        EXPECT_EQ(mixrun({"render", t, "--stems", dir, "--stem-gain", ok}).status, 0) << ok;
    const Outcome twice = mixrun({"render", lanes_timeline({{"a", 0.1f}, {"a", 0.2f}}), "--stems", dir});
    EXPECT_EQ(twice.err, "mixrun: la timeline ha due lane che si chiamano \"a\": darebbero lo stesso file, usa --lanes "
                         "per distinguerle\n");
}

// A mix render that fails or is refused leaves the file at the output path byte for byte as it
// was and nothing beside it. An output that is one of the render's inputs (the same file under
// another spelling, a hard link or a symbolic link included) is refused before anything is
// written, for the mix, the stems and the progress file alike.
TEST_F(Mixrun, MixOutputIsNeverLost) {
    const std::string t = timeline();
    const std::filesystem::path out = dir_ / "out";
    std::filesystem::create_directories(out);
    const std::string keep = (out / "keep.wav").string();
    ASSERT_EQ(mixrun({"render", t, keep}).status, 0);
    // A lane at 44.1 kHz: the render fails once the engine has loaded it.
    test::write_wav(dir_ / "slow.wav", 4800, 2, 44100);
    timeline::Clip slow = synthetic_clip((dir_ / "slow.wav").string(), 0, 4800, false);
    slow.format = timeline::ClipFormat::Wav;
    const std::string t44 = (dir_ / "t44.json").string();
    test::write_file(t44, timeline_json({synthetic_lane("CAM", "cam", {slow})}, 4800));
    const std::string tone = (dir_ / "tone.pcm").string(), sidecar = (dir_ / "tone.json").string();
    const std::string params = (dir_ / "p.json").string();
    test::write_file(params, "{}");
    const std::string hard = (out / "hard.pcm").string(), link = (out / "link.wav").string();
    std::filesystem::create_hard_link(tone, hard);
    std::filesystem::create_symlink(tone, link);
    const auto inputs = [&] {
        return std::vector<std::string>{fingerprint(t), fingerprint(tone), fingerprint(sidecar), fingerprint(params)};
    };
    const auto before = files_in(out);
    const auto inputs_before = inputs();

    const Outcome failed = mixrun({"render", t44, keep});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("e' in errore: Failed"), std::string::npos) << failed.err;
    EXPECT_EQ(files_in(out), before);
    // A write that fails as on a full disk (past the file size the process may write).
    const pid_t full = start({"render", t, keep}, 100000);
    int status = 0;
    ASSERT_EQ(::waitpid(full, &status, 0), full);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(test::read_file(dir_ / "stderr"), "mixrun: scrittura del WAV " + keep + " fallita: File too large\n");
    EXPECT_EQ(files_in(out), before);

    const std::string lane = " e' un file della lane \"CAM\" (";
    const std::string tail = ": il render non scrive sopra i file che legge\n";
    const std::string stems = (dir_ / "stems").string(), respelled = (out / ".." / "t.json").string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
        {{"render", t, t}, t + " e' la timeline " + t},
        {{"render", t, respelled}, respelled + " e' la timeline " + t},
        {{"render", t, tone}, tone + lane + tone + ")"},
        {{"render", t, hard}, hard + lane + tone + ")"},
        {{"render", t, link}, link + lane + tone + ")"},
        {{"render", t, sidecar}, sidecar + lane + sidecar + ")"},
        {{"render", t, params, "--params", params}, params + " e' il file dei parametri " + params},
        {{"render", t, "--stems", out.string(), "--lanes", "CAM=link"}, link + lane + tone + ")"},
        {{"render", t, "--stems", stems, "--progress", t}, t + " e' la timeline " + t},
    };
    for (const auto& [args, err] : refusals) {
        const Outcome o = mixrun(args);
        EXPECT_EQ(o.status, 1) << err;
        EXPECT_EQ(o.err, "mixrun: " + err + tail);
        EXPECT_EQ(o.out, "");
    }
    // A clip path that goes on past a NUL: the system would open it only up to the NUL (here
    // the lane's own recording, given as the output), so the timeline is refused.
    std::string nul_text = test::read_file(t);
    const std::string quoted = "\"" + tone + "\"";
    ASSERT_NE(nul_text.find(quoted), std::string::npos);
    nul_text.replace(nul_text.find(quoted), quoted.size(), "\"" + tone + "\\u0000\"");
    const std::string tnul = (dir_ / "tnul.json").string();
    test::write_file(tnul, nul_text);
    for (const auto& args : {std::vector<std::string>{"render", tnul, tone}, {"render", tnul, "--stems", stems}}) {
        const Outcome o = mixrun(args);
        EXPECT_EQ(o.status, 1) << args.back();
        EXPECT_EQ(o.err, "mixrun: la timeline " + tnul + " nomina un file della lane \"CAM\" con un carattere NUL nel "
                         "percorso (\"" + tone + "\\0\"): nessun file si chiama cosi'\n");
        EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(inputs(), inputs_before);
    EXPECT_EQ(files_in(out), before);
    EXPECT_FALSE(std::filesystem::exists(stems));
    // Through a link to a file that is no input, the mix replaces that file and the link stays.
    const std::string to_keep = (dir_ / "to_keep.wav").string();
    std::filesystem::create_symlink(keep, to_keep);
    ASSERT_EQ(mixrun({"render", t, to_keep, "--end", "100"}).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(to_keep));
    EXPECT_EQ(std::filesystem::file_size(keep), 44u + 800u);
    // A link to a file that does not exist yet (relative to the link's folder): the mix is
    // written there, and the link stays.
    const std::string dangling = (dir_ / "dangling.wav").string(), later = (out / "later.wav").string();
    std::filesystem::create_symlink("out/later.wav", dangling);
    ASSERT_EQ(mixrun({"render", t, dangling, "--end", "100"}).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(std::filesystem::file_size(later), 44u + 800u);
    // An output with a second name (a hard link): the mix takes the output's name, and the
    // other name keeps the earlier mix whole.
    const std::string second = (dir_ / "second.wav").string();
    std::filesystem::create_hard_link(later, second);
    ASSERT_EQ(mixrun({"render", t, later, "--end", "200"}).status, 0);
    EXPECT_EQ(std::filesystem::file_size(later), 44u + 1600u);
    EXPECT_EQ(std::filesystem::file_size(second), 44u + 800u);
}

// An output that exists keeps its mode, and its owner and group where the process may set them
// (as root); one its user could not open for writing is refused, and a folder that takes no new
// file is named as the cause. The mix and the stems alike; the render runs as nobody, as root
// only where the owner is at stake (otherwise as the test's own user, and that case is left out).
TEST_F(Mixrun, OutputKeepsItsModeOwnerAndProtection) {
    const bool root = ::geteuid() == 0;
    const Ids user = nobody();
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string t = timeline();
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) ::chmod(e.path().c_str(), 0644);
    const struct {
        const char* name;
        mode_t mode;           // of the output
        bool as_root;          // the render runs as root, the output is nobody's
        mode_t folder_mode;    // of the folder holding the output (nobody's, but root's for a render as root)
        const char* refusal;   // "" when the render succeeds, else what follows the output in its error
    } cases[] = {
        {"private", 0600, false, 0755, ""},
        {"shared", 0664, false, 0755, ""},
        {"owned", 0640, true, 0755, ""},
        {"protected", 0444, false, 0755, ": Permission denied"},
        {"readonly-folder", 0644, false, 0555, ": cartella {}: Permission denied"},
    };
    for (const auto& c : cases) {
        if (c.as_root && !root) continue;
        for (const bool stems : {false, true}) {
            const std::string label = std::string(c.name) + (stems ? " stems" : " mix");
            const std::filesystem::path folder = dir_ / (std::string(c.name) + (stems ? "-stems" : "-mix"));
            std::filesystem::create_directory(folder);
            const std::string out = (folder / "CAM.wav").string();
            test::write_file(out, "earlier");
            ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
            if (root) {
                ASSERT_EQ(::chown(out.c_str(), user.uid, user.gid), 0);
                // (root writes only in a folder of its own: never through one another user controls)
                if (!c.as_root) {
                    ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
                }
            }
            ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
            const auto args = stems ? std::vector<std::string>{"render", t, "--stems", folder.string()}
                                    : std::vector<std::string>{"render", t, out};
            const Outcome o = mixrun_as(c.as_root || !root ? nullptr : &user, args);
            struct stat st{};
            ASSERT_EQ(::stat(out.c_str(), &st), 0) << label;
            EXPECT_EQ(st.st_mode & 07777, c.mode) << label;
            if (root) {
                EXPECT_EQ(st.st_uid, user.uid) << label;
                EXPECT_EQ(st.st_gid, user.gid) << label;
            }
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{"CAM.wav"}) << label;
            if (*c.refusal == 0) {
                EXPECT_EQ(o.status, 0) << label << ": " << o.err;
                EXPECT_EQ(test::read_file(out).substr(0, 4), "RIFF") << label;
            } else {
                EXPECT_EQ(o.status, 1) << label;
                std::string tail = c.refusal;
                if (tail.find("{}") != std::string::npos) tail.replace(tail.find("{}"), 2, folder.string());
                EXPECT_EQ(o.err, "mixrun: non riesco a scrivere " + out + tail + "\n") << label;
                EXPECT_EQ(test::read_file(out), "earlier") << label;
            }
            ::chmod(folder.c_str(), 0755);
        }
    }
}

// An interrupt (SIGTERM, SIGINT, SIGHUP) while the mix is being written removes the file being
// written and leaves the one at the output path as it was; the process ends with status 1 and
// says so, naming the signal. A
// terminal's signal that the render was started with ignored (nohup, a script's background
// job) stays ignored: the render goes on, and SIGTERM still ends it.
TEST_F(Mixrun, MixInterrupt) {
    const std::string t = long_silence();
    const std::filesystem::path out = dir_ / "out";
    std::filesystem::create_directories(out);
    const std::string keep = (out / "keep.wav").string();
    test::write_file(keep, "earlier");
    const auto before = files_in(out);
    const struct {
        std::vector<int> ignored;  // at the start, and sent before SIGTERM
        int sig;
    } cases[] = {{{}, SIGTERM}, {{}, SIGINT}, {{}, SIGHUP}, {{SIGINT, SIGHUP}, SIGTERM}};
    for (const auto& c : cases) {
        const pid_t pid = start({"render", t, keep}, RLIM_INFINITY, c.ignored);
        ASSERT_GE(pid, 0);
        // Until a file there holds more than the first MiB of samples: the render is writing.
        ASSERT_TRUE(wait_for_growth(pid, out, ".tmp", 1u << 20)) << test::read_file(dir_ / "stderr");
        if (!c.ignored.empty()) {
            // Still ignored while it writes (bit n-1 of the masks for signal n), and signals
            // sent to it do not end it: it writes on.
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            uint64_t ign = 0, caught = 0;
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigIgn:", 0) == 0) ign = std::stoull(line.substr(7), nullptr, 16);
                if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
            }
            for (const int sig : c.ignored) {
                EXPECT_TRUE(ign & (uint64_t{1} << (sig - 1))) << sig;
                EXPECT_FALSE(caught & (uint64_t{1} << (sig - 1))) << sig;
                ::kill(pid, sig);
            }
            EXPECT_TRUE(caught & (uint64_t{1} << (SIGTERM - 1)));
            ASSERT_TRUE(wait_for_growth(pid, out, ".tmp", 8u << 20)) << test::read_file(dir_ / "stderr");
        }
        ::kill(pid, c.sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.sig << ": " << status;
        EXPECT_EQ(test::read_file(dir_ / "stderr"), std::string("mixrun: interrotto da SIG") + sigabbrev_np(c.sig) +
                                                        ": nessuna uscita e' stata scritta, i file che c'erano "
                                                        "restano com'erano\n");
        EXPECT_EQ(files_in(out), before);
    }
}

// A render ended where it could not clean up (SIGKILL) leaves its temporary file; the next render
// into that output removes it, and the one of a process that is gone, also under a name cut to
// fit the file system's limit. It leaves the temporary files of a process that still runs, of
// one that holds its file (another machine's render on a shared folder) and of other outputs.
TEST_F(Mixrun, TheNextRenderRemovesWhatAGoneRenderLeft) {
    const std::string long_t = long_silence();
    const std::filesystem::path out = dir_ / "out";
    std::filesystem::create_directories(out);
    const std::string keep = (out / "keep.wav").string();
    const pid_t killed = start({"render", long_t, keep});
    ASSERT_TRUE(wait_for_growth(killed, out, ".tmp", 1u << 20)) << test::read_file(dir_ / "stderr");
    ::kill(killed, SIGKILL);
    ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
    ASSERT_EQ(files_in(out).size(), 1u);

    const pid_t gone = test_support::start_child();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string g = std::to_string(gone);
    // A name of 250 bytes: its temporary name is cut to fit 255.
    const std::string long_name = std::string(246, 'n') + ".wav";
    const std::string cut = long_name.substr(0, 255 - g.size() - 5) + "." + g + ".tmp";
    for (const std::string& name : {"keep.wav." + g + ".tmp", "keep.wav." + g + "-2.tmp", cut,
                                   "keep.wav." + std::to_string(::getpid()) + ".tmp", "keep.wav." + g + "-3.tmp",
                                   "other.wav." + g + ".tmp", "keep.wav." + g + ".tmp.txt"})
        test::write_file(out / name, "left");
    const int hold = ::open((out / ("keep.wav." + g + "-3.tmp")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(hold, LOCK_SH), 0);

    const std::string t = timeline();
    for (const std::string& name : {std::string("keep.wav"), long_name}) {
        const Outcome o = mixrun({"render", t, (out / name).string(), "--end", "100"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(std::filesystem::file_size(out / name), 44u + 800u);
    }
    std::vector<std::string> left;
    for (const auto& [name, print] : files_in(out)) left.push_back(name);
    std::vector<std::string> kept{"keep.wav", "keep.wav." + std::to_string(::getpid()) + ".tmp",
                                  "keep.wav." + g + "-3.tmp", "keep.wav." + g + ".tmp.txt", long_name,
                                  "other.wav." + g + ".tmp"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    ::close(hold);
}

// The timeline and the parameters file are read only when they are regular files within their
// size: a device, a FIFO (never waited on), a folder and a sparse file past the cap are refused
// at once, and nothing is written.
TEST_F(Mixrun, InputsThatAreNotFiles) {
    const std::string t = timeline();
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto sparse = [&](const char* name, off_t size) {
        const std::string path = (dir_ / name).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_TRUE(fd >= 0 && ::ftruncate(fd, size) == 0);
        ::close(fd);
        return path;
    };
    const std::string big = sparse("big.json", (off_t{256} << 20) + 1);
    const std::string big_params = sparse("bigp.json", (off_t{16} << 20) + 1);
    const std::string folder = dir_.path().string();
    const std::string wav = (dir_ / "x.wav").string();
    const std::string not_regular = ": non e' un file regolare\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"render", "/dev/zero", wav}, "/dev/zero" + not_regular},
        {{"render", fifo, wav}, fifo + not_regular},
        {{"render", folder, wav}, folder + not_regular},
        {{"render", big, wav}, big + ": piu' di 256 MiB, troppi per una timeline\n"},
        {{"render", t, wav, "--params", "/dev/zero"}, "/dev/zero" + not_regular},
        {{"render", t, wav, "--params", fifo}, fifo + not_regular},
        {{"render", t, "--stems", (dir_ / "stems").string(), "--params", fifo}, fifo + not_regular},
        {{"render", t, wav, "--params", big_params}, big_params + ": piu' di 16 MiB, troppi per un file dei parametri\n"},
    };
    for (const auto& [args, err] : cases) {
        const Outcome o = mixrun(args);
        EXPECT_EQ(o.status, 1) << err;
        EXPECT_EQ(o.err, "mixrun: non riesco a leggere " + err);
        EXPECT_EQ(o.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(wav));
    // A parameters file of exactly the cap is read (and refused for what it holds).
    const Outcome at_cap = mixrun({"render", t, wav, "--params", sparse("cap.json", off_t{16} << 20)});
    EXPECT_EQ(at_cap.status, 1);
    EXPECT_EQ(at_cap.err.rfind("mixrun: " + (dir_ / "cap.json").string() + " illeggibile: ", 0), 0u) << at_cap.err;
}

// A timeline of 200 lanes whose last 72, past the engine's 128, carry the only sound: the mix
// and the stems are refused before anything is written, naming those lanes and the cap.
TEST_F(Mixrun, LanesPastTheCapAreRefused) {
    std::vector<std::pair<std::string, float>> lanes;
    for (int i = 0; i < 200; ++i) lanes.emplace_back("L" + std::to_string(i), i < 128 ? 0.0f : 0.25f);
    const std::string t = lanes_timeline(lanes, 4800);
    const std::string wav = (dir_ / "out.wav").string(), stems = (dir_ / "stems").string();
    const std::string err = "mixrun: la timeline ha 72 lane audio oltre il tetto di 128 del motore, che le lascerebbe "
                            "mute: \"L128\" (lane 128), \"L129\" (lane 129), \"L130\" (lane 130), \"L131\" (lane 131), "
                            "\"L132\" (lane 132), \"L133\" (lane 133), \"L134\" (lane 134), \"L135\" (lane 135) e altre "
                            "64. Il render si ferma invece di consegnarlo senza di loro\n";
    for (const auto& args : {std::vector<std::string>{"render", t, wav}, {"render", t, "--stems", stems},
                             {"render", t, wav, "--no-wait"}}) {
        const Outcome o = mixrun(args);
        EXPECT_EQ(o.status, 1) << args.back();
        EXPECT_EQ(o.err, err);
        EXPECT_EQ(o.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(wav));
    EXPECT_FALSE(std::filesystem::exists(stems));
    // Within the cap the same lanes render.
    lanes.resize(128);
    EXPECT_EQ(mixrun({"render", lanes_timeline(lanes, 4800), wav}).status, 0);
}

// An interrupt (SIGINT, SIGHUP) during a render of the engine's full 128 lanes removes every
// temporary stem and ends with status 1; a stem of an earlier run stays as it was.
TEST_F(Mixrun, StemInterrupt) {
    const uint64_t frames = 48000 * 60;
    const std::string pcm = (dir_ / "tone.pcm").string();
    ASSERT_TRUE(write_pcm(pcm, 2, frames, PcmFormat::S24le, [](uint64_t) { return 0.25f; }).ok());
    std::vector<timeline::Lane> lanes;
    for (int i = 0; i < 128; ++i)
        lanes.push_back(synthetic_lane("L" + std::to_string(i), "h" + std::to_string(i), {synthetic_clip(pcm, 0, frames, false)}));
    const std::string t = (dir_ / "t.json").string();
    test::write_file(t, timeline_json(lanes, frames));
    const std::filesystem::path dir = dir_ / "stems";
    std::filesystem::create_directories(dir);
    test::write_file(dir / "L0.wav", "earlier");
    const auto tmps = [&] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == ".tmp";
        return n;
    };
    for (const int sig : {SIGINT, SIGHUP}) {
        std::filesystem::remove(dir_ / "progress.json");
        const pid_t pid = start({"render", t, "--stems", dir.string(), "--progress", (dir_ / "progress.json").string()});
        ASSERT_GE(pid, 0);
        // Once the render reports progress, every temporary file is made and listed.
        ASSERT_TRUE(wait_for_growth(pid, dir_.path(), "progress.json", 0)) << test::read_file(dir_ / "stderr");
        ::kill(pid, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << sig << ": " << status;
        EXPECT_EQ(WEXITSTATUS(status), 1) << sig;
        EXPECT_EQ(tmps(), 0u) << sig;
        EXPECT_EQ(test::read_file(dir_ / "stderr"), std::string("mixrun: interrotto da SIG") + sigabbrev_np(sig) +
                                                        ": nessuna uscita e' stata scritta, i file che c'erano "
                                                        "restano com'erano\n");
        EXPECT_EQ(test::read_file(dir / "L0.wav"), "earlier");
    }
}

// A render killed (SIGKILL) while its progress file stands over the user's file leaves that file
// aside, and the next render puts it back before anything else: interrupted in turn, that one
// leaves the user's file where it was, and nothing of either run beside it. Where the progress
// file was written again after the kill, the next render leaves that newer file in its place and
// the user's earlier one beside it, and says where.
TEST_F(Mixrun, AKilledRenderLeavesTheUsersProgressFileToTheNext) {
    const uint64_t frames = 48000 * 60;
    const std::string pcm = (dir_ / "tone.pcm").string();
    ASSERT_TRUE(write_pcm(pcm, 2, frames, PcmFormat::S24le, [](uint64_t) { return 0.25f; }).ok());
    std::vector<timeline::Lane> lanes;
    for (int i = 0; i < 128; ++i)
        lanes.push_back(synthetic_lane("L" + std::to_string(i), "h" + std::to_string(i), {synthetic_clip(pcm, 0, frames, false)}));
    const std::string t = (dir_ / "t.json").string();
    test::write_file(t, timeline_json(lanes, frames));
    const std::filesystem::path stems = dir_ / "stems", progress = dir_ / "p.json";
    std::filesystem::create_directories(stems);
    // The entries of the test's folder that process `pid` named after the progress file, and its
    // set's mark.
    const auto left_by = [&](pid_t pid) {
        std::vector<std::string> found;
        const std::string id = std::to_string(pid);
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("p.json." + id + ".") || name.starts_with("p.json." + id + "-") ||
                name.starts_with(".quarn-set-" + id + "-"))
                found.push_back(e.path().string());
        }
        return found;
    };
    // Waits until the run's own progress stands at the path, what `before` left there gone (or
    // kept beside it).
    const auto over_it = [&](pid_t pid, pid_t before, size_t kept) {
        for (;;) {
            if (left_by(before).size() == kept && test::read_file(progress).starts_with("{\"rendered_s\"")) return true;
            if (::waitpid(pid, nullptr, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    const std::vector<std::string> args{"render", t, "--stems", stems.string(), "--progress", progress.string()};
    for (const bool written_since : {false, true}) {
        SCOPED_TRACE(written_since ? "written since" : "untouched");
        test::write_file(progress, "the user's");
        const pid_t killed = start(args);
        ASSERT_TRUE(over_it(killed, 0, 0)) << test::read_file(dir_ / "stderr");
        ::kill(killed, SIGKILL);
        ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
        ASSERT_EQ(left_by(killed).size(), 2u);  // the stash and its set's mark
        std::string stash;
        for (const std::string& e : left_by(killed))
            if (e.ends_with(".earlier")) stash = e;
        if (written_since) test::write_file(progress, "newer");

        const pid_t next = start(args);
        ASSERT_TRUE(over_it(next, killed, written_since ? 2 : 0)) << test::read_file(dir_ / "stderr");
        ::kill(next, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(next, &status, 0), next);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(test::read_file(progress), written_since ? "newer" : "the user's");
        EXPECT_TRUE(left_by(next).empty());
        const std::string said = test::read_file(dir_ / "stderr");
        if (written_since) {
            EXPECT_EQ(test::read_file(stash), "the user's");
            EXPECT_TRUE(said.starts_with("mixrun: attenzione: il file che c'era in " + progress.string() +
                                         " prima di un'esecuzione interrotta e' in " + stash + ", e resta li': " +
                                         progress.string() + " e' cambiato da allora\n"))
                << said;
            for (const std::string& e : left_by(killed)) std::filesystem::remove(e);
        } else {
            EXPECT_TRUE(left_by(killed).empty());
            EXPECT_FALSE(said.starts_with("mixrun: attenzione")) << said;
        }
    }
}

// What a gone render left beside the stems under their temporary names (a file, or a link
// planted there) is removed by the next render, the link's target never written; a temporary
// file that a running render holds, and a folder under such a name, stay as they are, and the
// render writes under names of its own. A stem whose place is a folder is refused before any
// stem is written, and so is a stem name as long as a file name may be with ".wav" (its
// temporary name is cut to fit).
TEST_F(Mixrun, StemTemporariesAlreadyThere) {
    const std::string t = lanes_timeline({{"CAM", 0.5f}, {"MIC", 0.25f}});
    const std::filesystem::path st = dir_ / "st";
    std::filesystem::create_directories(st);
    const pid_t gone = test_support::start_child();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string g = std::to_string(gone);
    test::write_file(dir_ / "victim.txt", "victim");
    std::filesystem::create_symlink("../victim.txt", st / ("CAM.wav." + g + ".tmp"));
    test::write_file(st / ("MIC.wav." + g + ".tmp"), "left by a killed render");
    test::write_file(st / ("MIC.wav." + g + "-1.tmp"), "being written");
    const int hold = ::open((st / ("MIC.wav." + g + "-1.tmp")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(hold, LOCK_SH), 0);
    std::filesystem::create_directories(st / ("MIC.wav." + g + "-2.tmp"));
    test::write_file(st / ("MIC.wav." + g + "-2.tmp") / "keep.txt", "keep");
    const Outcome o = mixrun({"render", t, "--stems", st.string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(test::read_file(dir_ / "victim.txt"), "victim");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(st)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"CAM.wav", "MIC.wav", "MIC.wav." + g + "-1.tmp", "MIC.wav." + g + "-2.tmp"}));
    EXPECT_EQ(std::filesystem::file_size(st / "CAM.wav"), 104u + 48000u * 6);
    EXPECT_EQ(std::filesystem::file_size(st / "MIC.wav"), 104u + 48000u * 6);
    EXPECT_EQ(test::read_file(st / ("MIC.wav." + g + "-2.tmp") / "keep.txt"), "keep");
    ::close(hold);

    // A folder where a stem goes: refused before the other stems are written.
    test::write_file(st / "CAM.wav", "earlier");
    std::filesystem::remove(st / "MIC.wav");
    std::filesystem::create_directories(st / "MIC.wav");
    const auto before = files_in(st / "MIC.wav");
    const Outcome folder = mixrun({"render", t, "--stems", st.string()});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "mixrun: non riesco a scrivere " + (st / "MIC.wav").string() + ": e' una cartella\n");
    EXPECT_EQ(test::read_file(st / "CAM.wav"), "earlier");
    std::filesystem::remove_all(st / "MIC.wav");

    // A stem name as long as a file name may be with ".wav": its temporary name is cut to fit.
    const std::string long_name = std::string(251, 's');
    const Outcome l = mixrun({"render", t, "--stems", st.string(), "--lanes", "CAM=" + long_name});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(std::filesystem::file_size(st / (long_name + ".wav")), 104u + 48000u * 6);
}

// The benchmark on a small synthetic session: its report, the PCM it writes (kept or removed)
// and its refusals, which write nothing.
TEST_F(Mixrun, Bench) {
    // A folder of the user's under the name the benchmark once used is none of its business.
    std::filesystem::create_directories(dir_ / "quarn-bench");
    test::write_file(dir_ / "quarn-bench" / "mine.txt", "mine");
    const Outcome o = mixrun({"bench", "--lanes", "2", "--minutes", "0.05", "--dir", dir_.path().string(), "--report-cpu"});
    ASSERT_EQ(o.status, 0) << o.err;
    // The PCM went into a fresh folder of its own there, gone at the end.
    const size_t at = o.out.find("\ndir        ") + std::string("\ndir        ").size();
    const std::string bench = o.out.substr(at, o.out.find('\n', at) - at);
    EXPECT_EQ(std::filesystem::path(bench).parent_path(), dir_.path());
    EXPECT_EQ(std::filesystem::path(bench).filename().string().rfind("quarn-bench-", 0), 0u) << bench;
    EXPECT_EQ(o.out.rfind("bench      2 lane × 00:00:03.000 (S24le)\ndir        " + bench +
                              "\nda scrivere 1.6 MiB\nlibero      ",
                          0),
              0u)
        << o.out;
    for (const char* line : {"\nsintesi     ", "\nlane        2 caricate\nblocchi     282\nxrun        0 (a ",
                             "× realtime: non applicabile — la misura a cadenza vera e' `soundvet offline "
                             "--sustain-minutes`)\nstalli      0\n",
                             "\nvelocita'   ", "\nlettura     ", " MB/s\ncpu         ", " s di audio = ",
                             "\nchecksum    "})
        EXPECT_NE(o.out.find(line), std::string::npos) << line;
    EXPECT_TRUE(o.out.ends_with("\nVERDETTO    OK\n")) << o.out;
    EXPECT_FALSE(std::filesystem::exists(bench));
    EXPECT_EQ(test::read_file(dir_ / "quarn-bench" / "mine.txt"), "mine");

    const Outcome k = mixrun({"bench", "--lanes", "2", "--hours", "1", "--minutes", "0.05", "--dir", dir_.path().string(),
                              "--keep", "--format", "f32le", "--no-wait"});
    // Without waiting for the readers the blocks usually outrun them: then xruns fail the
    // verdict. No note either way.
    const bool xruns = k.out.find("\nxrun        0\n") == std::string::npos;
    EXPECT_EQ(k.status, xruns ? 1 : 0) << k.out;
    EXPECT_NE(k.out.find(xruns ? "VERDETTO    FAIL\n" : "VERDETTO    OK\n"), std::string::npos);
    EXPECT_NE(k.out.find("(F32le)\n"), std::string::npos);
    EXPECT_EQ(k.out.find("non applicabile"), std::string::npos);
    // Kept, the folder takes a name no later benchmark removes.
    const std::string said = "\n--keep: il PCM resta in ";
    const size_t keep_at = k.out.find(said) + said.size();
    const std::string kept_dir = k.out.substr(keep_at, k.out.size() - keep_at - 1);
    EXPECT_EQ(std::filesystem::path(kept_dir).parent_path(), dir_.path()) << k.out;
    EXPECT_FALSE(userfile::own_folder_owner(std::filesystem::path(kept_dir).filename().string(), "quarn-bench-"));
    EXPECT_EQ(std::filesystem::file_size(kept_dir + "/lane01_000.pcm"), 144000u * 8);
    EXPECT_TRUE(std::filesystem::exists(kept_dir + "/lane00_000.json"));
    std::filesystem::remove_all(kept_dir);

    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
        {{"--lanes", "0"}, "servono almeno una lane e un minuto"},
        {{"--minutes", "0"}, "servono almeno una lane e un minuto"},
        {{"--minutes", "nan"}, "servono almeno una lane e un minuto"},
        // Lengths whose frames or bytes do not fit 64 bits, and one under a frame.
        {{"--hours", "1e300"}, "la sessione chiesta (11 lane × 6e+301 minuti) non si conta in 64 bit: riduci la durata o le lane"},
        {{"--hours", "1e15"}, "la sessione chiesta (11 lane × 6e+16 minuti) non si conta in 64 bit: riduci la durata o le lane"},
        {{"--minutes", "1e300"}, "la sessione chiesta (11 lane × 1e+300 minuti) non si conta in 64 bit: riduci la durata o le lane"},
        {{"--minutes", "inf"}, "la sessione chiesta (11 lane × inf minuti) non si conta in 64 bit: riduci la durata o le lane"},
        {{"--minutes", "3300000000000", "--lanes", "1"},
         "la sessione chiesta (1 lane × 3300000000000 minuti) non si conta in 64 bit: riduci la durata o le lane"},
        // More lanes than the engine holds: those past its 128 would never be rendered.
        {{"--lanes", "129", "--minutes", "0.05"}, "--lanes 129: il motore ha al massimo 128 lane"},
        {{"--lanes", "18446744073709551615", "--minutes", "1"}, "--lanes 18446744073709551615: il motore ha al massimo 128 lane"},
        {{"--minutes", "1e-9"}, "servono almeno una lane e un minuto"},
    };
    const std::string usage = mixrun({"help"}).out;
    for (auto [args, err] : refusals) {
        args.insert(args.begin(), {"bench", "--dir", (dir_ / "made" / "here").string()});
        const Outcome r = mixrun(args);
        EXPECT_EQ(r.status, 2) << err;
        EXPECT_EQ(r.err, "mixrun: " + err + "\n\n");
        EXPECT_EQ(r.out, usage);
    }
    // A value that is no number, or a format the benchmark does not write, is its error.
    const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
        {{"--minutes", "1x"}, "--minutes: `1x` non e' un numero"},
        {{"--hours", "0x1"}, "--hours: `0x1` non e' un numero"},
        {{"--format", "wav"}, "--format wav: solo s24le o f32le"},
    };
    for (auto [args, err] : failures) {
        args.insert(args.begin(), {"bench", "--dir", (dir_ / "made" / "here").string()});
        const Outcome r = mixrun(args);
        EXPECT_EQ(r.status, 1) << err;
        EXPECT_EQ(r.err, "mixrun: " + err + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "made"));  // refused before --dir is made
}

TEST_F(Mixrun, SilenceAndSelftest) {
    const std::string t = timeline(false);
    const std::string wav = (dir_ / "s.wav").string();
    const Outcome o = mixrun({"render", t, wav, "--end", "1000"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.ends_with("peak       0.000000 (-inf dBFS)\n")) << o.out;
    EXPECT_EQ(std::filesystem::file_size(wav), 44u + 8000u);

    const Outcome s = mixrun({"selftest", "--offline"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out.substr(0, s.out.find("(atteso")),
              "frame       48000 × 2 passate\nidentiche   si'\nrms         0.177196 ");
    EXPECT_TRUE(s.out.ends_with(" dB)\nVERDETTO    OK\n")) << s.out;
}

}  // namespace
}  // namespace engine::offline
