"""Package `vontra_ko.pipeline` (stands in for the backend service layer's package)."""
