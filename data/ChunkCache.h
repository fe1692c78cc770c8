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
// Chunks are found by their dataset and offset in a hash table: a lookup
// compares about one key, however many chunks are kept.
//
// A chunk leaves the cache once as many reads have used it as it holds frames
// (a stack read in order never comes back to it), or, least recently used
// first, when the chunks kept would exceed MAX_BYTES. Buffers of chunks gone
// are reused for the next ones (at most MAX_SPARE of them are kept), so that
// a stack read in order does not allocate (and fault in) a chunk's memory for
// each chunk. The chunks of a dataset that no reader holds any more (one
// opened anew because its file changed) leave the cache at its next read,
// and with them the cache's share of the dataset and of its open file.
//
// Memory: at most MAX_BYTES, every chunk counted as at least ENTRY_BYTES
// for its bookkeeping, chunks in use included: a reader whose chunk finds no
// room while the others' chunks are in use waits until one is done. A chunk
// larger than MAX_BYTES is read only alone, into an empty cache; callers
// refuse such chunks before they get here.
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
#include <unordered_map>
#include <vector>

class ChunkCache {
 public:
  static constexpr size_t MAX_BYTES = size_t{256} << 20;
  static constexpr size_t ENTRY_BYTES = 256;
  static constexpr size_t MAX_SPARE = 16;

  ChunkCache() = default;
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  // The chunk whose first element lies at `offset` of the dataset `owner`
  // (which the cache keeps alive while the chunk is kept, so that no other
  // dataset can take its address), of `bytes` bytes, read for `uses` frames
  // in all. Either `decode` decodes it into the buffer it is given (true
  // when it delivered what its reader needs of it meanwhile), or another
  // reader has decoded it; then, unless `decode` delivered, `use` is given
  // the decoded bytes. Throws what they throw. The reader must hold no other
  // chunk of the cache meanwhile (it may wait for room).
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

  // What the cache counts of its work and memory: the keys compared in
  // lookups so far, the bytes it holds now (as MAX_BYTES counts them) and
  // the most it held at once, and the datasets it keeps a share of.
  struct Counts {
    size_t keysCompared, bytes, mostBytes, owners;
  };
  Counts counts();

 private:
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };
  struct Key {
    const void* owner;
    std::vector<size_t> offset;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct SameKey {
    size_t* compared;
    bool operator()(const Key& a, const Key& b) const {
      ++*compared;
      return a.owner == b.owner && a.offset == b.offset;
    }
  };
  struct Entry;
  using Recent = std::list<std::shared_ptr<Entry>>;  // most recently used first
  struct Entry {
    Key key;
    Buffer buffer;
    Recent::iterator at;    // in recent_, while kept
    bool decoded = false;
    bool failed = false;    // its decoding threw: dropped, the readers waiting for it decode it themselves
    bool kept = true;       // in entries_ and recent_
    size_t holders = 0;     // readers decoding or using it
    size_t usesLeft = 0;
    size_t bookkeeping = 0;  // counted beside the buffer: every entry counts as at least ENTRY_BYTES
  };
  // A dataset that kept chunks belong to, and how many of them.
  struct Owner {
    std::shared_ptr<const void> share;
    size_t kept = 0;
  };

  // Under lock_: the kept entry of that chunk, or null.
  std::shared_ptr<Entry> find(const Key& key);
  // Under lock_: a new entry of that chunk, held by its decoder, in front.
  std::shared_ptr<Entry> add(const std::shared_ptr<const void>& owner, Key key, size_t bytes, size_t uses);
  // Decodes `entry` (held by this reader, added by add()) with `decode`;
  // a failure drops it and passes.
  void decodeInto(const std::shared_ptr<Entry>& entry, const std::function<void(char*)>& decode);
  // Under lock_: whether a chunk of `bytes` bytes fits now, after dropping
  // spare buffers and unused entries, least recently used first, as far as
  // needed. A chunk fits an empty cache whatever its size.
  bool makeRoom(size_t bytes);
  // Under lock_: a buffer of `bytes` bytes, a spare one where one fits (the
  // room made for it).
  Buffer take(size_t bytes);
  // Under lock_: takes `entry` out of entries_; its buffer becomes spare once no reader holds it.
  void drop(const std::shared_ptr<Entry>& entry);
  // Under lock_: one reader less on `entry`.
  void release(const std::shared_ptr<Entry>& entry);
  // Under lock_: keeps `buffer` for the chunks to come, the oldest spare freed beyond MAX_SPARE.
  void spare(Buffer buffer);
  // Under lock_: drops the kept chunks of every dataset the cache alone holds a share of.
  void dropUnheldOwners();
  void charge(size_t bytes);

  std::mutex lock_;
  std::condition_variable decoded_;  // a chunk decoded, or its decoding failed
  std::condition_variable room_;     // a chunk no longer in use, or dropped
  size_t waitingForRoom_ = 0;
  size_t keysCompared_ = 0;
  std::unordered_map<Key, std::shared_ptr<Entry>, KeyHash, SameKey> entries_{0, KeyHash(), SameKey{&keysCompared_}};
  Recent recent_;
  std::unordered_map<const void*, Owner> owners_;
  std::vector<Buffer> spare_;
  size_t bytes_ = 0;  // of every buffer the cache owns (kept, held or spare) and the entries' bookkeeping
  size_t mostBytes_ = 0;
};
