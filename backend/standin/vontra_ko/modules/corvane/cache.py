"""Stands in for the backend service layer's analysis cache module
`vontra_ko.modules.corvane.cache`.

Only importable for now: the placement gate module binds the module itself, and the
functions its callers use are added here together with those callers.
"""
