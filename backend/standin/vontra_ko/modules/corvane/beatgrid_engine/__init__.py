"""Package `vontra_ko.modules.corvane.beatgrid_engine` (stands in for the backend service layer's package)."""
