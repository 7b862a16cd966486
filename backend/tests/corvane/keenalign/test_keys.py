"""Smart identity keys: portable folders, the four key forms, and blocked keys."""

import json
import logging
from types import SimpleNamespace

import pytest
from hypothesis import given, strategies as st

from vontra_ko.config import ProjectConfig, Source
from vontra_ko.modules.corvane import keenalign
from conftest import rec

SOURCES = [
    ("camA", "camera", "/p/Media/CamA"),
    ("card", "camera", "/Volumes/CARD/DCIM/100MEDIA"),
    ("vol", "camera", "/Volumes"),
    ("top", "audio", "/"),
    ("here", "camera", "/p"),
    ("b1", "camera", "/Volumes/B1/DCIM/200GOPRO"),
    ("b2", "camera", "/Volumes/B2/DCIM/200GOPRO"),
    ("al1", "camera", "/p/Media/Twin"),
    ("al2", "camera", "/p/Media/Twin"),
    ("rec", "audio", "/p/Audio/Rec"),
    ("still", "stills", "/p/Stills"),
]


def project(*extra):
    rows = [Source(id=i, kind=k, path=p) for i, k, p in SOURCES + list(extra)]
    return ProjectConfig(project_path="/p", sources=rows)


def dumps(*items):
    return json.dumps(list(items), ensure_ascii=False)


@pytest.mark.parametrize("device, folder", [
    ("here", "."), ("camA", "Media/CamA"), ("card", "DCIM/100MEDIA"), ("vol", "/Volumes"), ("top", "/"),
    ("unknown", None), ("proxies", None)])
def test_folder_key(device, folder):
    assert keenalign.folder_key(project(), device) == folder


def test_proxies_source_has_a_folder_only_with_a_registry_row(monkeypatch):
    seen = []
    real = keenalign.source_dir
    monkeypatch.setattr(keenalign, "source_dir", lambda c, d: seen.append(d) or real(c, d))
    assert keenalign.folder_key(project(), "proxies") is None
    assert seen == []
    assert keenalign.folder_key(project(("proxies", "proxy", "/p/Proxies")), "proxies") == "Proxies"


def test_folder_key_lets_other_failures_through(monkeypatch):
    monkeypatch.setattr(keenalign, "source_dir", lambda c, d: (_ for _ in ()).throw(OSError("gone")))
    with pytest.raises(OSError, match="gone"):
        keenalign.folder_key(project(), "camA")


@pytest.mark.parametrize("device, name, key", [
    ("camA", "A001.MP4", dumps("Media/CamA", "A001.MP4")),
    ("card", "GX01.MP4", dumps("DCIM/100MEDIA", "GX01.MP4")),
    ("b1", "GX02.MP4", dumps("smart-root-v1", "/Volumes/B1/DCIM/200GOPRO", "GX02.MP4")),
    ("b2", "GX02.MP4", dumps("smart-root-v1", "/Volumes/B2/DCIM/200GOPRO", "GX02.MP4")),
    ("al1", "T.MOV", dumps("smart-camera-v1", "al1", "Media/Twin", "T.MOV")),
    ("unknown", "U.MP4", "unknown:U.MP4"),
    ("proxies", "P.MP4", "proxies:P.MP4"),
    ("camA", 'Crème "brûlée" \\ 1\n\x01\x7f.mov', dumps("Media/CamA", 'Crème "brûlée" \\ 1\n\x01\x7f.mov')),
])
def test_clip_key_forms(device, name, key):
    keys = keenalign.clip_keys(project(), [rec(f"{device}:{name}", device_id=device, clip_name=name)])
    assert dict(keys) == {f"{device}:{name}": key}


def test_alias_form_wins_over_roots():
    # Two aliased cameras on one path, and a third camera elsewhere whose folder ends alike.
    config = project(("x1", "camera", "/Volumes/X/Media/Twin"))
    keys = keenalign.clip_keys(config, [rec("t", device_id="al2", clip_name="T.MOV")])
    assert keys["t"] == dumps("smart-camera-v1", "al2", "Media/Twin", "T.MOV")


