"""Package `vontra_ko.project` (stands in for the backend service layer's package)."""
