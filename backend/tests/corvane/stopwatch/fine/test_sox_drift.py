"""End to end on real audio: two recordings of one programme, one of them 25 ms late and
running 10 ppm fast (made with sox), measured with the real decoder and delay measurement."""
import shutil
import subprocess

import pytest

from vontra_ko.modules.corvane.stopwatch import fine, linking

pytestmark = pytest.mark.skipif(shutil.which("sox") is None, reason="needs sox")


def sox(*args):
    subprocess.run(["sox", *map(str, args)], check=True, timeout=120, capture_output=True)


def duration(path):
    out = subprocess.run(["soxi", "-D", str(path)], check=True, timeout=30, capture_output=True, text=True)
    return float(out.stdout)


@pytest.fixture(scope="module")
def drifted(tmp_path_factory):
    d = tmp_path_factory.mktemp("sox")
    sox("-n", "-r", 16000, "-c", 1, "-b", 16, d / "prog.wav", "synth", 900, "pinknoise", "tremolo", 0.25, 70)
    sox(d / "prog.wav", d / "rec_a.wav", "pad", 0.025, 0, "speed", 1.00001)
    sox("-n", "-r", 16000, "-c", 1, "-b", 16, d / "room.wav", "synth", 901, "whitenoise")
    sox("-m", d / "rec_a.wav", "-v", 0.05, d / "room.wav", d / "rec.wav", "trim", 0, 900.01)
    return d


def test_ten_ppm_drift_and_25_ms_delay(drifted, tmp_path):
    prog = linking.RecordingFile("desk", "prog.wav", 0.0, duration(drifted / "prog.wav"))
    rec = linking.RecordingFile("room", "rec.wav", 0.0, duration(drifted / "rec.wav"))
    fit = fine.measure_fine(drifted / "rec.wav", rec, [(drifted / "prog.wav", prog)], project_path=tmp_path)
    assert fit is not None and fit.n_used >= 25
    assert fit.start_delta_sec == pytest.approx(-0.025, abs=0.0005)
    assert fit.end_delta_sec == pytest.approx(-0.016, abs=0.0005)
    assert fit.residual_ms < 1
    assert fine._cache_path(rec, [prog], tmp_path).exists()

    calls = []
    again = fine.measure_fine(drifted / "rec.wav", rec, [(drifted / "prog.wav", prog)], project_path=tmp_path,
                              decode=lambda *a, **k: calls.append(a))
    assert again == fit and calls == []

    swapped = fine.measure_fine(drifted / "prog.wav", prog, [(drifted / "rec.wav", rec)], project_path=tmp_path)
    assert swapped.start_delta_sec == pytest.approx(0.025, abs=0.0005)
    assert swapped.end_delta_sec == pytest.approx(0.016, abs=0.0005)
