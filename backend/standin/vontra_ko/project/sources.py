"""Stands in for the backend service layer's project source registry
`vontra_ko.project.sources`.

The registry is the list `config.sources` of `Source` rows; a row's `path` is the folder
of the device's media.
"""

from __future__ import annotations

from pathlib import PurePosixPath

# The id reserved for the project's proxies source.
PROXIES_SOURCE_ID = "proxies"


class UnknownSource(Exception):
    """The registry holds no source with that device id."""


def find_source(config, device_id):
    """The registry row with `device_id`, or None."""
    for row in config.sources:
        if row.id == device_id:
            return row
    return None


def source_dir(config, device_id) -> PurePosixPath:
    """The folder of a registered device; UnknownSource for a device the registry lacks."""
    row = find_source(config, device_id)
    if row is None:
        raise UnknownSource(device_id)
    return PurePosixPath(row.path)


def upsert_source(config, row) -> None:
    """Adds `row` to the registry, or replaces the row with the same id, in place."""
    for i, old in enumerate(config.sources):
        if old.id == row.id:
            config.sources[i] = row
            return
    config.sources.append(row)


def remove_source(config, device_id) -> None:
    """Removes the row with `device_id` from the registry, in place."""
    config.sources[:] = [row for row in config.sources if row.id != device_id]
