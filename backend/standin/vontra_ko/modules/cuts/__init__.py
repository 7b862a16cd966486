"""Package `vontra_ko.modules.cuts` (stands in for the backend service layer's package)."""
