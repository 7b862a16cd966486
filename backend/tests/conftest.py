import os

from hypothesis import HealthCheck, settings

# Deterministic, database-free Hypothesis runs; CI gets fewer examples per property.
settings.register_profile(
    "default", deadline=None, database=None, derandomize=True,
    suppress_health_check=[HealthCheck.too_slow],
    max_examples=100 if os.environ.get("CI") else 200)
settings.load_profile("default")
