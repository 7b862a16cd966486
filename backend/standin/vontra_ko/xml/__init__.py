"""Package `vontra_ko.xml` (stands in for the backend service layer's package)."""
