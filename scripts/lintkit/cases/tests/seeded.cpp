// A test's random input, drawn from a seed it names and from none.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

int ways_around(const std::string& wav, double seconds) {
    std::random_device seed;  // finds: seeded
    std::mt19937 draw(std::random_device{}());  // finds: seeded
    const std::vector<std::string> noise = {"ffmpeg", "-f", "lavfi", "-i", "anoisesrc=r=48000:d=1", wav};  // finds: seeded
    const std::string make = fmt::format(
        "ffmpeg -v error -y -f lavfi -i 'anoisesrc=r=48000:d={}' -ac 2 "  // finds: seeded
        "{}",
        seconds, wav);
    const std::string graph_after = "ffmpeg -i in.wav -filter_complex 'cellauto=rule=110' out.mp4";  // finds: seeded
    return std::system(make.c_str()) + static_cast<int>(noise.size() + graph_after.size() + seed() + draw());
}

int legitimate(const std::string& wav, double seconds) {
    std::mt19937 draw(7);
    const std::vector<std::string> noise = {"ffmpeg", "-f", "lavfi", "-i", "anoisesrc=r=48000:d=1:seed=3", wav};
    const std::vector<std::string> tone = {"ffmpeg", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=0.1", wav};
    const std::string make = fmt::format("ffmpeg -f lavfi -i 'anoisesrc=r=48000:d={}:seed=5' {}", seconds, wav);
    const std::string words = "random life noise";
    VONTRA_HOUSE_EXCEPTION("a display number for a server of the test's own, not the test's input",
                           std::random_device pick;)
    return static_cast<int>(draw() + noise.size() + tone.size() + make.size() + words.size() + pick());
}
