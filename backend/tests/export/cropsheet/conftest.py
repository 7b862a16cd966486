from fractions import Fraction

import pytest

from vontra_ko.xml import framebox


def make_box(raw_size=(1920, 1080), **fields):
    """A proved picture geometry of an original inside the identity/square-pixel profile."""
    lease = framebox.FileLease("/media/cam.mov", "/media/cam.mov", 1, 2, 3, 4, 5)
    tool = framebox.FileLease("/usr/bin/ffprobe", "/usr/bin/ffprobe", 1, 6, 7, 8, 9)
    values = dict(raw_size=raw_size, sar=Fraction(1), matrix=framebox.IDENTITY, stream_index=0, track_id=1,
                  lease=lease, probe_tool=tool)
    values.update(fields)
    return framebox.Framebox(**values)


@pytest.fixture
def box():
    return make_box
