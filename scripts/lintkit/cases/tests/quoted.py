"""Scripts, build files and desktop entries written with a value, by hand and through the
quoters."""

import configparser
import string
import subprocess
from pathlib import Path

import quoted

LAUNCHER = "#!/bin/sh\nexec {python} \"$@\"\n"


def ways_around(p: Path, python: str, wav: str, words, module: Path):
    p.write_text(f"#!/bin/sh\nexec '{python}' \"$@\"\n")  # finds: quoted
    p.write_text(LAUNCHER.format(python=python))  # finds: quoted
    p.write_text("#!/bin/sh\nexec " + " ".join(words))  # finds: quoted
    p.write_text("project(x NONE)\ninclude(%s)\n" % module)  # finds: quoted
    subprocess.run(["sh", "-c", f"cat '{wav}' > /dev/null"])  # finds: quoted
    lines = ["#!/bin/sh"]
    lines.append(f"exec {python} \"$@\"")  # finds: quoted
    p.write_text("\n".join(lines))
    entry = configparser.ConfigParser()
    entry["Desktop Entry"] = {"Type": "Application", "Exec": f"{python} %U"}  # finds: quoted
    entry.set("Desktop Entry", "Exec", python + " %U")  # finds: quoted
    script = "exec " + python  # finds: quoted
    subprocess.run(["bash", "-c", script])  # finds: quoted
    subprocess.run(["/bin/bash", "-lc", f"ls {wav}"])  # finds: quoted


def more_ways_around(p: Path, python: str):
    launcher = "#!/bin/sh\n"
    launcher += "exec "
    launcher += f"{python} \"$@\"\n"  # finds: quoted
    p.write_text(launcher)
    p.write_text(string.Template("#!/bin/sh\nexec $python \"$$@\"\n").substitute(python=python))  # finds: quoted
    p.write_text(string.Template("#!/bin/sh\nexec $python\n").substitute(python=quoted.sh(python)))


def tool(p: Path, body: str):
    p.write_text("#!/bin/sh\n" + body)


def callers(p: Path, wav: str):
    tool(p, f"cat '{wav}'")  # finds: quoted
    tool(p, f"cat {quoted.sh(wav)}")


def legitimate(p: Path, python: str, words, wav: str):
    p.write_text(f"#!/bin/sh\nexec {quoted.sh(python)} \"$@\"\n")
    p.write_text(LAUNCHER.format(python=quoted.sh(python)))
    p.write_text("#!/bin/sh\nexec " + " ".join(map(quoted.sh, words)) + " \"$@\"")
    p.write_text(f"include({quoted.cmake(p)})\n")
    subprocess.run(["sh", "-c", 'exec cat "$1" > /dev/null', "sh", wav])
    print(f"wrote {len(words)} words")


def desktop_entries(p: Path, program: str):
    p.write_text(f"[Desktop Entry]\nType=Application\nExec={quoted.sh(program)} %U\n")  # finds: quoted
    p.write_text("[Desktop Entry]\nExec=%s\n" % program)  # finds: quoted
    p.write_text("[Desktop Entry]\nType=Application\nExec=vontra %U\n")


def held_in_a_name(p: Path, python: str, words):
    joined = " ".join(words)
    p.write_text("#!/bin/sh\nexec " + joined + "\n")  # finds: quoted
    either = quoted.sh(python) if words else python
    p.write_text(f"#!/bin/sh\nexec {either}\n")  # finds: quoted
    quoted_words = " ".join(quoted.sh(w) for w in words)
    p.write_text("#!/bin/sh\nexec " + quoted_words + "\n")
    program = quoted.sh(python)
    p.write_text(f"#!/bin/sh\nexec {program} \"$@\"\n")
