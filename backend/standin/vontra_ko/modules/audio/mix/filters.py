"""Stands in for the service layer's mix filter module `vontra_ko.modules.audio.mix.filters`.

Only the shelf slope S that both shelf kinds of the mix EQ use.
"""

SHELF_SLOPE = 1.0
