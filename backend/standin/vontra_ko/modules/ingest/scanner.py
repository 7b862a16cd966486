"""Stands in for the backend service layer's media scanner `vontra_ko.modules.ingest.scanner`:
only `AUDIO_EXTENSIONS`, the file-name extensions (lower case, with their dot) of
audio-only files, as the stand-in lists them.
"""

AUDIO_EXTENSIONS = frozenset({
    ".wav", ".bwf", ".rf64", ".aif", ".aiff", ".flac", ".mp3", ".m4a", ".aac", ".ogg",
    ".opus", ".wma",
})
