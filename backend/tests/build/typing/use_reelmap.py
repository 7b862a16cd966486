"""The video timing records, the view and its builder, as the service layer calls them."""
from fractions import Fraction
from pathlib import Path

from vontra_ko.config import ProjectConfig
from vontra_ko.modules.corvane import creepchart
from vontra_ko.modules.engine import reelmap

config = ProjectConfig(timeline_rate="25")
fact = reelmap.VideoClipFacts("camA", "A001", Path("A001.MOV"), "sha256:a", Fraction(25), 250, Fraction(0), True, True)
neutral = reelmap.NeutralVideoSpan("camA", "A001", 0, 250, 0, "nearest", Fraction(0), Fraction(0))
key: tuple[str, str] = fact.key
context = reelmap.ReelmapContext(Fraction(25), Fraction(0), reelmap.video_context_revision(config), (fact,), (neutral,))
plans: dict[tuple[str, str], creepchart.DriftPlan] = {}
placements: dict[str, object] = {}
view = reelmap.build_video_view(config, placements, context, plans)
view.validate_config(config)
view.validate_placements(placements)
view.validate_proxies({"camA": {"A001": (Path("proxy.mp4"),)}})
digest: str = view.view_hash
for span in view.spans_for("camA"):
    start, length, source = reelmap.span_wire(span)
facts: dict[tuple[str, str], reelmap.VideoClipFacts] = view.facts_by_key()
