"""Plain-Python statement of reelmap's canonical text and digest (json + hashlib), the oracle of
its tests and the peer of its benchmark."""
import hashlib
import json
from fractions import Fraction
from pathlib import PurePath


def encode(value):
    """What the JSON writer writes in place of a value it cannot write itself."""
    if isinstance(value, Fraction):
        return [str(value.numerator), str(value.denominator)]
    if isinstance(value, PurePath):
        return str(value)
    raise TypeError(type(value).__name__)


def canonical_text(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False,
                      default=encode)


def canonical_hash(value):
    return hashlib.sha256(canonical_text(value).encode()).hexdigest()
