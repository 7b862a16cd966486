"""Entry point of ``scripts/lint``."""

import sys

from lintkit.driver import main

sys.exit(main(sys.argv[1:]))
