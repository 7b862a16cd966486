// soundvet's command line, report and verdict.
#include "soundvet.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "cmdline/cmdline.h"
#include "format.h"
#include "leftover/leftover.h"
#include "run_support.h"

namespace soundvet {
namespace {

// The defaults written here are plain text; the ones applied are in `read_options`, and a change
// to either must be made in both.
constexpr const char* kHelp =
    "soundvet \u2014 accettazione del motore audio nativo (SP2, spec \u00a71.1)\n"
    "\n"
    "USO\n"
    "  soundvet offline [opzioni]\n"
    "      Nessun device, nessun suono: l'host audio in modo manuale, pompa cadenzata al\n"
    "      passo nominale di un buffer da 512 frame.\n"
    "      Misura: determinismo, parita' host manuale vs OfflineRenderer, A1, A3, la\n"
    "      componente software di A2 e A4, e l'effetto vero di un gradino di gain.\n"
    "\n"
    "  soundvet realtime [opzioni]\n"
    "      APRE IL DEVICE DI USCITA, a volume zero (master a -120 dB).\n"
    "      Misura A2, A3, A4 e A5 come li vede l'uscita audio che QUARN_AUDIO_OUTPUT\n"
    "      sceglie (PulseAudio, o l'uscita nulla).\n"
    "\n"
    "OPZIONI COMUNI\n"
    "      --cycles N       ripetizioni di A2/A3/A4 (offline 20, realtime 100)\n"
    "      --lanes N        lane sintetiche della fixture (default 3)\n"
    "      --dir DIR        dove scrivere la fixture (default: cartella temporanea)\n"
    "      --keep           non cancellare la fixture\n"
    "      --verbose        stampa ogni ciclo, non solo i percentili\n"
    "\n"
    "OPZIONI DI `offline`\n"
    "      --sustain-minutes M   riproduzione filata alla cadenza nominale, per\n"
    "                       contare gli xrun a velocita' VERA (default 1)\n"
    "\n"
    "OPZIONI DI `realtime`\n"
    "      --minutes M      durata della prova A5 (default 10)\n"
    "      --low-latency    porta il buffer del device a 256 frame e lo RIMETTE\n"
    "                       com'era all'uscita (anche su Ctrl-C). Senza questa\n"
    "                       opzione il buffer del device non viene toccato.\n"
    "      --sample-us N    passo del campionatore degli intervalli (default 200)\n"
    "\n"
    "  soundvet --help | --version\n"
    "\n"
    "FIXTURE\n"
    "  Toni sintetici a 48 kHz, PCM f32le + sidecar, come li scrive il conformer.\n"
    "  Costo su disco: circa 23 MB per lane per minuto. `realtime` ne genera\n"
    "  `--minutes + 1`, `offline` `--sustain-minutes + 0,2` (almeno 1,2).\n"
    "\n"
    "EXIT CODE\n"
    "  0  tutti i criteri passati\n"
    "  1  almeno un criterio fallito\n"
    "  2  uso sbagliato\n";

// The options of each run: those of both, then its own.
constexpr cmdline::Option kOfflineOptions[] = {
    {"cycles", cmdline::Kind::count}, {"lanes", cmdline::Kind::count}, {"dir", cmdline::Kind::text},
    {"keep"}, {"verbose"}, {"sustain-minutes", cmdline::Kind::decimal}};
// The entries without a kind are the plain switches, read with `has`. The names must match the
// strings that `read_options` and the runs ask for.
constexpr cmdline::Option kRealtimeOptions[] = {
    {"cycles", cmdline::Kind::count}, {"lanes", cmdline::Kind::count},   {"dir", cmdline::Kind::text},
    {"keep"},                         {"verbose"},                       {"minutes", cmdline::Kind::decimal},
    {"low-latency"},                  {"sample-us", cmdline::Kind::count}};
// `run` compares the chosen word with "realtime" and sends anything else to the offline run, so a
// new or renamed command needs a change there too.
constexpr cmdline::Command kCommands[] = {{"offline", kOfflineOptions}, {"realtime", kRealtimeOptions}};
// A value option takes the next argument whatever it looks like ("--dir --keep" is the folder
// "--keep"), and a lone "--" is an option no run reads.
constexpr cmdline::Program kProgram{
    .name = "soundvet",
    .usage = kHelp,
    .commands = kCommands,
    .texts = {.unknown_command = "sottocomando sconosciuto: {}",
              .unknown_option = "opzione sconosciuta: {}",
              .other_command = "{} vale solo con {}",
              .or_word = "o",
              .unexpected = "argomento inatteso: {}",
              .missing_value = "--{} vuole un valore",
              .flag_value = "--{} non vuole un valore",
              .not_a_number = "--{}: {} non e' un numero",
              .out_of_range = "--{}: {} e' fuori scala"},
    .value_takes_anything = true,
    .quote_values = true,
    .bad_values_fail = true,
};

// Set by the signal handler and polled by the waiting loops, hence atomic. Nothing here clears it:
// once set, every later wait ends early.
std::atomic<bool> g_stop{false};
// Number of the first signal received, 0 while there is none.
std::atomic<int> g_stop_signal{0};

// Touches only atomics, since a signal can interrupt the program at any point.
void on_interrupt(int sig) {
    int none = 0;
    // Succeeds only while the stored number is 0, so a second signal doesn't replace the name of
    // the first. It comes before the flag, so that whoever sees the flag set also finds the
    // signal.
    g_stop_signal.compare_exchange_strong(none, sig);
    g_stop.store(true);
}

}  // namespace

std::atomic<bool>& stop_flag() { return g_stop; }

// Null means the run wasn't interrupted, and `Report::verdict` relies on that. The generic wording
// covers a signal not listed here, or a flag set through `stop_flag` with no signal recorded.
const char* stop_signal() {
    switch (g_stop_signal.load()) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return g_stop.load() ? "un segnale" : nullptr;
    }
}

