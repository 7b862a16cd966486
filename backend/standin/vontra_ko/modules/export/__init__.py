"""Package `vontra_ko.modules.export` (stands in for the backend service layer's package)."""
