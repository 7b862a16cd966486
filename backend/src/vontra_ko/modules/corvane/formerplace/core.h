#pragma once
// Expected clip positions from recording clocks, without Python: placing a device's clips
// under one clock, the per-device clock vote, the plausible session window and the final
// estimate. Times are float64 seconds since the Unix epoch; devices are indices in the
// caller's order, clips are rows in the device's order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace formerplace {

// The clock a placement belongs to. The order is that of the names ("local" < "mtime" <
// "utc") so that spans compare as their text tuples do.
enum class Clock : std::uint8_t { local, mtime, utc };

// The clock chosen for a device. Any choice other than "utc" and "fallback" reads a
// zoned start in local time.
enum class Choice : std::uint8_t { utc, local, fallback };

// Confidence words; `other` stands for any word outside the vocabulary (it never votes
// and is not "low").
enum class Confidence : std::uint8_t { high, medium, low, clock_off, other };

inline constexpr double kSameClockSec = 60.0;
inline constexpr double kCopyTimeSpanRatio = 0.25;
inline constexpr double kSessionGapSec = 14400.0;
inline constexpr double kMinMarginSec = 3600.0;
inline constexpr double kMarginSetRatio = 0.5;

inline bool votes(Confidence c) {
    return c == Confidence::high || c == Confidence::medium;
}

// A clip's usable recorded start: none, a start on one clock (`epoch`, `zoned`), or a
// zoned start with both readings (`epoch` read as universal time, `local` as local time)
// and whether the file's local-clock references agree with the stored wall time.
struct Reading {
    enum class Kind : std::uint8_t { none, start, candidates };
    Kind kind = Kind::none;
    double epoch = 0.0;
    double local = 0.0;
    bool zoned = false;
    bool matches = false;
};

// One clip of a device: the fields set by the scan, then the placement.
struct Row {
    Reading reading;
    double fallback = 0.0;  // file-name time, or modification time minus duration
    Clock fallback_clock = Clock::mtime;
    double mtime_start = 0.0;  // modification time minus duration
    double dur = 0.0;          // 0.0 or more
    Confidence confidence = Confidence::medium;
    double start = 0.0;
    double end = 0.0;
    Clock clock = Clock::mtime;
};

struct FileStart {
    double start;
    Clock clock;  // utc or local
};

struct Placed {
    double start;
    Clock clock;
    bool from_file;
};

struct Calibration {
    double shift;
    Clock clock;  // utc or local
};

// Merged, sorted, non-touching closed intervals of a device's voting clips.
struct Footage {
    std::vector<double> starts;
    std::vector<double> ends;
};

// One placed clip on the session scan: (start, end, device, clock).
struct Span {
    double start;
    double end;
    int device;
    Clock clock;
};

struct Session {
    double start;
    double end;
    std::vector<int> devices;  // ascending, distinct
    std::vector<int> utc;      // ascending, distinct
    double footage;
};

struct Window {
    double lo;
    double hi;
};

using Devices = std::vector<std::vector<Row>>;

// The start of a reading under a device's clock choice, or none.
std::optional<FileStart> file_start(const Reading& reading, Choice choice);

// The shift between the recorded clock and the fallback clock over the rows that show
// both (rows marked "low" left out), when all such gaps agree within a minute.
std::optional<Calibration> calibration(const std::vector<Row>& rows,
                                       const std::vector<std::optional<FileStart>>& recorded);

// One placement per row under `choice`.
std::vector<Placed> placed(const std::vector<Row>& rows, Choice choice, bool copy_time);

Footage voting_footage(const std::vector<Row>& rows, const std::vector<Placed>& placement);

// The number of footages in `others` that overlap (touching counts) at least one clip of
// the placement.
int support(const std::vector<Row>& rows, const std::vector<Placed>& placement,
            const std::vector<const Footage*>& others);

// One clock per device, in device order.
std::vector<Choice> choose_clocks(const Devices& raw, const std::vector<bool>& copy_time);

Window with_margin(double lo, double hi);

// The best-supported session of the sorted `voters`; `judges` count through the local
// spans inside the session's margined window. None when `voters` is empty.
std::optional<Session> best_session(const std::vector<Span>& voters, const std::vector<Span>& judges,
                                    std::size_t device_count);

std::optional<Window> plausible_window(const Devices& raw);

// Marks rows outside the plausible window, and every row of a device whose judged rows
// lie mostly outside it, "clock_off"; returns per device and row whether it was marked.
std::vector<std::vector<bool>> mark_clock_off(Devices& raw);

// A device's files were reset by copying: at least two modification times whose span is
// less than a quarter of the device's total duration.
bool is_copy_time(const std::vector<double>& mtimes, double total_duration);

// Chooses the clocks, places every row (setting start, end and clock; a clip placed from
// its own recorded start becomes "high") and marks implausible rows. Returns the timeline
// origin: the earliest start of a row that is not "clock_off", or 0.0.
double estimate(Devices& raw, const std::vector<bool>& copy_time);

}  // namespace formerplace
