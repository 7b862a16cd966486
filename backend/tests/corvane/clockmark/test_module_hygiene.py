"""What clockmark loads and shares between threads."""

import subprocess
import sys

from concurrency import assert_threads_agree

from vontra_ko.modules.corvane import clockmark as cm

from test_timecode import PARSE_ROWS
from test_trust import CLASSIFY_ROWS, mk


def test_clockmark_imports_nothing_of_the_service_layer():
    code = ("import sys, vontra_ko.modules.corvane.clockmark\n"
            "print(sorted(m for m in sys.modules if m.startswith('vontra_ko')))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout
    assert eval(out) == ["vontra_ko", "vontra_ko.modules", "vontra_ko.modules.corvane",
                         "vontra_ko.modules.corvane.clockmark"]


def run_tables():
    """The modules' answers to the table inputs, as comparable values."""
    out = []
    for text, fps, _ in PARSE_ROWS:
        try:
            out.append(repr(cm.parse_timecode(text, fps)))
        except (OverflowError, ValueError) as e:
            out.append(repr(e))
    for clips, *_ in CLASSIFY_ROWS.values():
        out.append(repr(cm.classify_clockmark_mode([mk(*c) for c in clips])))
    return out


def test_concurrent_calls_agree():
    assert_threads_agree(run_tables)
