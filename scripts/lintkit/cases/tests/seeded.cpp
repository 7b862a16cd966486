// A test's random input, drawn from a seed it names and from none.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

// Input that differs from run to run: entropy from the system, or an ffmpeg source left to pick
// its own seed.
int ways_around(const std::string& wav, double seconds) {
    std::random_device seed;  // finds: seeded
    // The engine itself is deterministic; the unnamed device that seeds it is what varies.
    std::mt19937 draw(std::random_device{}());  // finds: seeded
    const std::vector<std::string> noise = {"ffmpeg", "-f", "lavfi", "-i", "anoisesrc=r=48000:d=1", wav};  // finds: seeded
    // The command is split over two adjacent literals, and the noise source stands in the first.
    const std::string make = fmt::format(
        "ffmpeg -v error -y -f lavfi -i 'anoisesrc=r=48000:d={}' -ac 2 "  // finds: seeded
        "{}",
        seconds, wav);
    // Here the generating source is named in a filter graph behind -filter_complex, not after -i.
    const std::string graph_after = "ffmpeg -i in.wav -filter_complex 'cellauto=rule=110' out.mp4";  // finds: seeded
    return std::system(make.c_str()) + static_cast<int>(noise.size() + graph_after.size() + seed() + draw());
}

// The counterparts that repeat: constant seeds, seed= inside the noise source, and a pure tone
// that needs none.
int legitimate(const std::string& wav, double seconds) {
    std::mt19937 draw(7);
    const std::vector<std::string> noise = {"ffmpeg", "-f", "lavfi", "-i", "anoisesrc=r=48000:d=1:seed=3", wav};
    const std::vector<std::string> tone = {"ffmpeg", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=0.1", wav};
    const std::string make = fmt::format("ffmpeg -f lavfi -i 'anoisesrc=r=48000:d={}:seed=5' {}", seconds, wav);
    // Words that sound like random sources, but in no ffmpeg command.
    const std::string words = "random life noise";
    // The declaration is passed in as an argument, and pick has to stay visible for the return
    // below.
    VONTRA_HOUSE_EXCEPTION("a display number for a server of the test's own, not the test's input",
                           std::random_device pick;)
    return static_cast<int>(draw() + noise.size() + tone.size() + make.size() + words.size() + pick());
}

unsigned seeds_that_change_at_every_run() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));  // finds: seeded
    std::mt19937_64 wide(std::chrono::steady_clock::now().time_since_epoch().count());  // finds: seeded
    // A process id serves as the seed here, inside braces.
    std::minstd_rand small{static_cast<unsigned>(getpid())};  // finds: seeded
    std::mt19937 draw(7);
    // Reseeding replaces the constant 7 given above.
    draw.seed(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));  // finds: seeded
    // The engine is spelled out by its template parameters instead of an alias.
    std::mersenne_twister_engine<std::uint32_t, 32, 624, 397, 31, 0x9908b0df, 11, 0xffffffff, 7, 0x9d2c5680, 15,
                                 0xefc60000, 18, 1812433253> twister(time(nullptr));  // finds: seeded
    draw.seed(42);
    std::srand(1);
    const auto started = std::chrono::steady_clock::now();  // a timing, no seed
    // The clock only chooses between the constants 3 and 5.
    std::ranlux24 lux(static_cast<unsigned>(started.time_since_epoch().count() % 7 == 0 ? 3 : 5));
    return static_cast<unsigned>(wide() + small() + draw() + twister() + lux());
}
