"""Stands in for the backend service layer's `vontra_ko.modules.corvane.prewarm_stop`.

`PREWARM_STOP` is the process-wide event that tells conform pre-warming to stop.
"""

from __future__ import annotations

import threading

PREWARM_STOP = threading.Event()
