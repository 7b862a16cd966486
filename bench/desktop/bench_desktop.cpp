// Desktop program timings, run by hand:
//  - assets: ms per request of the largest embedded script, decompressed from its Brotli stream
//    as the window serves it, beside handing out the same bytes stored raw;
//  - start-up: exec of quarn-ko to its main window mapped (under a private Xvfb);
//  - exit: Ctrl+Q (the test page confirms with quit_confirmed) to the process's end.
//
//   cmake --build build/release --target bench_desktop quarn-ko-testpage && build/release/src/platform/desktop/bench_desktop
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/assets.h"
#include "platform/desktop/tests/xvfb.h"

extern char** environ;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    return pid;
}

int run(std::vector<std::string> args) {
    int status = 0;
    waitpid(spawn(std::move(args)), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    // The largest entry stands for the main script.
    const desktop::assets::Entry* big = &desktop::assets::kEntries[0];
    for (size_t i = 0; i < desktop::assets::kEntryCount; ++i)
        if (desktop::assets::kEntries[i].size > big->size) big = &desktop::assets::kEntries[i];
    const std::string raw = *desktop::assets::unpack(*big);
    const int n = 2000;
    size_t sink = 0;
    auto t = Clock::now();
    for (int i = 0; i < n; ++i) sink += desktop::assets::serve(big->path)->bytes.size();
    const double brotli_ms = ms_since(t) / n;
    t = Clock::now();
    for (int i = 0; i < n; ++i) {
        std::string copy = raw;
        sink += copy.size();
    }
    const double raw_ms = ms_since(t) / n;
    std::printf("assets: %s (%zu bytes, %zu stored): %.4f ms per request from Brotli, %.4f ms raw, ratio raw/ours %.3f\n",
                big->path, big->size, big->packed_size, brotli_ms, raw_ms, raw_ms / brotli_ms);
    std::fflush(stdout);

    // A main script of the size the real bundle has (about 1.2 MB of minified code), packed the
    // way the build packs it.
    std::string script;
    for (int i = 0; script.size() < 1200000; ++i)
        script += "function c" + std::to_string(i) + "(e,t){return e.map(n=>n*" + std::to_string(i % 97) +
                  "+t).filter(Boolean).join(\",\")}const k" + std::to_string(i) + "=c" + std::to_string(i) + "([1,2],3);";
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(script.size()));
    size_t packed_size = packed.size();
    BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, script.size(),
                          reinterpret_cast<const uint8_t*>(script.data()), &packed_size, packed.data());
    const desktop::assets::Entry entry{"/assets/index-main.js", packed.data(), packed_size, script.size()};
    const int m = 50;
    t = Clock::now();
    for (int i = 0; i < m; ++i) sink += desktop::assets::unpack(entry)->size();
    const double big_ms = ms_since(t) / m;
    t = Clock::now();
    for (int i = 0; i < m; ++i) {
        std::string copy = script;
        sink += copy.size();
    }
    const double big_raw_ms = ms_since(t) / m;
    std::printf("assets: 1.2 MB main script (%zu stored): %.3f ms per request from Brotli, %.3f ms raw, ratio raw/ours %.3f\n",
                packed_size, big_ms, big_raw_ms, big_raw_ms / big_ms);
    std::fflush(stdout);

    desktop::test::Xvfb xvfb;
    if (!xvfb.start()) return 1;
    // A data folder of its own: the first start installs the backend bundle, the others find it.
    std::string home = "/tmp/quarn-bench-desktop-XXXXXX";
    if (!mkdtemp(home.data())) return 1;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    std::vector<double> start_ms, exit_ms;
    for (int round = 0; round < 6; ++round) {
        const auto t0 = Clock::now();
        const pid_t pid = spawn({QUARN_KO_EXE});
        while (run({"xdotool", "search", "--onlyvisible", "--name", "^Ruxo$"}) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        start_ms.push_back(ms_since(t0));
        run({"xdotool", "search", "--name", "^Ruxo$", "windowfocus", "--sync"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the page loads and listens
        const auto t1 = Clock::now();
        run({"xdotool", "key", "ctrl+q"});
        int status = 0;
        waitpid(pid, &status, 0);
        exit_ms.push_back(ms_since(t1));
    }
    run({"rm", "-rf", home});
    std::printf("start-up: exec to window mapped, first start (installs the backend bundle): %.1f ms\n", start_ms[0]);
    start_ms.erase(start_ms.begin());
    std::printf("start-up: exec to window mapped, median of the next 5: %.1f ms\n", median(start_ms));
    std::printf("exit: Ctrl+Q to process end (event, page, quit_confirmed, exit order, backend stop), median of 6: %.1f ms\n",
                median(exit_ms));
    return sink == 0;
}
