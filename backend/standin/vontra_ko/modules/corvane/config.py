"""Stands in for the backend service layer's synchronisation settings
`vontra_ko.modules.corvane.config`.

The stand-in's values meet the constraints the analysis modules rely on:
THRESHOLD_AUTO_ACCEPT >= THRESHOLD_REVIEW >= THRESHOLD_TIMESTAMP; HPF_CUTOFF_HZ above 0
and below half of every analysis rate; PLACEMENT_ENV_HZ divides FS_COARSE_HZ;
TRUST_CLOCK_MIN_ANCHORS >= 1; HPF_ORDER >= 1; LONG_CLIP_THRESHOLD_SEC > 0.
"""

from __future__ import annotations

import os

# Analysis rates and signal conditioning.
FS_COARSE_HZ = 4000
FS_FINE_HZ = 16000
HPF_CUTOFF_HZ = 80.0
HPF_ORDER = 4
TARGET_LUFS = -23.0

# Standard-score thresholds (descending) and the coarse score that skips the fine pass.
THRESHOLD_AUTO_ACCEPT = 8.0
THRESHOLD_REVIEW = 5.0
THRESHOLD_TIMESTAMP = 3.0
EARLY_TERMINATION_SCORE = 20.0

# Long clips and probe consensus.
LONG_CLIP_THRESHOLD_SEC = 600.0
PROBE_COUNT_MIN = 3
PROBE_COUNT_MAX = 8
PROBE_LENGTH_SEC = 60.0
PROBE_TOP_K = 5
PROBE_CONSENSUS_TOLERANCE_SEC = 0.05
PROBE_CONSENSUS_MIN_AGREE = 2
WEAK_MATCH_CONSENSUS_TOL_SEC = 0.1
WEAK_MATCH_CONSENSUS_MIN_DEVICES = 2

# Placement gates.
TRUST_MIN_COVERAGE_OVERLAP_SEC = 5.0
TRUST_CLOCK_ANCHOR_DEVIATION_SEC = 2.0
TRUST_CLOCK_TOLERANCE_SEC = 5.0
TRUST_CLOCK_MIN_ANCHORS = 2
TRUST_PLACEMENT_NCC_FLOOR = 0.3
PLACEMENT_ENV_HZ = 100
PLACEMENT_NCC_TOL_SAMPLES = 2

# Recovery.
RESCUE_REFINE_WINDOW_SEC = 2.0
RESCUE_REFINE_MIN_NCC = 0.4
RESCUE_REFINE_MIN_GAIN = 0.05
CT_REPLACE_WINDOW_SEC = 30.0
GLOBAL_ARGMAX_NCC_FLOOR = 0.5
GLOBAL_ARGMAX_MARGIN = 0.1
CHAIN_GAP_TOLERANCE_SEC = 1.0
CHRONOLOGY_AGREE_TOLERANCE_SEC = 5.0
CLIP_TIMEOUT_SEC = 120.0

# Pairwise measurement without a master.
PAIRWISE_PRIOR_SCORE_FLOOR = 5.0
PAIRWISE_WINDOW_SEC = 120.0
PAIRWISE_MAX_NEIGHBOURS = 4
PAIRWISE_MATCH_SCORE_FLOOR = 5.0
PAIRWISE_CONSENSUS_TOL_SEC = 0.1
PAIRWISE_CONSENSUS_MIN_AGREE = 2

# Raw refinement on decoded audio.
CRUDEPOLISH_WINDOW_SEC = 0.5
CRUDEPOLISH_HEAD_SEC = 30.0
CRUDEPOLISH_NCC_FLOOR = 0.5
CRUDEPOLISH_MIN_DELTA_SEC = 0.001
CRUDEPOLISH_SETTLED_NCC = 0.9
CRUDEPOLISH_MIN_PEAK_MARGIN = 0.05

# Creation-time placement.
CT_PLACE_MIN_ANCHORS = 3
CT_PLACE_EPOCH_SPREAD_SEC = 10.0
CT_PLACE_MIN_ANCHOR_SPAN_SEC = 60.0


def get_worker_count() -> int:
    """Workers for the per-clip pools: the usable CPUs, between 1 and 8."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(8, cpus))