const cmdline::Program& command_line() { return kProgram; }

// Returns the first problem found as a message, otherwise the complete options. `realtime` selects
// the defaults, the name of the duration option and whether the sampling step is read.
std::variant<Options, std::string> read_options(const cmdline::Asked& args, bool realtime) {
    Options o;
    o.cycles = args.count("cycles", realtime ? 100 : 20);
    const uint64_t lanes = args.count("lanes", 3);
    if (lanes == 0) return std::string("--lanes 0: serve almeno una lane");
    // The engine mixes this many lanes and leaves the rest silent: a run over more would
    // judge fewer lanes than it names.
    if (lanes > engine_config().lanes)
        return fmt::format("--lanes {}: al massimo {} (le lane del motore)", lanes, engine_config().lanes);
    o.lanes = lanes;
    const std::string duration = realtime ? "minutes" : "sustain-minutes";
    const double minutes = args.decimal(duration, realtime ? 10.0 : 1.0);
    // The last argument makes a negative duration an error for realtime only; 0 is accepted by
    // both runs.
    if (auto e = check_duration(args, duration, minutes, realtime)) return *e;
    o.minutes = minutes;
    if (realtime) {
        // 0 is allowed and makes the sampler poll without sleeping.
        const uint64_t sample_us = args.count("sample-us", 200);
        if (sample_us > kMaxSampleUs)
            return fmt::format("--sample-us {}: al massimo {} (un secondo)", sample_us, kMaxSampleUs);
        o.sample_us = sample_us;
    }
    return o;
}

std::string quoted(const std::string& s) { return shown::quoted(s); }

