"""Package `vontra_ko.modules.render` (stands in for the backend service layer's package)."""
