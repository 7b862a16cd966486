import os
import sys
import time

import pytest

from hypothesis import HealthCheck, settings

# Oracles and media makers that several test folders share.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "shared"))

# Deterministic, database-free Hypothesis runs; CI gets fewer examples per property. Under the
# sanitizers a property draws a quarter of them (the same first ones): the release run checks
# what they compute, and the sanitized run looks at the memory and the arithmetic on the paths
# they take, at several times the cost of each. So does the run on another processor's code
# paths (VONTRA_OTHER_PATHS): the same first examples, through the libraries' other code.
_examples = 100 if os.environ.get("CI") else 200
if os.environ.get("VONTRA_SANITIZED") or os.environ.get("VONTRA_OTHER_PATHS"):
    _examples //= 4
settings.register_profile(
    "default", deadline=None, database=None, derandomize=True,
    suppress_health_check=[HealthCheck.too_slow], max_examples=_examples)
settings.load_profile("default")


@pytest.fixture
def local_tz(monkeypatch):
    """Sets the local time zone of this process for one test: local_tz("Europe/Rome")."""
    def use(name):
        monkeypatch.setenv("TZ", name)
        time.tzset()
    yield use
    monkeypatch.undo()
    time.tzset()