// The text stands at the left and the spaces follow it. Width is counted in code points, not
// bytes: "A2 play→rate 1" has 14 and gets 4 spaces to reach 18, where its 16 bytes would give only
// 2. Longer text is returned whole, which also keeps the subtraction from wrapping.
std::string pad_left(const std::string& s, size_t width) {
    const size_t n = code_points(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

// The counterpart of `pad_left`: the spaces come first and the text ends at the right edge.
std::string pad_right(const std::string& s, size_t width) {
    const size_t n = code_points(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

// Works on its own copy of the list, so the caller's measurements keep their order and can be used
// again.
double pct(std::vector<double> values, double q) { return vet::pct(std::move(values), q); }

// Prints and flushes the row at once, so it shows while a long run goes on, and stores it for the
// verdict. `detail` is moved only after it has been printed.
void Report::add(const char* name, bool passed, std::string detail) {
    out_ << pad_left(name, 18) << ' ' << pad_left(detail, 52) << ' ' << (passed ? "PASS" : "FAIL") << '\n';
    out_.flush();
    rows_.push_back(Row{name, std::move(detail), passed});
}

// Returns true on failure, the reverse of the `passed` given to `add`. A report with no rows fails
// as well.
bool Report::verdict(const char* interrupted_by) {
    // Added before the count, so an interrupted run can't pass: six good rows become 6/7 and FAIL.
    if (interrupted_by) add("corsa", false, fmt::format("interrotta da {}: i numeri sono parziali", interrupted_by));
    const size_t passed = static_cast<size_t>(std::count_if(rows_.begin(), rows_.end(), [](const Row& r) {
        return r.passed;
    }));
    out_ << '\n';
    const bool failed = passed != rows_.size() || rows_.empty();
    out_ << fmt::format("VERDETTO           {} ({}/{})\n", failed ? "FAIL" : "PASS", passed, rows_.size());
    if (failed)
        for (const Row& r : rows_)
            if (!r.passed) out_ << fmt::format("  fallito          {} \u2014 {}\n", r.name, r.detail);
    out_.flush();
    return failed;
}

// Only p95 decides, and it must be strictly below the limit; p50 and the maximum are there to be
// read. No measurements at all is a failed row, not a skipped one.
void add_percentiles(Report& report, const char* name, const std::vector<double>& ms, double limit_ms) {
    if (ms.empty()) {
        report.add(name, false, "nessuna misura");
        return;
    }
    const double p50 = pct(ms, 0.5), p95 = pct(ms, 0.95);
    double max = 0.0;
    for (const double v : ms) max = std::max(max, v);
    report.add(name, p95 < limit_ms,
               fmt::format("p50 {}  p95 {}  max {} ms su {} cicli (< {})", fixed(p50, 2), fixed(p95, 2),
                           fixed(max, 2), ms.size(), fixed(limit_ms, 0)));
}

// Turns the result into the exit code: 0 when the criteria passed, 1 for a failed criterion or a
// run error, 2 for wrong usage.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    struct sigaction action{};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // The handlers go in before the arguments are read, so a signal during fixture building
    // already sets the flag instead of taking its default action.
    for (const int sig : leftover::kInterruptSignals) {
        struct sigaction previous{};
        leftover::install_interrupt(sig, action, previous);
    }
    // Shared by the parser's refusals and those of `read_options`; the `usage` flag chooses
    // between exit 2 and 1.
    const auto refuse = [&](const cmdline::Refused& refused) {
        const auto usage = cmdline::usage_error(kProgram, refused);
        err << usage.err;
        out << usage.out;
        return refused.usage ? 2 : 1;
    };
    // The whole argument list is read before the run is named.
    const auto read = cmdline::read(kProgram, args);
    if (const auto* r = std::get_if<cmdline::Refused>(&read)) return refuse(*r);
    const cmdline::Asked& a = std::get<cmdline::Asked>(read);
    if (a.word == cmdline::Word::help) {
        out << kHelp;
        return 0;
    }
    if (a.word == cmdline::Word::version) {
        out << "soundvet 0.1.0\n";
        return 0;
    }
    // The same text as --help, but with exit 2, because naming no run counts as wrong usage.
    if (!a.command) {  // no arguments at all
        out << kHelp;
        return 2;
    }
    const bool realtime = a.command->word == "realtime";
    const auto options = read_options(a, realtime);
    if (auto* e = std::get_if<std::string>(&options)) return refuse({*e});
    const Options& o = std::get<Options>(options);
    const std::variant<bool, std::string> result = realtime ? run_realtime(a, o, out) : run_offline(a, o, out);
    out.flush();
    if (auto* e = std::get_if<std::string>(&result)) {
        err << "soundvet: " << *e << '\n';
        return 1;
    }
    // The bool means failed, so true becomes 1.
    return std::get<bool>(result) ? 1 : 0;
}

}  // namespace soundvet
