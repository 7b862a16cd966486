"""Package `vontra_ko.modules.jobs` (stands in for the backend service layer's package)."""
