"""Speed of the picture geometry proof beside the plain-Python statement of its readers
(the tests' reference.py) and beside the ffprobe run that precedes every proof, on files
made with ffmpeg.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/framebox/bench_framebox.py [--quick]

Rows, each the median of alternating rounds (bench/side_by_side.py):
  - the container reader (MOV/MP4 or MXF) over one open file, module beside the statement;
  - a synthetic MXF near the packet budget (about 4000 partitions), in memory;
  - the whole proof (`prove_framebox`: leases, probe checks, open, read, validate_current)
    beside `ffprobe -show_streams` of the same file, which the service layer runs first.
"""

import io
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))
sys.path.insert(0, str(ROOT / "backend" / "tests" / "xml" / "framebox"))

import geometry_media as media
import mxfbuilder as mb
import reference as ref
from side_by_side import alternating, row
from vontra_ko.xml import framebox as fb

QUICK = "--quick" in sys.argv
REPEAT = 5 if QUICK else 15
NUMBER = 20 if QUICK else 100


def video_of(path):
    return next(s for s in media.probe(path)["streams"] if s["codec_type"] == "video")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        mov = {name: media.ffmpeg(folder / media.MOV_RECIPES[name][0], *media.MOV_RECIPES[name][2],
                                  size=media.MOV_RECIPES[name][1], inputs=media.MOV_RECIPES[name][3])
               for name in ("h264_aac", "hd", "timecode")}
        mxf = media.make_mxf_corpus(folder / "mxf" if (folder / "mxf").mkdir() is None else None)
        files = [(f"MOV {name}", path, None) for name, path in mov.items()]
        files += [(f"MXF {name}", mxf[name], video_of(mxf[name])) for name in ("mpeg2", "h264_pcm", "long")]

        print("container reader over one open file (module vs plain-Python statement)")
        for label, path, video in files:
            size = path.stat().st_size
            with open(path, "rb", buffering=0) as f:
                if video is None:
                    mine = lambda: fb._container_geometry(fb._Reader(f), size)
                    theirs = lambda: ref.container_geometry(ref.Reader(f), size)
                else:
                    mine = lambda: fb._mxf_geometry(fb._Reader(f), size, video)
                    theirs = lambda: ref.mxf_geometry(ref.Reader(f), size, video)
                assert mine()[:2] == theirs()[:2]
                row(label, *alternating(mine, theirs, REPEAT, NUMBER))

        copy = mb.metadata(mb.header())
        data = mb.mxf_file([copy] + [None] * 3990)
        stream = io.BytesIO(data)
        video = mb.probe_stream()
        reader = fb._Reader(stream)
        fb._mxf_geometry(reader, len(data), video)
        print(f"\nsynthetic MXF of 3991 partitions ({reader.atoms} packets, {reader.bytes} bytes read)")
        row("MXF near the packet budget",
            *alternating(lambda: fb._mxf_geometry(fb._Reader(stream), len(data), video),
                         lambda: ref.mxf_geometry(ref.Reader(stream), len(data), video), REPEAT, max(1, NUMBER // 20)))

        print("\nwhole proof beside the ffprobe run that precedes it (peer: ffprobe)")
        tool = fb.capture_lease(media.FFPROBE)
        for label, path, _ in files:
            report = media.probe(path)
            lease = fb.capture_lease(path)
            proof = lambda: fb.prove_framebox(path, report, expected_lease=lease, probe_tool=tool)
            probe = lambda: subprocess.run([media.FFPROBE, "-v", "error", "-show_streams", "-of", "json",
                                            str(path)], capture_output=True, check=True)
            row(label, *alternating(proof, probe, REPEAT, 1))


if __name__ == "__main__":
    main()
