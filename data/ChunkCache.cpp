/*
 * Shares decoded chunks between threads: the first reader of a chunk adds an entry and decodes
 * into its buffer with the mutex released, while later readers wait on the condition variable and
 * then read the same buffer. Holder counts keep that buffer from reuse while someone decodes or
 * reads it. It becomes spare once its entry has left the list and the last holder has let go,
 * whichever comes later, so drop() and release() work as a pair.
 */
#include "data/ChunkCache.h"

#include <algorithm>
#include <utility>

void ChunkCache::read(const std::shared_ptr<const void>& owner, const std::vector<size_t>& offset, size_t bytes,
                      size_t uses, const std::function<bool(char*)>& decode,
                      const std::function<void(const char*)>& use) {
  std::shared_ptr<Entry> entry;
  bool decoding = false;
  {
    std::unique_lock<std::mutex> hold(lock_);
    while (!entry) {
      const auto found = find(owner, offset);
      if (found == entries_.end()) {
        entry = add(owner, offset, bytes, uses);
        decoding = true;
        break;
      }
      // Splicing keeps `found` valid for the next line. The holder is counted before the wait,
      // which gives up the mutex, because take() evicts entries without holders.
      entries_.splice(entries_.begin(), entries_, found);
      entry = *found;
      ++entry->holders;
      decoded_.wait(hold, [&] { return entry->decoded || entry->failed; });
      // The failed entry has already left the list, so the next turn finds either nothing, and
      // this reader decodes, or the new entry of a quicker reader.
      if (entry->failed) {
        release(entry);
        entry.reset();
      }
    }
  }
  bool delivered = false;
  // Outside the try block below because decodeInto() gives up this reader's hold itself when it
  // fails; a second release would take the count below zero.
  if (decoding) decodeInto(entry, [&](char* buffer) { delivered = decode(buffer); });
  try {
    if (!delivered) use(entry->buffer.bytes.get());
  } catch (...) {
    const std::lock_guard<std::mutex> hold(lock_);
    release(entry);
    throw;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  // The count stops at 0, since readers that already held the entry may finish after the last
  // counted use has dropped it.
  if (entry->usesLeft > 0 && --entry->usesLeft == 0 && entry->kept) drop(entry);
  release(entry);
}

bool ChunkCache::busy(const std::shared_ptr<const void>& owner, const std::vector<size_t>& offset) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = find(owner, offset);
  return found != entries_.end() && !(*found)->decoded;
}

ChunkCache::Ahead ChunkCache::decodeAhead(const std::shared_ptr<const void>& owner, const std::vector<size_t>& offset,
                                          size_t bytes, size_t uses, const std::function<void(char*)>& decode) {
  std::shared_ptr<Entry> entry;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (find(owner, offset) != entries_.end()) return KEPT;
    // A fitting spare buffer is already counted in bytes_, so taking it adds nothing: with 200 MiB
    // owned, a 100 MiB chunk is refused without one (300 > 256) and accepted with one (200).
    const size_t spare = std::any_of(spare_.begin(), spare_.end(),
                                     [bytes](const Buffer& b) { return b.size >= bytes && b.size / 2 <= bytes; })
                             ? bytes
                             : 0;
    if (bytes_ - spare + bytes > MAX_BYTES) return NO_ROOM;
    entry = add(owner, offset, bytes, uses);
  }
  try {
    decodeInto(entry, decode);
  } catch (...) {
    return DECODED;  // dropped: its reads decode it themselves, and fail with their own error
  }
  const std::lock_guard<std::mutex> hold(lock_);
  release(entry);
  return DECODED;
}

std::list<std::shared_ptr<ChunkCache::Entry>>::iterator ChunkCache::find(const std::shared_ptr<const void>& owner,
                                                                         const std::vector<size_t>& offset) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const std::shared_ptr<Entry>& e) {
    return e->owner == owner && e->offset == offset;
  });
}

std::shared_ptr<ChunkCache::Entry> ChunkCache::add(const std::shared_ptr<const void>& owner,
                                                   const std::vector<size_t>& offset, size_t bytes, size_t uses) {
  auto entry = std::make_shared<Entry>();
  entry->owner = owner;
  entry->offset = offset;
  entry->usesLeft = uses;
  entry->holders = 1;
  entry->buffer = take(bytes);
  entries_.push_front(entry);
  return entry;
}

void ChunkCache::decodeInto(const std::shared_ptr<Entry>& entry, const std::function<void(char*)>& decode) {
  try {
    decode(entry->buffer.bytes.get());
  } catch (...) {
    const std::lock_guard<std::mutex> hold(lock_);
    entry->failed = true;
    drop(entry);
    decoded_.notify_all();
    release(entry);
    throw;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  entry->decoded = true;
  decoded_.notify_all();
}

ChunkCache::Buffer ChunkCache::take(size_t bytes) {
  for (;;) {
    // A spare buffer of a chunk of the same dataset fits exactly; one of up
    // to twice the size is taken rather than allocating beside it.
    const auto fits = std::find_if(spare_.begin(), spare_.end(),
                                   [bytes](const Buffer& b) { return b.size >= bytes && b.size / 2 <= bytes; });
    if (fits != spare_.end()) {
      Buffer buffer = std::move(*fits);
      spare_.erase(fits);
      return buffer;
    }
    if (bytes_ + bytes <= MAX_BYTES) break;
    if (!spare_.empty()) {
      bytes_ -= spare_.back().size;
      spare_.pop_back();
      continue;
    }
    // Searched from the least recently used end. The dropped buffer becomes spare, so the next
    // turn reuses it if it fits and frees it otherwise.
    const auto unused = std::find_if(entries_.rbegin(), entries_.rend(),
                                     [](const std::shared_ptr<Entry>& e) { return e->holders == 0; });
    if (unused == entries_.rend()) break;  // every chunk kept is in use: it is what the readers need now
    drop(*unused);  // a copy of the entry's share: drop() takes it out of the list
  }
  bytes_ += bytes;
  return {std::unique_ptr<char[]>(new char[bytes]), bytes};
}

void ChunkCache::drop(std::shared_ptr<Entry> entry) {
  entries_.remove(entry);
  entry->kept = false;
  // While readers remain, the last release() hands the buffer over instead. bytes_ stays as it is,
  // since the cache still owns the buffer.
  if (entry->holders == 0) spare_.push_back(std::move(entry->buffer));
}

void ChunkCache::release(const std::shared_ptr<Entry>& entry) {
  if (--entry->holders == 0 && !entry->kept) spare_.push_back(std::move(entry->buffer));
}
