"""Package `vontra_ko.modules` (stands in for the backend service layer's package)."""
