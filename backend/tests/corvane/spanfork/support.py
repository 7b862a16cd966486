"""Small projects for the source reshaping tests: results, sources, a project with its
source registry, and the comparison of a pass's answer with the reference's."""

from vontra_ko.config import AudioSource, Camera, CorvaneResult, ProjectConfig, Source


def result(device, name, offset=0.0, duration=10.0, status="auto_accepted", **fields):
    """A placed clip of `device` named `name`, its clip id "<device>/<name>"."""
    return CorvaneResult(clip_id=fields.pop("clip_id", f"{device}/{name}"), device_id=device, clip_name=name,
                         offset_frames=round(offset * 25), offset_seconds=offset,
                         standard_score=fields.pop("standard_score", 10.0), confidence_bucket="high",
                         status=status, duration_seconds=duration, **fields)


def source(device, files=(), order=0, **fields):
    return AudioSource(device_id=device, name=fields.pop("name", device), clip_filenames=list(files),
                       clip_count=len(files), order=order, recorder_model="H6", sample_rate=48000,
                       channels=2, **fields)


def project(audio=(), folders=None, cameras=(), stills=(), offsets=None, path="/p"):
    """A project whose registry holds one row per device of `folders` (device -> folder)."""
    folders = folders or {}
    return ProjectConfig(
        project_path=path, audio_sources=list(audio),
        cameras=[Camera(device_id=c, name=c) for c in cameras],
        stills_sources=[Camera(device_id=s, name=s) for s in stills],
        sources=[Source(id=d, kind="audio", path=f, name=d) for d, f in folders.items()],
        sync_data={"corvane_master": None, "offsets": dict(offsets or {})})


def dump(records):
    return [r.model_dump() for r in records]


def shape(out, inputs):
    """What a pass answered, as comparable values: each record's fields, and for each
    whether it is one of the very input records (by position), else None."""
    ids = {id(r): k for k, r in enumerate(inputs)}
    return [(r.model_dump(), ids.get(id(r))) for r in out]


class Spy:
    """Records the registry calls of a project through the module's bound names."""

    def __init__(self, monkeypatch, module, fail_on=None):
        self.calls = []
        for name in ("find_source", "upsert_source", "remove_source"):
            real = getattr(module, name)

            def wrapped(config, arg, _real=real, _name=name):
                key = arg if isinstance(arg, str) else arg.id
                self.calls.append((_name, key))
                if fail_on == (_name, key):
                    raise RuntimeError("registry unavailable")
                return _real(config, arg)
            monkeypatch.setattr(module, name, wrapped)

    def writes(self):
        return [c for c in self.calls if c[0] != "find_source"]
