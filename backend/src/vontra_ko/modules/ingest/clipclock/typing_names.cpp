// The typing names of clipclock's face: the records it returns as dicts (TypedDict) and the
// job handle it is given (a Protocol), made once at import as the Python objects a type
// checker reads from the stub.
#include <nanobind/eval.h>
#include <nanobind/nanobind.h>

#include "binding.h"

namespace clipclock::py {

namespace {

// This source runs once, when the module is imported. The future import keeps the annotations as
// text, so the names in them are not looked up while a class body runs. `ContainerTiming` does not
// list `stream_index`: the validation adds that entry for a while, and observe_clip takes it out
// again.
constexpr const char kTypingNames[] = R"(
from __future__ import annotations
import collections.abc
import subprocess
import typing

class Rational(typing.TypedDict):
    """An exact fraction as decimal texts in lowest terms."""
    numerator: str
    denominator: str

class EditEntry(typing.TypedDict):
    """The track's one edit: its duration in movie units, its media time and its rate."""
    duration_movie: str
    media_time: str
    rate: Rational

class ContainerTiming(typing.TypedDict):
    """The container timing record: nineteen entries in their fixed order, integers as
    decimal texts."""
    format: str
    parser_version: str
    track_id: str
    video_ordinal: str
    codec: str
    extradata_sha256: str
    time_base: Rational
    movie_timescale: str
    movie_duration: str
    track_duration: str
    sample_count: str
    step: str
    media_origin: str
    media_last_pts: str
    media_end: str
    edit_shift: str
    edit_entries: list[EditEntry]
    frame_rate: Rational
    table_sha256: dict[str, str]

class PhysicalKey(typing.TypedDict):
    """One clip of a manifest selection."""
    device_id: str
    clip_name: str
    selector: collections.abc.Mapping[str, int | str] | None

class JobHandle(typing.Protocol):
    """The service layer's job handle: only its truth decides whether it is used."""
    def should_yield(self) -> object: ...
    def step(self, label: str, done: int, total: int, unit: str, /) -> object: ...
    def progress(self, done: int, total: int, unit: str, /) -> object: ...
    def attach_child(self, process: subprocess.Popen[bytes], /) -> object: ...
    def detach_child(self, pid: int, /) -> object: ...
)";

}  // namespace

// The source gets a dict of its own, so its imports do not end up on the module. `__name__` is set
// first because Python takes a class's `__module__` from it, which makes the classes belong to
// this module.
void add_typing_names(nb::module_& m) {
    nb::dict scope;
    scope["__name__"] = m.attr("__name__");
    nb::exec(kTypingNames, scope);
    // Only the names listed here become attributes, so a class added to the source above has to be
    // added to this list too.
    for (const char* name : {"Rational", "EditEntry", "ContainerTiming", "PhysicalKey", "JobHandle"})
        m.attr(name) = scope[name];
}

}  // namespace clipclock::py