def test_escaped_text_is_exact():
    keys = keenalign.clip_keys(project(), [rec("q", device_id="camA", clip_name='a"b\\c\td/é')])
    assert keys["q"] == '["Media/CamA", "a\\"b\\\\c\\td/é"]'


@given(st.text(st.characters(blacklist_categories=())))
def test_key_text_is_json_without_ascii_escapes(name):
    row = SimpleNamespace(clip_id="k", device_id="camA", clip_name=name)
    assert keenalign.clip_keys(project(), [row])["k"] == json.dumps(["Media/CamA", name], ensure_ascii=False)


def test_audio_devices_and_mapping():
    results = [rec("1", device_id="rec"), rec("2", device_id="rec__L1"), rec("3", device_id="rec__L2"),
               rec("4", device_id="camA__L1"), rec("4", device_id="card", clip_name="later")]
    keys = keenalign.clip_keys(project(), results)
    assert keys.audio_devices == {"top", "rec", "rec__L1", "rec__L2"}
    assert list(keys) == ["1", "2", "3", "4"]
    assert keys["4"] == dumps("DCIM/100MEDIA", "later")
    empty = keenalign.clip_keys(project(), [])
    assert dict(empty) == {} and empty.audio_devices == {"top", "rec"}


def test_clip_id_falls_back_to_device_and_name():
    row = SimpleNamespace(device_id="camA", clip_name="A.MP4")
    assert dict(keenalign.clip_keys(project(), [row])) == {"camA/A.MP4": dumps("Media/CamA", "A.MP4")}


def test_smart_keys_keeps_its_set():
    devices = {"rec"}
    keys = keenalign.SmartKeys(devices)
    assert keys.audio_devices is devices and keys == {} and isinstance(keys, dict)
    with pytest.raises(TypeError):
        keenalign.SmartKeys()


def inventory(*rows, audio=()):
    keys = keenalign.SmartKeys(set(audio))
    for clip_id, device, key in rows:
        keys[clip_id] = key
    return [rec(c, device_id=d) for c, d, _ in rows], keys


@pytest.mark.parametrize("rows, audio, blocked", [
    ([("1", "camA", "K"), ("2", "camB", "K")], (), {"K"}),
    ([("1", "rec__L1", "K"), ("2", "rec__L2", "K")], ("rec__L1", "rec__L2"), set()),
    ([("1", "rec", "K"), ("2", "camA", "K")], ("rec",), {"K"}),
    ([("1", "camA", "K"), ("2", "camA", "K"), ("3", "camB", "L")], (), set()),
])
def test_collision_keys_within_one_inventory(rows, audio, blocked, caplog):
    with caplog.at_level(logging.WARNING, logger="vontra_ko.modules.corvane.keenalign"):
        assert keenalign.collision_keys(inventory(*rows, audio=audio)) == blocked
    assert len(caplog.records) == (1 if blocked else 0)


def test_collision_log_names_the_owners_across_inventories(caplog):
    prev = inventory(("1", "camA", "K"), ("2", "camB", "K"), ("3", "camC", "M"))
    new = inventory(("9", "camZ", "K"), ("8", "camY", "M"))
    with caplog.at_level(logging.WARNING, logger="vontra_ko.modules.corvane.keenalign"):
        assert keenalign.collision_keys(prev, new) == {"K"}
    [record] = caplog.records
    assert record.name == "vontra_ko.modules.corvane.keenalign"
    assert record.msg == "Ambiguous Smart keys; no placement inherited: %s"
    # logging keeps a lone mapping argument as the args themselves
    assert record.args == {"K": {"camA", "camB", "camZ"}}


def test_collision_keys_failures(caplog):
    with caplog.at_level(logging.WARNING):
        assert keenalign.collision_keys() == set()
        with pytest.raises(ValueError):
            keenalign.collision_keys(inventory(("1", "a", "K"), ("2", "b", "K")), ([],))
        rows, keys = inventory(("1", "a", "K"), ("2", "b", "K"))
        del keys["2"]
        with pytest.raises(KeyError):
            keenalign.collision_keys((rows, keys))
        with pytest.raises(TypeError):
            keenalign.collision_keys(inventories=[])
    assert caplog.records == []
