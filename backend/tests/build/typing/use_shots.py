"""Mapped spans and shots, as the service layer builds them."""
from fractions import Fraction
from pathlib import Path

from vontra_ko.modules.render import shots

span = shots.MappedVideoSpan(0, 25, 0, Fraction(25), Fraction(0), Path("A001.MOV"), "A001", "cam-a#1", "h")
rate: Fraction = span.frame_rate
shot = shots.Shot(device_id="camA", clip_path=span.clip_path, clip_name=span.clip_name, rotation=0, out_f0=0,
                  out_f1=25, src_start_s=0.0, zoom_a=1.0, zoom_b=1.1, source_in_frame=span.source_in_frame)
percent: tuple[float, float] = shot.zoom_percent
gaps: list[shots.Gap] = [shots.Gap(25, 50, "camA")]

from vontra_ko.modules.cuts.document import Cut, CutSequence

seq = CutSequence(cuts=[Cut(t_start_sec=0.0, device_id="camA")])
planned: tuple[list[shots.Shot], list[shots.Gap]] = shots.shots_for_sequence(
    seq, {"camA": [span]}, {}, lambda seconds: round(seconds * 25), 0.0, 1.0, Fraction(25),
    editorial_frame_bounds=(0, 25))
