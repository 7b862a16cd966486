"""Stands in for the backend's platform package `vontra_ko.platform`: only `paths`."""

from vontra_ko.platform import paths

__all__ = ["paths"]
