"""Stands in for the service layer's mix document `vontra_ko.modules.audio.mix.document`.

Only what the analysis modules read from it: the prefix of user crowd-sample ids, the most
EQ bands one channel's EQ holds, the three EQ band records and the crowd bed record. The
records are plain frozen dataclasses without validation; the real document checks them.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

USER_SAMPLE_PREFIX = "user/"
MAX_EQ_BANDS = 8


@dataclass(frozen=True)
class PeakingBand:
    """A peaking EQ band: centre frequency in Hz, quality factor, gain in dB."""

    freq: float
    q: float
    gain_db: float
    type: Literal["peaking"] = "peaking"


@dataclass(frozen=True)
class LowshelfBand:
    """A low shelf: corner frequency in Hz, gain in dB."""

    freq: float
    gain_db: float
    type: Literal["lowshelf"] = "lowshelf"


@dataclass(frozen=True)
class HighshelfBand:
    """A high shelf: corner frequency in Hz, gain in dB."""

    freq: float
    gain_db: float
    type: Literal["highshelf"] = "highshelf"


@dataclass
class CrowdBed:
    """A crowd bed under a drop: the drop time, the seconds before and after it, the crowd
    sample and the shape of its envelope."""

    t_drop_sec: float
    pre_sec: float
    post_sec: float
    sample_id: str = ""
    peak_gain_db: float = 0.0
    buildup_gamma: float = 2.0
    sustain_sec: float = 2.5
    decay_shape: str = "linear"
