"""Fixtures of the placement-gate tests."""

import pytest

from reference import Cfg
from support import thresholds


@pytest.fixture
def fc():
    """The module with thresholds 5.0 s coverage, 2.0 s deviation, 2 anchors, 5.0 s clock."""
    with thresholds(Cfg()) as module:
        yield module
