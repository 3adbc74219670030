#!/usr/bin/python3
"""Converts the selfie segmentation model from TFLite to ONNX, for OpenCV's dnn module.

Usage: tflite_to_onnx.py MODEL.tflite MODEL.onnx

The TFLite file is read with the flatbuffers runtime alone (no TensorFlow): its float16 weights are
folded into float32 initialisers, the NHWC graph becomes an NCHW one, and the transposed convolution
that the model carries as the custom op "Convolution2DTransposeBias" becomes ConvTranspose with its
bias. The ONNX model takes "input", 1 x 3 x H x W RGB in 0...1, and gives "output", 1 x 1 x H x W, the
person probability. Only the operators this model uses are known; any other fails the conversion.
"""

import sys

import numpy as np
import onnx
from flatbuffers import encode, number_types as N, packer, table
from onnx import TensorProto, helper, numpy_helper

# TFLite builtin operator codes and tensor types (schema.fbs).
ADD, CONV_2D, DEPTHWISE_CONV_2D, DEQUANTIZE, LOGISTIC, MEAN, MUL, RELU = 0, 3, 4, 6, 14, 40, 18, 19
RESIZE_BILINEAR, CUSTOM, HARD_SWISH = 23, 32, 117
FLOAT32, FLOAT16, INT32 = 0, 1, 2
NUMPY_TYPES = {FLOAT32: np.float32, FLOAT16: np.float16, INT32: np.int32}
# Fused activations: NONE, RELU, RELU_N1_TO_1, RELU6.
ACT_NONE, ACT_RELU, ACT_RELU6 = 0, 1, 3
# Padding of the builtin options; the custom transposed convolution counts from 1 (same = 1).
PAD_SAME, PAD_VALID = 0, 1


class Table:
    """One flatbuffer table; fields by their index in the schema."""

    def __init__(self, buf, pos):
        self.t = table.Table(buf, pos)

    def _offset(self, field):
        return self.t.Offset(4 + 2 * field)

    def scalar(self, field, flags, default=0):
        o = self._offset(field)
        return self.t.Get(flags, o + self.t.Pos) if o else default

    def table(self, field):
        o = self._offset(field)
        return Table(self.t.Bytes, self.t.Indirect(o + self.t.Pos)) if o else None

    def tables(self, field):
        o = self._offset(field)
        if not o:
            return []
        start = self.t.Vector(o)
        return [Table(self.t.Bytes, self.t.Indirect(start + 4 * j)) for j in range(self.t.VectorLen(o))]

    def vector(self, field, flags):
        o = self._offset(field)
        return self.t.GetVectorAsNumpy(flags, o) if o else np.zeros(0, flags.py_type)

    def string(self, field):
        o = self._offset(field)
        return self.t.String(o + self.t.Pos).decode() if o else None


class Operator:
    def __init__(self, code, custom, inputs, outputs, options, custom_options):
        self.code = code  # builtin operator code
        self.custom = custom  # custom operator name, or None
        self.inputs = inputs  # tensor indexes
        self.outputs = outputs
        self.options = options  # the builtin options table, or None
        self.custom_options = custom_options  # bytes


class Model:
    """The first subgraph of a TFLite model: tensors, constant data and operators in order."""

    def __init__(self, path):
        buf = bytearray(open(path, "rb").read())
        root = Table(buf, encode.Get(packer.uoffset, buf, 0))
        codes = root.tables(1)
        graph = root.tables(2)[0]
        buffers = root.tables(4)
        self.shapes, self.names, self.constants = [], [], {}
        for index, tensor in enumerate(graph.tables(0)):
            shape = [int(v) for v in tensor.vector(0, N.Int32Flags)]
            kind = tensor.scalar(1, N.Int8Flags)
            data = bytes(buffers[tensor.scalar(2, N.Uint32Flags)].vector(0, N.Uint8Flags))
            self.shapes.append(shape)
            self.names.append(tensor.string(3))
            if data:
                if kind not in NUMPY_TYPES:
                    raise ValueError(f"tensor {index}: unknown type {kind}")
                self.constants[index] = np.frombuffer(data, NUMPY_TYPES[kind]).reshape(shape)
        self.inputs = [int(v) for v in graph.vector(1, N.Int32Flags)]
        self.outputs = [int(v) for v in graph.vector(2, N.Int32Flags)]
        self.operators = []
        for op in graph.tables(3):
            code = codes[op.scalar(0, N.Uint32Flags)]
            builtin = max(code.scalar(0, N.Int8Flags), code.scalar(3, N.Int32Flags))
            self.operators.append(
                Operator(builtin, code.string(1), [int(v) for v in op.vector(1, N.Int32Flags)],
                         [int(v) for v in op.vector(2, N.Int32Flags)], op.table(4),
                         bytes(op.vector(5, N.Uint8Flags))))


