#!/usr/bin/python3
"""Writes a tiny speaker-embedding model in ONNX form, byte for byte the same on every run.

    make_voiceprint_model.py OUT.onnx [--dim D] [--drop KEY] [--set KEY=VALUE]

Input: 80-bin log-mel frames [N, T, 80]. The model removes each frame's overall level
(so loudness does not count), averages the spectral shape over time and projects it
with a fixed random matrix to D values. Crude, but it tells a low voice from a high one.
The metadata is what the sherpa-onnx extractor reads; --drop and --set make broken
variants for tests.
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto as TP
from onnx import helper as h
from onnx import numpy_helper as nh

parser = argparse.ArgumentParser()
parser.add_argument("out")
parser.add_argument("--dim", type=int, default=32)
parser.add_argument("--drop", action="append", default=[])
parser.add_argument("--set", action="append", default=[])
args = parser.parse_args()

D = args.dim
W = (np.random.RandomState(1234).standard_normal((80, D)) / np.sqrt(D)).astype(np.float32)
nodes = [
    h.make_node("ReduceMean", ["feats"], ["lvl"], axes=[2], keepdims=1),  # level of each frame
    h.make_node("Sub", ["feats", "lvl"], ["xc"]),                          # spectral shape
    h.make_node("ReduceMean", ["xc"], ["m"], axes=[1], keepdims=0),       # mean over time
    h.make_node("MatMul", ["m", "W"], ["embs"]),                           # fixed 80 -> D
]
graph = h.make_graph(nodes, "tiny_voiceprint",
                     [h.make_tensor_value_info("feats", TP.FLOAT, ["N", "T", 80])],
                     [h.make_tensor_value_info("embs", TP.FLOAT, ["N", D])],
                     [nh.from_array(W, "W")])
model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)], ir_version=8)
meta = {"framework": "wespeaker", "language": "English", "sample_rate": "16000",
        "output_dim": str(D), "normalize_samples": "1"}
for key in args.drop:
    meta.pop(key, None)
for item in args.set:
    key, _, value = item.partition("=")
    meta[key] = value
for key, value in meta.items():
    model.metadata_props.add(key=key, value=value)
onnx.checker.check_model(model, full_check=True)
onnx.save(model, args.out)
