"""A child through a shell, and without one."""

import os
import subprocess
from subprocess import Popen as start

import subprocess as sp


def ways_around(command: str, path: str):
    subprocess.run(command, shell=True)  # finds: shell
    sp.check_output(f"ls {path}", shell=True)  # finds: shell
    start(command, shell=True)  # finds: shell
    os.system(command)  # finds: shell
    os.popen(command)  # finds: shell
    options = {"shell": True}
    subprocess.call(command, shell=bool(options))  # finds: shell
    subprocess.getoutput(f"ls {path}")  # finds: shell


def legitimate(path: str):
    subprocess.run(["ls", path], check=False)
    subprocess.run(["ls", path], shell=False)
    configure_terminal(shell=path)


def configure_terminal(shell: str) -> str:
    return shell