def same_pads(size, kernel, stride, dilation=1):
    """TFLite's SAME padding along one axis: (before, after)."""
    extent = (kernel - 1) * dilation + 1
    out = (size + stride - 1) // stride
    total = max((out - 1) * stride + extent - size, 0)
    return total // 2, total - total // 2


def transpose_conv_params(op):
    """The custom transposed convolution's options: padding, stride width, stride height."""
    padding, stride_w, stride_h = np.frombuffer(op.custom_options[:12], "<i4")
    if padding != 1:
        raise ValueError("Convolution2DTransposeBias: only SAME padding is known")
    return int(stride_w), int(stride_h)


class Converter:
    def __init__(self, model):
        self.model = model
        self.nodes, self.initialisers = [], []
        self.values = {}  # constant tensors, folded (float16 to float32)
        self.counter = 0

    def name(self, index):
        return f"t{index}"

    def fresh(self, stem):
        self.counter += 1
        return f"{stem}_{self.counter}"

    def constant(self, array, stem):
        name = self.fresh(stem)
        self.initialisers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def value(self, index):
        if index in self.values:
            return self.values[index]
        if index in self.model.constants:
            return self.model.constants[index].astype(np.float32)
        raise ValueError(f"tensor {index} ({self.model.names[index]}) is not constant")

    def node(self, kind, inputs, output, **attributes):
        self.nodes.append(helper.make_node(kind, inputs, [output], **attributes))
        return output

    def activation(self, code, name, output):
        if code == ACT_NONE:
            return self.node("Identity", [name], output)
        if code == ACT_RELU:
            return self.node("Relu", [name], output)
        if code == ACT_RELU6:
            return self.node("Clip", [name], output, min=0.0, max=6.0)
        raise ValueError(f"unknown fused activation {code}")

    def conv(self, op, depthwise):
        o = op.options
        padding, stride_w, stride_h = (o.scalar(i, N.Int32Flags if i else N.Int8Flags) for i in range(3))
        act_field, dil_fields = (4, (5, 6)) if depthwise else (3, (4, 5))
        activation = o.scalar(act_field, N.Int8Flags)
        dil_w, dil_h = (o.scalar(f, N.Int32Flags, 1) for f in dil_fields)
        weights = self.value(op.inputs[1])  # O x KH x KW x I, or 1 x KH x KW x C for depthwise
        bias = self.value(op.inputs[2]) if len(op.inputs) > 2 and op.inputs[2] >= 0 else None
        _, height, width, channels = self.model.shapes[op.inputs[0]]
        if depthwise:
            kernel = weights.transpose(3, 0, 1, 2)
            group = channels
        else:
            kernel = weights.transpose(0, 3, 1, 2)
            group = 1
        kh, kw = kernel.shape[2], kernel.shape[3]
        if padding == PAD_SAME:
            top, bottom = same_pads(height, kh, stride_h, dil_h)
            left, right = same_pads(width, kw, stride_w, dil_w)
        else:
            top = bottom = left = right = 0
        inputs = [self.name(op.inputs[0]), self.constant(kernel, "kernel")]
        if bias is not None:
            inputs.append(self.constant(bias, "bias"))
        conv = self.node("Conv", inputs, self.fresh("conv"), kernel_shape=[kh, kw],
                         strides=[stride_h, stride_w], dilations=[dil_h, dil_w],
                         pads=[top, left, bottom, right], group=group)
        self.activation(activation, conv, self.name(op.outputs[0]))

    def binary(self, op, kind):
        activation = op.options.scalar(0, N.Int8Flags) if op.options else ACT_NONE
        inputs = []
        for index in op.inputs[:2]:
            if index in self.model.constants or index in self.values:
                value = self.value(index)
                # A constant in NHWC broadcasts over the last axis: in NCHW it lies on the channel axis.
                inputs.append(self.constant(value.reshape(-1, 1, 1) if value.ndim else value, "operand"))
            else:
                inputs.append(self.name(index))
        result = self.node(kind, inputs, self.fresh(kind.lower()))
        self.activation(activation, result, self.name(op.outputs[0]))

    def convert_operator(self, op):
        out = self.name(op.outputs[0])
        if op.code == DEQUANTIZE:
            self.values[op.outputs[0]] = self.model.constants[op.inputs[0]].astype(np.float32)
        elif op.code == CONV_2D:
            self.conv(op, depthwise=False)
        elif op.code == DEPTHWISE_CONV_2D:
            self.conv(op, depthwise=True)
        elif op.code == ADD:
            self.binary(op, "Add")
        elif op.code == MUL:
            self.binary(op, "Mul")
        elif op.code == RELU:
            self.node("Relu", [self.name(op.inputs[0])], out)
        elif op.code == LOGISTIC:
            self.node("Sigmoid", [self.name(op.inputs[0])], out)
        elif op.code == HARD_SWISH:
            # x * relu6(x + 3) / 6
            x = self.name(op.inputs[0])
            gate = self.node("HardSigmoid", [x], self.fresh("gate"), alpha=1.0 / 6.0, beta=0.5)
            self.node("Mul", [x, gate], out)
        elif op.code == MEAN:
            axes = sorted(int(a) for a in self.model.constants[op.inputs[1]].reshape(-1))
            keep = op.options.scalar(0, N.BoolFlags) if op.options else False
            if axes != [1, 2] or not keep:
                raise ValueError("MEAN: only the spatial mean with kept dimensions is known")
            self.node("GlobalAveragePool", [self.name(op.inputs[0])], out)
        elif op.code == RESIZE_BILINEAR:
            align_corners = op.options.scalar(2, N.BoolFlags)
            half_pixel = op.options.scalar(3, N.BoolFlags)
            height, width = (int(v) for v in self.model.constants[op.inputs[1]])
            mode = "align_corners" if align_corners else "half_pixel" if half_pixel else "asymmetric"
            batch, _, _, channels = self.model.shapes[op.inputs[0]]
            self.node("Resize", [self.name(op.inputs[0]), self.constant(np.zeros(0, np.float32), "roi"),
                                 self.constant(np.zeros(0, np.float32), "scales"),
                                 self.constant(np.array([batch, channels, height, width], np.int64), "sizes")],
                      out, mode="linear", coordinate_transformation_mode=mode)
        elif op.code == CUSTOM and op.custom == "Convolution2DTransposeBias":
            stride_w, stride_h = transpose_conv_params(op)
            weights = self.value(op.inputs[1])  # O x KH x KW x I
            bias = self.value(op.inputs[2])
            kernel = weights.transpose(3, 0, 1, 2)  # I x O x KH x KW
            kh, kw = kernel.shape[2], kernel.shape[3]
            # SAME: the output is the input times the stride; what the kernel reaches beyond is cut.
            pad_h, pad_w = max(kh - stride_h, 0), max(kw - stride_w, 0)
            self.node("ConvTranspose", [self.name(op.inputs[0]), self.constant(kernel, "kernel"),
                                        self.constant(bias, "bias")],
                      out, kernel_shape=[kh, kw], strides=[stride_h, stride_w],
                      pads=[pad_h // 2, pad_w // 2, pad_h - pad_h // 2, pad_w - pad_w // 2])
        else:
            raise ValueError(f"operator {op.code} ({op.custom}) is not known to this converter")

    def convert(self):
        for op in self.model.operators:
            self.convert_operator(op)
        (source,), (result,) = self.model.inputs, self.model.outputs
        _, height, width, channels = self.model.shapes[source]
        self.node("Identity", [self.name(result)], "output")
        self.nodes.insert(0, helper.make_node("Identity", ["input"], [self.name(source)]))
        graph = helper.make_graph(
            self.nodes, "selfie_segmentation",
            [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, channels, height, width])],
            [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, height, width])],
            self.initialisers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)],
                                  producer_name="muvra tflite_to_onnx")
        model.ir_version = 7
        onnx.checker.check_model(model)
        return model


def main(argv):
    if len(argv) != 3:
        sys.exit("Usage: tflite_to_onnx.py MODEL.tflite MODEL.onnx")
    model = Converter(Model(argv[1])).convert()
    onnx.save(model, argv[2])


if __name__ == "__main__":
    main(sys.argv)
