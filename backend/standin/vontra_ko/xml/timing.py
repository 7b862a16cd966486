"""Stands in for the backend service layer's frame timing helpers `vontra_ko.xml.timing`.

A frame rate is exact: a `Fraction` stays as it is, an int n is n/1, and a float is the
decimal it prints as (29.97 is 2997/100, never the binary value of the float). Frame
numbers are rounded half to even.
"""

from __future__ import annotations

import math
from fractions import Fraction


def _decimal(value):
    if isinstance(value, Fraction):
        return value
    if isinstance(value, float):
        return Fraction(float.__repr__(value))
    return Fraction(value)


def exact_frame_rate(fps):
    """The exact frame rate of `fps` (an int, a float or a Fraction).

    TypeError for any other type (bool included); ValueError for NaN, an infinity, zero
    or a negative rate.
    """
    if isinstance(fps, bool) or not isinstance(fps, (int, float, Fraction)):
        raise TypeError(f"frame rate must be a number, not {type(fps).__name__}")
    if isinstance(fps, float) and not math.isfinite(fps):
        raise ValueError(f"frame rate must be finite, not {fps!r}")
    rate = _decimal(fps)
    if rate <= 0:
        raise ValueError(f"frame rate must be positive, not {fps!r}")
    return rate


def frame_from_seconds(seconds, fps):
    """The whole frame at `fps` of a position in seconds, rounded half to even."""
    return round(_decimal(seconds) * exact_frame_rate(fps))


def rescale_frame(frame, old_fps, fps):
    """A frame count written at `old_fps` expressed at `fps`, rounded half to even."""
    return round(Fraction(frame) * exact_frame_rate(fps) / exact_frame_rate(old_fps))
