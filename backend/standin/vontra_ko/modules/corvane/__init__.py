"""Package `vontra_ko.modules.corvane` (stands in for the backend service layer's package)."""
