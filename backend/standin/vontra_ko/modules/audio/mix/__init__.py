"""Package `vontra_ko.modules.audio.mix` (stands in for the backend service layer's package)."""
