// By hand: installing a bundle of about 300 MB (extract_backend: leftover clearing under the lock,
// free-space check, staging, tar, the archive's digest taken while tar runs, completeness check,
// rename) beside a bare `tar -xf` of the same archive into a fresh folder, alternated in one run.
// Usage: bench_backend_extract [work folder] [MB]
#include "backend_cleanup/extraction.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
extern char** environ;

// Gives the exit code, or -1 if the program could not be started or was ended by a signal.
// posix_spawn does not search PATH, so the first argument must be a full path.
static int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn; the
    // list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quarn-bench-extract";
    const size_t mb = argc > 2 ? std::stoul(argv[2]) : 300;
    // The whole work folder is deleted here and again at the end, so the first argument must not
    // name a folder with anything worth keeping.
    fs::remove_all(work);
    const fs::path tree = work / "tree" / "quarn-backend";
    fs::create_directories(tree / "_internal");
    fs::create_directories(tree / "ffmpeg");
    std::ofstream(tree / "quarn-backend") << "#!/bin/sh\n";
    fs::permissions(tree / "quarn-backend", fs::perms::owner_all);
    // Files of 1-8 MB of random bytes (compressed libraries and tools do not compress further).
    std::mt19937_64 rng(1);
    // 2^17 words of 8 bytes make a block of 1 MiB.
    std::vector<uint64_t> block(1 << 17);
    for (size_t written = 0, i = 0; written < mb << 20; ++i) {
        // Sizes cycle through 1 to 8 MiB and the last file is cut to fit. For 300, eight full
        // cycles give 288, four more files bring 298, and the 69th is cut from 5 to 2.
        const size_t size = std::min<size_t>((1 + i % 8) << 20, (mb << 20) - written);
        std::ofstream out(tree / "_internal" / ("lib" + std::to_string(i) + ".so"), std::ios::binary);
        for (size_t left = size; left > 0;) {
            // Fresh numbers for every block, so no content repeats; the fixed seed gives the same
            // files in each run.
            for (auto& w : block) w = rng();
            const size_t n = std::min(left, block.size() * 8);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            left -= n;
        }
        written += size;
    }
    const fs::path archive = work / "quarn-backend.tar";
    // With -C the member names begin at quarn-backend and not at the work folder.
    if (run({"/usr/bin/tar", "-cf", archive.string(), "-C", (work / "tree").string(), "quarn-backend"}) != 0) return 1;
    fs::remove_all(work / "tree");
    auto t_digest = Clock::now();
    // Does two jobs: it gives the digest that the installation must match, and the time for the
    // "digest alone" line.
    backend_extraction::Expectation expect{backend_extraction::file_sha256(archive)};
    const double digest_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_digest).count();
    // The variable only has to exist; its value is not looked at.
    const bool with_digest = !std::getenv("BENCH_NO_DIGEST");

    std::vector<double> bare, ours;
    // Each timed run starts with nothing dirty in the page cache (sync), and the order alternates.
    const auto time_bare = [&](int round) {
        const fs::path into = work / ("bare" + std::to_string(round));
        fs::create_directories(into);
        ::sync();
        const auto t0 = Clock::now();
        if (run({"/usr/bin/tar", "-xf", archive.string(), "-C", into.string()}) != 0) return false;
        bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Removal comes after the clock has been read, so it is not part of the time.
        fs::remove_all(into);
        return true;
    };
    const auto time_ours = [&] {
        const fs::path inst = work / "app" / "backend" / expect.sha256.value();
        ::sync();
        const auto t0 = Clock::now();
        const auto installed = backend_extraction::extract_backend(archive, inst, with_digest ? expect : backend_extraction::Expectation{});
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // The result holds either the installed path or an error text.
        if (!std::holds_alternative<fs::path>(installed)) {
            std::fprintf(stderr, "%s\n", std::get<std::string>(installed).c_str());
            return false;
        }
        // Without this the next round would find an earlier installation in place.
        fs::remove_all(work / "app");
        return true;
    };
    for (int round = 0; round < 6; ++round) {
        // Even rounds run the bare tar first, odd rounds the full installation, so neither side
        // always gets the second place. The && skips the second run if the first fails.
        const bool ok = round % 2 ? time_ours() && time_bare(round) : time_bare(round) && time_ours();
        if (!ok) return 1;
    }
    std::sort(bare.begin(), bare.end());
    std::sort(ours.begin(), ours.end());
    // With six samples this is index 3, the upper of the two middle values.
    const double b = bare[bare.size() / 2], o = ours[ours.size() / 2];
    std::printf("bundle %zu MB, 6 rounds, order alternated, medians\n", mb);
    std::printf("bare tar -xf      %8.1f ms\n", b);
    std::printf("extract_backend   %8.1f ms (with the archive's SHA-256 alongside)\n", o);
    std::printf("digest alone      %8.1f ms (SHA-256 of the archive, cached)\n", digest_ms);
    // Below 1 means the installation is slower than bare tar. Taking 10 % longer gives 1 / 1.1,
    // about 0.909.
    std::printf("ratio bare/ours   %8.3f (goal >= 0.909, within 10 %%)\n", b / o);
    fs::remove_all(work);
    return 0;
}
