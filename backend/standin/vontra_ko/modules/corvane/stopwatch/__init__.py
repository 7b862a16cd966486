"""Package `vontra_ko.modules.corvane.stopwatch` (stands in for the backend service layer's package)."""
