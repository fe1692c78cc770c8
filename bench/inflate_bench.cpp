// Which inflater to decode deflate chunks with: zlib's (uncompress, as the
// HDF5 library's deflate filter uses it) against libdeflate's, on the stored
// chunks of the deflate data files given, one thread, into a buffer of the
// frame's size. Prints each one's decoded MB/s, best of --reps runs.
//
//   inflate_bench [--reps N] DATA_FILE...

#include <hdf5.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The stored chunks of /entry/data/data, one frame each, and a frame's size.
std::vector<std::vector<char>> storedChunks(const std::string& path, size_t& frameBytes) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t dataset = H5Dopen2(file, "/entry/data/data", H5P_DEFAULT);
  // A failed H5Fopen gives a negative id, with which H5Dopen2 fails too, so one test after both
  // calls covers either failure.
  if (file < 0 || dataset < 0) throw std::runtime_error("cannot open " + path);
  const hid_t space = H5Dget_space(dataset);
  // The dataset must have rank 3: dims receives one entry per dimension, in the order frames,
  // rows, columns.
  hsize_t dims[3];
  H5Sget_simple_extent_dims(space, dims, nullptr);
  H5Sclose(space);
  const hid_t type = H5Dget_type(dataset);
  // The decoded size of one frame: 1000 x 1000 pixels of 2 bytes give 2,000,000.
  frameBytes = dims[1] * dims[2] * H5Tget_size(type);
  H5Tclose(type);
  std::vector<std::vector<char>> chunks;
  for (hsize_t n = 0; n < dims[0]; ++n) {
    // A chunk is addressed by the coordinates of its first element, so with one frame per chunk
    // frame n starts at {n, 0, 0}.
    hsize_t offset[3] = {n, 0, 0};
    hsize_t size = 0;
    H5Dget_chunk_storage_size(dataset, offset, &size);
    std::vector<char> chunk(size);
    uint32_t mask = 0;
    // H5Dread_chunk bypasses the filter pipeline and hands over the compressed bytes. A nonzero
    // mask means a filter was skipped when the chunk was written, so its bytes may not be a
    // deflate stream.
    if (H5Dread_chunk(dataset, H5P_DEFAULT, offset, &mask, chunk.data()) < 0 || mask != 0) {
      throw std::runtime_error("cannot read a deflate chunk of " + path);
    }
    chunks.push_back(std::move(chunk));
  }
  H5Dclose(dataset);
  H5Fclose(file);
  return chunks;
}

// The rate counts decoded bytes, not stored ones: 100 chunks of 2,000,000 bytes in 0.5 s make 400
// MB/s. With reps at 0 or below the result is 0.
template <typename Inflate>
double bestMegabytesPerSecond(const std::vector<std::vector<char>>& chunks, size_t frameBytes, int reps,
                              Inflate inflate) {
  // Allocated before the clock starts and reused for each chunk, so the timing holds no allocation
  // of the output.
  std::vector<char> out(frameBytes);
  double best = 0;
  for (int rep = 0; rep < reps; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::vector<char>& chunk : chunks) inflate(chunk, out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, double(frameBytes) * double(chunks.size()) / seconds / 1e6);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::vector<std::vector<char>> chunks;
  size_t frameBytes = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--reps" && i + 1 < argc) {
      reps = std::stoi(argv[++i]);
      continue;
    }
    // Each file overwrites frameBytes, and the last value serves for all chunks. The files must
    // therefore share one frame size, or the inflaters throw.
    std::vector<std::vector<char>> more = storedChunks(argv[i], frameBytes);
    chunks.insert(chunks.end(), more.begin(), more.end());
  }
  if (chunks.empty()) {
    std::cerr << "usage: inflate_bench [--reps N] DATA_FILE...\n";
    return 2;
  }
  auto zlibInflate = [](const std::vector<char>& in, std::vector<char>& out) {
    // Holds the buffer's capacity going in and the decoded length coming out, hence the comparison
    // below.
    uLongf size = out.size();
    const int result =
        uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size());
    if (result != Z_OK || size != out.size()) throw std::runtime_error("zlib: chunk not decoded");
  };
  const double zlib = bestMegabytesPerSecond(chunks, frameBytes, reps, zlibInflate);
  // Made once outside the timing and reused for each chunk, whereas uncompress sets up its inflate
  // state on every call.
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  auto libdeflateInflate = [inflater](const std::vector<char>& in, std::vector<char>& out) {
    // With nullptr for the actual size, libdeflate reports success only if the output is filled
    // exactly, which matches the zlib length check.
    if (libdeflate_zlib_decompress(inflater, in.data(), in.size(), out.data(), out.size(), nullptr) !=
        LIBDEFLATE_SUCCESS) {
      throw std::runtime_error("libdeflate: chunk not decoded");
    }
  };
  const double libdeflate = bestMegabytesPerSecond(chunks, frameBytes, reps, libdeflateInflate);
  libdeflate_free_decompressor(inflater);
  std::cout << std::fixed << std::setprecision(0) << chunks.size() << " chunks of " << frameBytes
            << " bytes, one thread: zlib " << zlib << " MB/s, libdeflate " << libdeflate << " MB/s ("
            << std::setprecision(2) << libdeflate / zlib << "x)\n";
  return 0;
}
