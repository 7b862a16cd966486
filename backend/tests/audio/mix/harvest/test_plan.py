"""The audio plan of a list of clips: files, generations and selections in clip order,
checked before it is handed out."""

from pathlib import Path

import pytest

from vontra_ko.modules.audio.mix import harvest
from vontra_ko.modules.audio.mix.render import ClipPlacement
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.ingest.audio_input import AudioConcatPlan, AudioInputUnknown


@pytest.fixture
def files(tmp_path):
    out = []
    for name in ("a.wav", "b.wav"):
        (tmp_path / name).write_bytes(b"RIFF" + name.encode())
        out.append(tmp_path / name)
    return out


@pytest.fixture
def log(monkeypatch):
    """Records the generation and selection calls in order; a selection names its item."""
    events = []
    real = audio_input.source_generation_record

    def generation(path):
        events.append(("generation", path))
        return real(path)

    def select(item, *, cancel_token=None):
        events.append(("select", item, cancel_token))
        return ("selection", item)
    monkeypatch.setattr(audio_input, "source_generation_record", generation)
    monkeypatch.setattr(harvest, "cut_audio_selection", select)
    return events


def test_plan_in_clip_order(files, log):
    clip = ClipPlacement(files[0], 0.0, 1.0, input_args=("-f", "f32le"))
    token = object()
    items = [clip, str(files[1]), clip]   # a path as text; one file twice
    plan = harvest.clip_audio_plan(items, cancel_token=token)
    assert isinstance(plan, AudioConcatPlan)
    assert plan.sources == (files[0], files[1], files[0]) and all(type(s) is type(files[0]) for s in plan.sources)
    assert plan.selected == (("selection", clip), ("selection", str(files[1])), ("selection", clip))
    assert plan.generations == tuple(audio_input.source_generation_record(f) for f in plan.sources)
    # Every generation is taken before any selection; the item goes whole to the selection.
    assert [e[0] for e in log[:6]] == ["generation"] * 3 + ["select"] * 3
    assert log[3] == ("select", clip, token)


def test_empty_and_one_shot_collections(files, log):
    assert harvest.clip_audio_plan([]) == AudioConcatPlan((), (), ())
    plan = harvest.clip_audio_plan(iter(files))
    assert len(plan.sources) == len(plan.selected) == len(plan.generations) == 2


def test_a_file_changed_while_planning_gives_no_plan(files, monkeypatch):
    def select(item, *, cancel_token=None):
        Path(item).write_bytes(b"changed while selecting")
        return "selection"
    monkeypatch.setattr(harvest, "cut_audio_selection", select)
    with pytest.raises(AudioInputUnknown):
        harvest.clip_audio_plan(files[:1])


def test_selection_errors_pass(files):
    audio_input.clear()
    audio_input.register(files[0], AudioInputUnknown("nessuna traccia audio"))
    with pytest.raises(AudioInputUnknown, match="nessuna traccia audio"):
        harvest.clip_audio_plan(files)
    audio_input.clear()
    with pytest.raises(TypeError):
        harvest.clip_audio_plan(files, None)   # the token is keyword-only
