// Writes HDF5 files with a second HDF5 library: the HDF5 C library compiled
// to WebAssembly (npm's h5wasm), with the filter plugins of h5wasm-plugins
// (LZ4 and bitshuffle among them). The fixture writer calls it with a
// job file (JSON) that lists, for each file, what to create in order:
//
//   {"files": [{"path": "/abs/master.h5", "track_order": false, "items": [
//     {"group": "/entry", "track_order": true},
//     {"dataset": "/entry/data/data", "dtype": "<H", "shape": [2, 10, 12],
//      "maxshape": [null, 10, 12], "chunks": [1, 10, 12],
//      "filter": 32008, "filter_options": [0, 2], "data": "/abs/values.bin"},
//     {"soft": "/entry/data_store", "name": "/entry/data"},
//     {"external": "data_000001.h5", "target": "/entry/data/data", "name": "/entry/data/data_000001"}]}]}
//
// dtype is a struct-style type ("<B", "<H", "<I", "<Q", "<b", "<h", "<i",
// "<q", "<f", "<d"); data is a file of the values, raw, little-endian, in
// row-major order; maxshape null is an unlimited dimension; chunks null
// stores the dataset contiguous. Files are written with the library's
// default file-format bounds (the earliest format that holds each structure).
//
// A job may instead list datasets to read back, each value written to a file
// raw, little-endian, in row-major order:
//
//   {"read": [{"path": "/abs/data_000001.h5", "dataset": "/entry/data/data", "out": "/abs/read.bin"}]}
//
// Usage: node make_fixture_h5wasm.mjs JOB.json

import { readFileSync, writeFileSync } from "node:fs";
import * as h5wasm from "h5wasm/node";
import { install_local_plugins } from "h5wasm-plugins";

const TYPED_ARRAYS = {
  B: Uint8Array, H: Uint16Array, I: Uint32Array, Q: BigUint64Array,
  b: Int8Array, h: Int16Array, i: Int32Array, q: BigInt64Array,
  f: Float32Array, d: Float64Array,
};

function values(item) {
  const bytes = readFileSync(item.data);
  const kind = TYPED_ARRAYS[item.dtype.slice(1)];
  if (kind === undefined) throw new Error(`type ${item.dtype} not supported`);
  // A copy, so that the values start on a boundary of their size.
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  return new kind(buffer);
}

function parentAndName(path) {
  const cut = path.lastIndexOf("/");
  return [path.slice(0, cut) || "/", path.slice(cut + 1)];
}

function create(file, item) {
  const key = item.group ?? item.dataset ?? item.name;
  const [parentPath, name] = parentAndName(key);
  const parent = parentPath === "/" ? file : file.get(parentPath);
  if (parent === null) throw new Error(`no group ${parentPath} for ${key}`);
  if (item.group !== undefined) {
    parent.create_group(name, item.track_order);
  } else if (item.dataset !== undefined) {
    const options = { name, data: values(item), shape: item.shape, dtype: item.dtype };
    if (item.chunks !== null) {
      options.maxshape = item.maxshape;
      options.chunks = item.chunks;
    }
    if (item.filter !== null) {
      options.compression = item.filter;
      options.compression_opts = item.filter_options;
    }
    parent.create_dataset(options);
  } else if (item.soft !== undefined) {
    parent.create_soft_link(item.soft, name);
  } else if (item.external !== undefined) {
    parent.create_external_link(item.external, item.target, name);
  } else {
    throw new Error(`unknown item ${JSON.stringify(item)}`);
  }
}

const Module = await h5wasm.ready;
install_local_plugins(Module);
const job = JSON.parse(readFileSync(process.argv[2], "utf8"));
for (const entry of job.files ?? []) {
  const file = new h5wasm.File(entry.path, "w", entry.track_order);
  try {
    for (const item of entry.items) create(file, item);
  } finally {
    file.close();
  }
}
for (const entry of job.read ?? []) {
  const file = new h5wasm.File(entry.path, "r");
  try {
    const value = file.get(entry.dataset).value;
    writeFileSync(entry.out, new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
  } finally {
    file.close();
  }
}
