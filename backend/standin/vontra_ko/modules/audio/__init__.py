"""Package `vontra_ko.modules.audio` (stands in for the backend service layer's package)."""
