"""The module beside the plain-Python statement of the readers on mutated real files: the
same proof or the same refusal, after the same spending of both budgets."""

import io
import random

import pytest

import geometry_media as media
import reference as ref
from vontra_ko.xml import framebox as fb

MUTANTS = 150
FIXED_VIDEO = {"tags": {"file_package_umid": "0x060A2B340101010501010D001300000000000000000000000000000000000001"}}


def outcome(fn):
    try:
        return fn()
    except fb.GeometryUnsupported as e:
        return str(e)


def mutants(data: bytes, seed: int):
    rnd = random.Random(seed)
    for _ in range(MUTANTS):
        d = bytearray(data)
        for _ in range(rnd.randint(1, 4)):
            at = rnd.randrange(len(d))
            choice = rnd.random()
            if choice < 0.6:
                d[at] = rnd.randrange(256)
            elif choice < 0.8:
                d[at:at + 4] = rnd.choice([b"\0\0\0\0", b"\xff\xff\xff\xff", b"\0\0\0\1", b"\x80\0\0\0"])
            else:
                del d[at:at + rnd.randint(1, 16)]
        yield bytes(d)


def both(data, module_call, reference_call):
    mine, theirs = fb._Reader(io.BytesIO(data)), ref.Reader(io.BytesIO(data))
    a, b = outcome(lambda: module_call(mine)), outcome(lambda: reference_call(theirs))
    return (a, mine.bytes, mine.atoms), (b, theirs.bytes, theirs.atoms)


@pytest.mark.parametrize("name", ["h264_aac", "hvc1_mp4", "uyvy", "timecode", "fragmented"])
def test_mov(mov_files, name):
    data = mov_files[name].read_bytes()
    for i, mutant in enumerate(mutants(data, sum(name.encode()))):
        mine, theirs = both(mutant, lambda r: fb._container_geometry(r, len(mutant)),
                            lambda r: ref.container_geometry(r, len(mutant)))
        assert mine == theirs, i


@pytest.mark.parametrize("name", ["mpeg2", "h264_pcm", "d10", "long"])
def test_mxf(mxf_files, name):
    data = mxf_files[name].read_bytes()
    for i, mutant in enumerate(mutants(data, len(name))):
        mine, theirs = both(mutant, lambda r: fb._mxf_geometry(r, len(mutant), FIXED_VIDEO),
                            lambda r: ref.mxf_geometry(r, len(mutant), FIXED_VIDEO))
        assert mine == theirs, i
