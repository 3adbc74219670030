#!/usr/bin/python3
"""The selfie segmentation model computed with numpy straight from its TFLite file, as TFLite defines
each operator (NHWC), to check the converted model against.

Usage: selfie_reference.py MODEL.tflite INPUT OUTPUT
INPUT holds H x W x 3 float32 RGB values in 0...1 (the model's input size); OUTPUT receives H x W
float32 person probabilities.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts"))
from tflite_to_onnx import Model  # noqa: E402  (the flatbuffer reading only)

ADD, CONV_2D, DEPTHWISE_CONV_2D, DEQUANTIZE, LOGISTIC, MEAN, MUL, RELU = 0, 3, 4, 6, 14, 40, 18, 19
RESIZE_BILINEAR, CUSTOM, HARD_SWISH = 23, 32, 117


def padded(x, kh, kw, stride, same):
    """x (H x W x C) padded as TFLite's SAME padding asks, for a kernel kh x kw."""
    if not same:
        return x
    h, w = x.shape[:2]
    oh, ow = -(-h // stride[0]), -(-w // stride[1])
    ph = max((oh - 1) * stride[0] + kh - h, 0)
    pw = max((ow - 1) * stride[1] + kw - w, 0)
    return np.pad(x, ((ph // 2, ph - ph // 2), (pw // 2, pw - pw // 2), (0, 0)))


def taps(x, kh, kw, stride):
    """Every kernel position's view of the padded input: kh x kw x OH x OW x C."""
    oh = (x.shape[0] - kh) // stride[0] + 1
    ow = (x.shape[1] - kw) // stride[1] + 1
    return np.stack([np.stack([x[i:i + stride[0] * oh:stride[0], j:j + stride[1] * ow:stride[1]]
                               for j in range(kw)]) for i in range(kh)])


def conv(x, w, b, stride, same):  # w: O x KH x KW x I
    t = taps(padded(x, w.shape[1], w.shape[2], stride, same), w.shape[1], w.shape[2], stride)
    return np.einsum("ijhwc,oijc->hwo", t, w) + b


def depthwise(x, w, b, stride, same):  # w: 1 x KH x KW x C
    t = taps(padded(x, w.shape[1], w.shape[2], stride, same), w.shape[1], w.shape[2], stride)
    return np.einsum("ijhwc,ijc->hwc", t, w[0]) + b


def resize_half_pixel(x, height, width):
    def axis(size, out):
        pos = (np.arange(out) + 0.5) * size / out - 0.5
        low = np.floor(pos)
        frac = pos - low
        return np.clip(low, 0, size - 1).astype(int), np.clip(low + 1, 0, size - 1).astype(int), frac

    y0, y1, fy = axis(x.shape[0], height)
    x0, x1, fx = axis(x.shape[1], width)
    rows = x[y0] * (1 - fy)[:, None, None] + x[y1] * fy[:, None, None]
    return rows[:, x0] * (1 - fx)[None, :, None] + rows[:, x1] * fx[None, :, None]


def transpose_conv(x, w, b, stride):  # w: O x KH x KW x I, kernel no larger than the stride
    h, wd = x.shape[:2]
    out = np.zeros((h * stride[0], wd * stride[1], w.shape[0]), np.float64)
    for i in range(w.shape[1]):
        for j in range(w.shape[2]):
            out[i::stride[0], j::stride[1]] += np.einsum("hwc,oc->hwo", x, w[:, i, j, :])
    return out + b


def activate(x, code):
    return {0: x, 1: np.maximum(x, 0), 3: np.clip(x, 0, 6)}[code]


def run(model, image):
    from flatbuffers import number_types as N

    values = {model.inputs[0]: image.astype(np.float64)}

    def value(i):
        return values[i] if i in values else model.constants[i].astype(np.float64)

    for op in model.operators:
        a = [value(i) for i in op.inputs if i >= 0 and op.code != DEQUANTIZE]
        o = op.options
        if op.code == DEQUANTIZE:
            out = model.constants[op.inputs[0]].astype(np.float64)
        elif op.code == CONV_2D:
            stride = (o.scalar(2, N.Int32Flags), o.scalar(1, N.Int32Flags))
            out = activate(conv(a[0][0], a[1], a[2], stride, o.scalar(0, N.Int8Flags) == 0),
                           o.scalar(3, N.Int8Flags))[None]
        elif op.code == DEPTHWISE_CONV_2D:
            stride = (o.scalar(2, N.Int32Flags), o.scalar(1, N.Int32Flags))
            out = activate(depthwise(a[0][0], a[1], a[2], stride, o.scalar(0, N.Int8Flags) == 0),
                           o.scalar(4, N.Int8Flags))[None]
        elif op.code == ADD:
            out = activate(a[0] + a[1], o.scalar(0, N.Int8Flags))
        elif op.code == MUL:
            out = activate(a[0] * a[1], o.scalar(0, N.Int8Flags))
        elif op.code == RELU:
            out = np.maximum(a[0], 0)
        elif op.code == LOGISTIC:
            out = 1 / (1 + np.exp(-a[0]))
        elif op.code == HARD_SWISH:
            out = a[0] * np.clip(a[0] + 3, 0, 6) / 6
        elif op.code == MEAN:
            out = a[0].mean(axis=tuple(int(v) for v in a[1]), keepdims=True)
        elif op.code == RESIZE_BILINEAR:
            out = resize_half_pixel(a[0][0], int(a[1][0]), int(a[1][1]))[None]
        elif op.code == CUSTOM and op.custom == "Convolution2DTransposeBias":
            _, sw, sh = np.frombuffer(op.custom_options[:12], "<i4")
            out = transpose_conv(a[0][0], a[1], a[2], (int(sh), int(sw)))[None]
        else:
            raise ValueError(f"operator {op.code} is not known")
        values[op.outputs[0]] = out
    return values[model.outputs[0]]


def main(argv):
    model = Model(argv[1])
    _, height, width, channels = model.shapes[model.inputs[0]]
    image = np.fromfile(argv[2], np.float32).reshape(1, height, width, channels)
    run(model, image).astype(np.float32).reshape(height, width).tofile(argv[3])


if __name__ == "__main__":
    main(sys.argv)
