import pytest

from vontra_ko.pipeline import event


@pytest.fixture(autouse=True)
def clean_events():
    event.clear()
    yield
    event.clear()
