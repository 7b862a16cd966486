"""The sweep's child process: runs the cases of one table file (see sweep_kit.child_main)."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "shared"))  # fixtures several test folders share

import sweep_kit

sweep_kit.child_main(sys.argv[1:])
