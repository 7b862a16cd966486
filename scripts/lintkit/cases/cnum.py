"""Numbers for a tool in the user's locale, and in Python's own forms."""

import locale
from locale import format_string as localized  # finds: cnum

import subprocess


def ways_around(run, start: float, gain: float, answer: str):
    run(["ffmpeg", "-ss", locale.format_string("%.3f", start), "-i", "a", "-"])  # finds: cnum
    run(["sox", "a", "-n", "gain", localized("%.2f", gain), "-"])
    run(["ffmpeg", "-ss", f"{start:n}", "-i", "a", "-"])  # finds: cnum
    run(["ffmpeg", "-ss", format(start, "n"), "-i", "a", "-"])  # finds: cnum
    run(["ffmpeg", "-ss", "{:n}".format(start), "-i", "a", "-"])  # finds: cnum
    subprocess.run(["sox", "a", "-n", "rate", f"{48000:,}"])  # finds: cnum
    locale.setlocale(locale.LC_ALL, "")  # finds: cnum
    duration = locale.atof(answer)  # finds: cnum
    return locale.str(duration)  # finds: cnum


def legitimate(start: float, output_gain_db: float):
    locale.setlocale(locale.LC_ALL, "C")
    current = locale.setlocale(locale.LC_ALL, None)  # only asks which locale is set
    subprocess.run(["ffmpeg", "-ss", f"{start:.3f}", "-i", "a", "-af", f"volume={output_gain_db}dB", "-"])
    print(f"{48000:,} samples")
    return float("1.5") + int("2")
