import pytest

import beat_synth


@pytest.fixture(scope="session")
def loop():
    """30 s of the house-like loop at 128 bpm (16 bars)."""
    return beat_synth.house_loop(bars=16, breakdown=(8, 10))
