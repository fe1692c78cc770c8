#pragma once
// Chunks that hold several frames, kept for the frames read after the first:
// decoded, where a chunk decodes only whole, so that a chunk of k frames read
// in order is decoded once rather than k times; or just its stored bytes,
// where each frame's part decodes on its own, so that they are read once.
// One cache serves every thread that reads a collection's frames: threads
// that read neighbouring frames at once (the host's threads read frames n,
// n + 1, ... interleaved) share one decoding (or reading) of their chunk, the
// first to ask doing it while the others wait for it.
//
// A chunk leaves the cache once as many reads have used it as it holds frames
// (a stack read in order never comes back to it), or, least recently used
// first, when the decoded chunks kept would exceed MAX_BYTES. Buffers of
// chunks gone are reused for the next ones, so that a stack read in order
// does not allocate (and fault in) a chunk's memory for each chunk.
//
// Memory: at most MAX_BYTES, or more only by the chunks being decoded or read
// at that moment, which are never dropped while in use: at most one per
// reading thread.
//
// A chunk whose decoding fails is dropped; each reader waiting for it then
// decodes it itself, so that every frame of a damaged chunk fails with its
// own error.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

class ChunkCache {
 public:
  static constexpr size_t MAX_BYTES = size_t{256} << 20;

  // The chunk whose first element lies at `offset` of the dataset `owner`
  // (which the cache keeps alive while the chunk is kept, so that no other
  // dataset can take its address), of `bytes` bytes, read for `uses` frames
  // in all. Either `decode` decodes it into the buffer it is given (true
  // when it delivered what its reader needs of it meanwhile), or another
  // reader has decoded it; then, unless `decode` delivered, `use` is given
  // the decoded bytes. Throws what they throw.
  void read(const std::shared_ptr<const void>& owner, const std::vector<size_t>& offset, size_t bytes,
            size_t uses, const std::function<bool(char*)>& decode, const std::function<void(const char*)>& use);

  // Whether another reader is decoding that chunk now.
  bool busy(const std::shared_ptr<const void>& owner, const std::vector<size_t>& offset);
  enum Ahead { DECODED, KEPT, NO_ROOM };
  // Decodes that chunk with `decode` for the reads to come, as read() would:
  // DECODED. Does nothing when the cache holds it already (KEPT) or holds
  // too much to take it without dropping another (NO_ROOM). A reader that
  // would wait for a chunk another reader decodes decodes the next ones
  // meanwhile: threads reading neighbouring frames at once then decode
  // different chunks instead of all waiting for one. A failed decoding
  // throws nothing: the reads of the chunk decode it again.
  Ahead decodeAhead(const std::shared_ptr<const void>& owner, const std::vector<size_t>& offset, size_t bytes,
                    size_t uses, const std::function<void(char*)>& decode);

 private:
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };
  struct Entry {
    std::shared_ptr<const void> owner;
    std::vector<size_t> offset;
    Buffer buffer;
    bool decoded = false;
    bool failed = false;   // its decoding threw: dropped, the readers waiting for it decode it themselves
    bool kept = true;      // in entries_
    size_t holders = 0;    // readers decoding or using it
    size_t usesLeft = 0;
  };

  // Under lock_: the entry of that chunk, if kept.
  std::list<std::shared_ptr<Entry>>::iterator find(const std::shared_ptr<const void>& owner,
                                                    const std::vector<size_t>& offset);
  // Under lock_: a new entry of that chunk, held by its decoder, in front.
  std::shared_ptr<Entry> add(const std::shared_ptr<const void>& owner, const std::vector<size_t>& offset,
                             size_t bytes, size_t uses);
  // Decodes `entry` (held by this reader, added by add()) with `decode`;
  // a failure drops it and passes.
  void decodeInto(const std::shared_ptr<Entry>& entry, const std::function<void(char*)>& decode);
  // Under lock_: a buffer of `bytes` bytes, a spare one where one fits,
  // after dropping spare buffers and unused entries, least recently used
  // first, until the cache holds at most MAX_BYTES with it.
  Buffer take(size_t bytes);
  // Under lock_: takes `entry` out of entries_; its buffer becomes spare once no reader holds it.
  void drop(std::shared_ptr<Entry> entry);
  // Under lock_: one reader less on `entry`.
  void release(const std::shared_ptr<Entry>& entry);

  std::mutex lock_;
  std::condition_variable decoded_;
  std::list<std::shared_ptr<Entry>> entries_;  // most recently used first
  std::vector<Buffer> spare_;
  size_t bytes_ = 0;  // of every buffer the cache owns: kept, held or spare
};
