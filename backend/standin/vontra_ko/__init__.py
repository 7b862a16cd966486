"""Package `vontra_ko` (stands in for the backend service layer's package)."""
