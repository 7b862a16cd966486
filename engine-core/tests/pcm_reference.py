"""Reference decodes of clip PCM to 32-bit floats, written little-endian and interleaved.

  wav   <in> <out>        soundfile (libsndfile), dtype float32
  s24le <in> <out> <ch>   numpy: sign-extended 24-bit integers / 2^23, whole frames only
  f32le <in> <out> <ch>   the whole frames, unchanged
  f64le <in> <out>        numpy: float64 narrowed to float32
"""
import sys

import numpy as np


def main():
    mode, src, dst = sys.argv[1:4]
    if mode == "wav":
        import soundfile as sf

        data, _ = sf.read(src, dtype="float32", always_2d=True)
        data.astype("<f4").tofile(dst)
        return
    raw = open(src, "rb").read()
    if mode == "f64le":
        with np.errstate(over="ignore", invalid="ignore"):
            np.frombuffer(raw[: len(raw) // 8 * 8], "<f8").astype(np.float32).astype("<f4").tofile(dst)
        return
    ch = int(sys.argv[4])
    width = {"s24le": 3, "f32le": 4}[mode]
    raw = raw[: len(raw) // (width * ch) * width * ch]
    if mode == "f32le":
        np.frombuffer(raw, "<f4").tofile(dst)
        return
    b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
    v = b[:, 0] | b[:, 1] << 8 | b[:, 2] << 16
    v = np.where(v >= 1 << 23, v - (1 << 24), v)
    (v.astype(np.float32) / np.float32(2**23)).astype("<f4").tofile(dst)


if __name__ == "__main__":
    main()
