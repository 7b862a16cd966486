import os
import sys

# The run command's glue, and the generated events of the backend's tests.
here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, ".."))
sys.path.insert(0, os.path.join(here, "..", "..", "backend", "tests", "shared"))
