#!/usr/bin/env python3
"""Writes job.json: the export the benchmarks time (a screen video with a blur mask, a stage card with a
backdrop, one overlay, a camera bubble and one audio clip), from the media the calling script made, and
job-nocamera.json: the same without the camera bubble, and job-heavy.json: that one with its blur mask
replaced by a strong one (sigma 20 over heavy.png, which the calling script makes 640 x 440).

  export-job.py W H FPS FRAMES BITRATE CARD_X CARD_Y CARD_W CARD_H MASK_X MASK_Y SIGMA OVERLAY_X OVERLAY_Y
                SECONDS CAMERA_X CAMERA_Y CAMERA_SIDE
"""
import json
import sys

args = sys.argv[1:]
sigma = float(args[11])
w, h, fps, frames, bitrate, cx, cy, cw, ch, mx, my, _, ox, oy, seconds, kx, ky, side = (
    int(a) if i != 11 else 0 for i, a in enumerate(args))
job = {
    "source": {"width": w, "height": h,
               "pieces": [{"path": "screen.mp4", "atMs": 0, "fromMs": 0, "toMs": seconds * 1000,
                           "width": w, "height": h}]},
    "output": "ours.mp4", "format": "mp4", "width": w, "height": h, "fps": fps, "bitrate": bitrate,
    "audio": [{"path": "sound.m4a", "fileMs": 0, "durationMs": seconds * 1000, "atMs": 0, "volume": 1}],
    "overlayImages": [{"path": "overlay.png"}],
    "maskImages": [{"path": "shape.png"}],
    "stage": {"backdrop": "backdrop.png", "mask": "card.png",
              "card": {"x": cx, "y": cy, "width": cw, "height": ch}},
    "camera": {"input": "camera.mp4", "mask": "disc.png"},
    "frames": [{"sourceMs": i * 1000 / fps,
                "camera": {"ms": i * 1000 / fps, "rect": {"x": kx, "y": ky, "width": side, "height": side},
                           "crop": {"x": 280, "y": 0, "width": 720, "height": 720}, "mirror": False, "layer": 1},
                "crop": {"x": 0, "y": 0, "width": w, "height": h},
                "masks": [{"image": 0, "x": mx, "y": my, "effect": "blur", "inverted": False,
                           "amount": sigma, "color": [0, 0, 0, 1], "alpha": 1}],
                "overlays": [{"image": 0, "x": ox, "y": oy, "opacity": 1, "scale": 1}]}
               for i in range(frames)],
}
json.dump(job, open("job.json", "w"))
del job["camera"]
for frame in job["frames"]:
    del frame["camera"]
job["output"] = "ours-nocamera.mp4"
json.dump(job, open("job-nocamera.json", "w"))
for frame in job["frames"]:
    frame["masks"][0]["amount"] = 20
job["maskImages"] = [{"path": "heavy.png"}]
job["output"] = "ours-heavy.mp4"
json.dump(job, open("job-heavy.json", "w"))
