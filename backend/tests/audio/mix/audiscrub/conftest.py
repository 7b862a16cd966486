import os
import sys

# The numpy/scipy transcription of the cleaner and the echo-scene generator.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "oracles"))
