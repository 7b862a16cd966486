"""Stands in for the service layer's source scanner `vontra_ko.modules.corvane.source_scanner`.

`list_audio_files(config, source)` gives the paths of an audio source's files: its
`clip_filenames` in their order inside the device's folder (`source_dir`), or, when it
lists none, the folder's audio files by name.
"""

from __future__ import annotations

import os
from pathlib import Path

from vontra_ko.project.sources import source_dir

AUDIO_SUFFIXES = frozenset({".wav", ".flac", ".mp3", ".aif", ".aiff", ".m4a", ".ogg", ".w64", ".rf64"})


def list_audio_files(config, source) -> list[Path]:
    folder = Path(source_dir(config, source.device_id))
    if source.clip_filenames:
        return [folder / name for name in source.clip_filenames]
    try:
        names = sorted(os.listdir(folder))
    except FileNotFoundError:
        return []
    return [folder / n for n in names
            if Path(n).suffix.lower() in AUDIO_SUFFIXES and (folder / n).is_file()]
