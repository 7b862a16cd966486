"""Shot and gap records: value semantics without the computed zoom percentages."""
import dataclasses
from pathlib import Path

import pytest

from vontra_ko.modules.render import shots

SHOT = dict(device_id="camA", clip_path=Path("a.mov"), clip_name="A001", rotation=90, out_f0=0, out_f1=25,
            src_start_s=1.5, zoom_a=1.1, zoom_b=1.3)


def test_shot_zoom_percent_and_equality():
    plain = shots.Shot(**SHOT)
    assert plain.zoom_percent == (110.00000000000001, 130.0)
    assert (plain.reframe, plain.source_in_frame, plain.plan_hash) == (None, None, None)
    computed = shots.Shot(**SHOT, _zoom_percent=(110.0, 130.0))
    assert computed.zoom_percent == (110.0, 130.0)
    assert computed == plain and hash(computed) == hash(plain)
    assert "_zoom_percent" not in repr(computed) and "zoom_b=1.3" in repr(computed)
    assert shots.Shot(**SHOT, source_in_frame=37) != plain
    assert shots.Shot(**SHOT, plan_hash="h") != plain
    with pytest.raises(dataclasses.FrozenInstanceError):
        plain.out_f0 = 1


def test_gaps_compare_by_all_three_fields():
    assert shots.Gap(0, 10, "camA") == shots.Gap(out_f0=0, out_f1=10, device_id="camA")
    assert hash(shots.Gap(0, 10, "camA")) == hash(shots.Gap(0, 10, "camA"))
    assert shots.Gap(0, 10, "camA") != shots.Gap(0, 10, "camB")
    assert [f.name for f in dataclasses.fields(shots.Gap)] == ["out_f0", "out_f1", "device_id"]
