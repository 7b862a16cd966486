// soundvet's fixtures: the tone lanes and the 1 kHz reference tone as raw f32le clips with
// their sidecars, the timelines around them, and an engine loaded from such a timeline.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "offline.h"
#include "shown/shown.h"
#include "soundvet.h"
#include "userfile/italian.h"

namespace soundvet {

using namespace engine;

namespace {

timeline::Clip clip_of(const std::string& path, int64_t length) {
    return offline::synthetic_clip(path, 0, static_cast<uint64_t>(length), true);
}

std::string lane_path(const std::string& dir, uint64_t j) { return fmt::format("{}/lane{:02}.pcm", dir, j); }

// minutes x 60 x 48000, truncated toward zero, saturating.
int64_t frames_of(double minutes) {
    const double f = minutes * 60.0 * 48000.0;
    if (!(f > 0)) return 0;
    if (f >= 9223372036854775807.0) return INT64_MAX;
    return static_cast<int64_t>(f);
}

}  // namespace

Result<std::unique_ptr<Fixture>, std::string> Fixture::build(const cmdline::Asked& args, uint64_t lanes, double minutes,
                                                             std::ostream& out) {
    if (lanes == 0 || !(minutes > 0)) return Err(std::string("servono almeno una lane e un minuto"));
    const auto dir_value = args.text("dir");
    auto f = std::make_unique<Fixture>();
    // --dir is made with what is missing of it, and that is removed again at the end; the
    // fixture goes into a folder of our own, made exclusively: never one that was there before,
    // so that removing it at the end removes nothing else.
    f->parents = std::make_unique<userfile::Outputs>();
    std::string base;
    if (dir_value) {
        base = *dir_value;
        if (auto failed = f->parents->make_folder(base))
            return Err(userfile::italian::cannot_make_folder(base, *failed));
    } else {
        const auto temporary = userfile::temporary_folder();
        if (auto* failed = std::get_if<userfile::Failure>(&temporary))
            return Err(userfile::italian::cannot_use_temporary_folder(*failed));
        base = std::get<std::string>(temporary);
    }
    auto made = userfile::OwnFolder::make(base, "quarn-selftest-");
    if (auto* failed = std::get_if<userfile::Failure>(&made))
        return Err(userfile::italian::cannot_make_folder(failed->path, *failed));
    f->own = std::get<std::unique_ptr<userfile::OwnFolder>>(std::move(made));
    f->dir = f->own->path();
    f->lanes = lanes;
    f->frames = frames_of(minutes);
    f->out = &out;
    // What the lanes take (stereo f32le), checked before the first byte is written, as the
    // benchmark does: a fixture that cannot fit fails at once, naming what it needs.
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(f->frames), lanes * 8, &bytes)) bytes = UINT64_MAX;
    if (const auto free = offline::free_bytes(f->dir))
        if (auto e = offline::no_room(bytes, *free)) return Err(fmt::format("la fixture in {}: {}", shown::name(f->dir), *e));
    for (uint64_t j = 0; j < lanes; ++j) {
        const double omega = ((static_cast<double>(j) * 0.17) + 1.0) * 220.0 * 6.283185307179586;
        auto written = offline::write_pcm(
            lane_path(f->dir, j), 2, static_cast<uint64_t>(f->frames), offline::PcmFormat::F32le,
            [omega](uint64_t i) { return static_cast<float>(std::sin(omega * static_cast<double>(i) / 48000.0) * 0.2); },
            &stop_flag());
        if (!written) return Err(written.error());  // the fixture goes with `f`
    }
    // Kept only once whole: a fixture the run could not finish goes.
    f->keep = args.has("keep");
    return f;
}

Fixture::~Fixture() {
    if (keep && own) {
        const auto kept = own->keep();
        if (auto* f = std::get_if<userfile::Failure>(&kept)) {
            if (out) *out << "--keep: " << userfile::italian::cannot_keep_folder(*f) << '\n';
        } else {
            dir = std::get<std::string>(kept);
            if (out) *out << "--keep: la fixture resta in " << shown::name(dir) << '\n';
        }
    }
    own.reset();  // removes the folder unless kept (links inside are removed, not followed)
}

std::string Fixture::timeline() const {
    std::vector<timeline::Lane> list;
    for (uint64_t j = 0; j < lanes; ++j)
        list.push_back(offline::synthetic_lane(fmt::format("SELF{:02}", j), fmt::format("self-{}", j),
                                               {clip_of(lane_path(dir, j), frames)}));
    return offline::timeline_json(std::move(list), frames, "soundvet");
}

Result<std::string, std::string> tone_timeline(const std::string& folder) {
    const std::string path = folder + "/tone.pcm";
    auto written = offline::write_pcm(path, 2, 48000, offline::PcmFormat::F32le, [](uint64_t i) {
        return static_cast<float>(std::sin(static_cast<double>(i) * 6283.185307179586 / 48000.0) * 0.5);
    });
    if (!written) return Err(written.error());
    std::vector<timeline::Lane> lanes;
    lanes.push_back(offline::synthetic_lane("SELFTEST", "selftest", {clip_of(path, 48000)}));
    return offline::timeline_json(std::move(lanes), 48000, "soundvet");
}

Result<Built, std::string> build(const std::string& timeline_text) {
    Engine engine = Engine::create(engine_config());
    EngineControl control = engine.control;
    if (auto loaded = control.load_timeline(timeline_text); !loaded) {
        // The engine's threads end before the error travels up.
        control.shutdown(std::chrono::seconds(5));
        return Err(loaded.error().message);
    }
    if (!engine.core) {
        control.shutdown(std::chrono::seconds(5));
        return Err(std::string("il render core e' gia' stato preso"));
    }
    RenderCore core = std::move(*engine.core);
    engine.core.reset();
    return Built{std::move(control), std::move(core)};
}

}  // namespace soundvet
