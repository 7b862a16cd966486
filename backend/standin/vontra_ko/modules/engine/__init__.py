"""Package `vontra_ko.modules.engine` (stands in for the backend service layer's package)."""
