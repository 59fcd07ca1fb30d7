#!/usr/bin/python3
"""Independent decoder check for encoder output: decodes a JPEG or a "tilebatch_v1" payload
with Pillow and compares it with the raw RGBA input.

usage: decode_check.py jpeg|tilebatch PAYLOAD RAW_RGBA WIDTH HEIGHT
Prints one JSON object: width, height, baseline, subsampling, mean and max absolute error,
and for tile batches the parsed header fields.
"""
import io
import json
import struct
import sys

import numpy as np
from PIL import Image, JpegImagePlugin


def parse_tilebatch(data):
    if len(data) < 44:
        raise ValueError("short tile batch")
    magic, version, flags, count, cw, ch, gw, gh, res = struct.unpack(">4sBBHIIHHI", data[:24])
    tx, ty, tw, th, enc, quality, res2, n = struct.unpack(">IIHHBBHI", data[24:44])
    if magic != b"TBV1" or version != 1 or count != 1 or res != 0 or res2 != 0:
        raise ValueError("bad tile batch header")
    if 44 + n != len(data):
        raise ValueError("tile data length %d does not match payload %d" % (n, len(data)))
    hdr = dict(flags=flags, canvas=[cw, ch], grid=[gw, gh], tile=[tx, ty, tw, th],
               encoding=enc, quality=quality, data_len=n)
    return hdr, data[44:]


def main():
    kind, payload_path, raw_path, w, h = sys.argv[1:6]
    w, h = int(w), int(h)
    data = open(payload_path, "rb").read()
    out = {}
    if kind == "tilebatch":
        out["tile"], data = parse_tilebatch(data)
    img = Image.open(io.BytesIO(data))
    img.load()
    out["format"] = img.format
    out["width"], out["height"] = img.size
    # SOF0 (0xFFC0) marks a baseline DCT frame; progressive files use SOF2.
    out["baseline"] = b"\xff\xc0" in data and not img.info.get("progressive", 0)
    out["subsampling"] = JpegImagePlugin.get_sampling(img)  # 2 = 4:2:0
    got = np.asarray(img.convert("RGB"), dtype=np.int16)
    raw = np.frombuffer(open(raw_path, "rb").read(), dtype=np.uint8)
    want = raw.reshape(h, w, 4)[:, :, :3].astype(np.int16)
    if got.shape != want.shape:
        raise ValueError("size mismatch: %s vs %s" % (got.shape, want.shape))
    diffs = np.abs(got - want)
    out["mean_abs_err"] = float(diffs.mean())
    out["max_abs_err"] = int(diffs.max())
    print(json.dumps(out))


if __name__ == "__main__":
    main()
