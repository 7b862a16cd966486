"""Package `vontra_ko.modules.ingest` (stands in for the backend service layer's package)."""
