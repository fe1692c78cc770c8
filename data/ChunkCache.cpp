/*
 * Shares decoded chunks between threads within a byte budget: the bookkeeping runs under one
 * mutex, the decoding and the use of a chunk outside it. A read finds its chunk and waits until it
 * is decoded, or makes room, adds an entry and decodes into it. Holder counts keep a buffer in
 * place while a reader works on it; once a dropped entry has no holder, its buffer goes to the
 * spare list for a later chunk. Room must be checked before add(), under the same hold of the
 * lock, since add() checks no limit itself.
 */
#include "data/ChunkCache.h"

#include <algorithm>
#include <utility>

namespace {

// A spare buffer of a chunk of the same dataset fits exactly; one of up to
// twice the size is taken rather than allocating beside it.
bool fits(size_t size, size_t bytes) { return size >= bytes && size / 2 <= bytes; }

// What the cache counts for an entry's bookkeeping beside its buffer of
// `size` bytes: every entry counts as at least ENTRY_BYTES.
size_t bookkeeping(size_t size) { return size < ChunkCache::ENTRY_BYTES ? ChunkCache::ENTRY_BYTES - size : 0; }

}  // namespace

size_t ChunkCache::KeyHash::operator()(const Key& key) const {
  size_t hash = std::hash<const void*>()(key.owner);
  // The shifts of the running hash make the order of the coordinates count, so that offsets such
  // as (0, 64) and (64, 0) do not collide as a plain xor would make them.
  for (size_t at : key.offset) hash ^= std::hash<size_t>()(at) + 0x9e3779b97f4a7c15u + (hash << 6) + (hash >> 2);
  return hash;
}

void ChunkCache::read(const std::shared_ptr<const void>& owner, const std::vector<size_t>& offset, size_t bytes,
                      size_t uses, const std::function<bool(char*)>& decode,
                      const std::function<void(const char*)>& use) {
  const Key key{owner.get(), offset};
  std::shared_ptr<Entry> entry;
  bool decoding = false;
  {
    std::unique_lock<std::mutex> hold(lock_);
    dropUnheldOwners();
    for (;;) {
      entry = find(key);
      if (entry) {
        recent_.splice(recent_.begin(), recent_, entry->at);
        // Counted before the wait, which gives up lock_: with a holder, makeRoom() passes the
        // entry over and its buffer stays in place.
        ++entry->holders;
        decoded_.wait(hold, [&] { return entry->decoded || entry->failed; });
        if (!entry->failed) break;
        release(entry);
        entry.reset();
        continue;
      }
      if (makeRoom(bytes)) {
        entry = add(owner, key, bytes, uses);
        decoding = true;
        break;
      }
      ++waitingForRoom_;  // until a reader is done with its chunk
      // Waits without a condition because the loop checks everything again, starting with find():
      // another reader may have added this very chunk meanwhile.
      room_.wait(hold);
      --waitingForRoom_;
    }
  }
  bool delivered = false;
  // Stays outside the try below: when decoding throws, decodeInto() has already released the
  // entry, and a second release would make the holder count wrong.
  if (decoding) decodeInto(entry, [&](char* buffer) { delivered = decode(buffer); });
  try {
    if (!delivered) use(entry->buffer.bytes.get());
  } catch (...) {
    const std::lock_guard<std::mutex> hold(lock_);
    release(entry);
    throw;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  // With `uses` 3, the third completed read drops the entry; a read whose `use` threw is not
  // counted. This reader still holds the entry here, so the buffer is given up only by the last
  // release().
  if (entry->usesLeft > 0 && --entry->usesLeft == 0 && entry->kept) drop(entry);
  release(entry);
}

bool ChunkCache::busy(const std::shared_ptr<const void>& owner, const std::vector<size_t>& offset) {
  const std::lock_guard<std::mutex> hold(lock_);
  const std::shared_ptr<Entry> found = find({owner.get(), offset});
  return found && !found->decoded;
}

ChunkCache::Ahead ChunkCache::decodeAhead(const std::shared_ptr<const void>& owner, const std::vector<size_t>& offset,
                                          size_t bytes, size_t uses, const std::function<void(char*)>& decode) {
  Key key{owner.get(), offset};
  std::shared_ptr<Entry> entry;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    dropUnheldOwners();
    if (find(key)) return KEPT;
    const bool spareFits =
        std::any_of(spare_.begin(), spare_.end(), [bytes](const Buffer& b) { return fits(b.size, bytes); });
    // A spare that fits adds nothing, as bytes_ counts it already. Unlike read(), this neither
    // evicts nor waits.
    if (bytes_ + (spareFits ? 0 : bytes) + bookkeeping(bytes) > MAX_BYTES) return NO_ROOM;
    entry = add(owner, std::move(key), bytes, uses);
  }
  try {
    decodeInto(entry, decode);
  } catch (...) {
    return DECODED;  // dropped: its reads decode it themselves, and fail with their own error
  }
  const std::lock_guard<std::mutex> hold(lock_);
  // Gives up the hold without touching usesLeft, so all `uses` reads are still to come.
  release(entry);
  return DECODED;
}

ChunkCache::Counts ChunkCache::counts() {
  const std::lock_guard<std::mutex> hold(lock_);
  return {keysCompared_, bytes_, mostBytes_, owners_.size()};
}

std::shared_ptr<ChunkCache::Entry> ChunkCache::find(const Key& key) {
  const auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second;
}

std::shared_ptr<ChunkCache::Entry> ChunkCache::add(const std::shared_ptr<const void>& owner, Key key, size_t bytes,
                                                   size_t uses) {
  auto entry = std::make_shared<Entry>();
  entry->buffer = take(bytes);
  entry->key = std::move(key);
  entry->usesLeft = uses;
  entry->holders = 1;
  Owner& kept = owners_[owner.get()];
  if (!kept.share) kept.share = owner;
  ++kept.kept;
  entries_.emplace(entry->key, entry);
  recent_.push_front(entry);
  entry->at = recent_.begin();
  // Taken from the buffer's real size, not from `bytes`: a 100-byte chunk in a spare buffer of 150
  // bytes is charged 106 more, 256 in all.
  entry->bookkeeping = bookkeeping(entry->buffer.size);
  charge(entry->bookkeeping);
  return entry;
}

void ChunkCache::decodeInto(const std::shared_ptr<Entry>& entry, const std::function<void(char*)>& decode) {
  try {
    decode(entry->buffer.bytes.get());
  } catch (...) {
    const std::lock_guard<std::mutex> hold(lock_);
    // Marking, dropping and notifying happen under one hold of the lock, so a woken waiter sees
    // the failure and its next find() cannot return this entry.
    entry->failed = true;
    drop(entry);
    release(entry);
    decoded_.notify_all();
    throw;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  entry->decoded = true;
  decoded_.notify_all();
}

// Each pass frees one thing and starts over, since a dropped chunk's buffer becomes a spare that
// may itself fit. With 250 MiB counted, an 8 MiB chunk would reach 258 and need an eviction, but a
// 10 MiB spare among them takes it at once. When nothing is left to free, an oversized chunk is
// admitted only if bytes_ is 0 or is just the spare to be reused.
bool ChunkCache::makeRoom(size_t bytes) {
  for (;;) {
    const auto fitting =
        std::find_if(spare_.begin(), spare_.end(), [bytes](const Buffer& b) { return fits(b.size, bytes); });
    const size_t reused = fitting == spare_.end() ? 0 : fitting->size;
    if (bytes_ + (reused != 0 ? 0 : bytes) + bookkeeping(reused != 0 ? reused : bytes) <= MAX_BYTES) return true;
    // Spare buffers first (all but the one to reuse), then the chunks kept
    // and not in use, least recently used first.
    const auto other = std::find_if(spare_.begin(), spare_.end(),
                                    [&](const Buffer& b) { return &b != (reused != 0 ? &*fitting : nullptr); });
    if (other != spare_.end()) {
      bytes_ -= other->size;
      spare_.erase(other);
      continue;
    }
    const auto unused =
        std::find_if(recent_.rbegin(), recent_.rend(), [](const std::shared_ptr<Entry>& e) { return e->holders == 0; });
    if (unused != recent_.rend()) {
      drop(std::shared_ptr<Entry>(*unused));  // a copy: drop() takes it out of the list
      continue;
    }
    // Every chunk held is in use: the chunk waits for room, unless it is alone.
    return bytes_ == reused;
  }
}

ChunkCache::Buffer ChunkCache::take(size_t bytes) {
  // The same search as in makeRoom(), so it finds the spare that was left for this chunk; its
  // bytes stay counted in bytes_.
  const auto fitting =
      std::find_if(spare_.begin(), spare_.end(), [bytes](const Buffer& b) { return fits(b.size, bytes); });
  if (fitting != spare_.end()) {
    Buffer buffer = std::move(*fitting);
    spare_.erase(fitting);
    return buffer;
  }
  Buffer buffer{std::unique_ptr<char[]>(new char[bytes]), bytes};
  // Charged after the allocation, so that a failed one leaves bytes_ unchanged.
  charge(bytes);
  return buffer;
}

void ChunkCache::charge(size_t bytes) {
  bytes_ += bytes;
  mostBytes_ = std::max(mostBytes_, bytes_);
}

void ChunkCache::drop(const std::shared_ptr<Entry>& entry) {
  entries_.erase(entry->key);
  recent_.erase(entry->at);
  entry->kept = false;
  // Erasing the owner may release the last share of the dataset while lock_ is held, so the
  // dataset's destruction must not call back into this cache.
  const auto owner = owners_.find(entry->key.owner);
  if (--owner->second.kept == 0) owners_.erase(owner);  // the dataset's last chunk: its share goes
  if (entry->holders == 0) {
    bytes_ -= entry->bookkeeping;
    spare(std::move(entry->buffer));
  }
  if (waitingForRoom_ > 0) room_.notify_all();
}

void ChunkCache::release(const std::shared_ptr<Entry>& entry) {
  if (--entry->holders != 0) return;
  if (!entry->kept) {
    bytes_ -= entry->bookkeeping;
    spare(std::move(entry->buffer));
  }
  // Notifies for a kept entry too: with no holder left, it is one that makeRoom() can evict.
  if (waitingForRoom_ > 0) room_.notify_all();
}

void ChunkCache::spare(Buffer buffer) {
  // bytes_ does not change here, as the buffer was counted all along; only a 17th spare pushes the
  // oldest out and lowers it.
  spare_.push_back(std::move(buffer));
  if (spare_.size() <= MAX_SPARE) return;
  bytes_ -= spare_.front().size;
  spare_.erase(spare_.begin());
}

void ChunkCache::dropUnheldOwners() {
  // A dataset only the cache holds can never be asked for again: no reader
  // has it to ask with.
  std::vector<const void*> unheld;
  for (const auto& owner : owners_) {
    // The cache holds one share per dataset however many of its chunks are kept, so a count of 1
    // means that nobody else has it.
    if (owner.second.share.use_count() == 1) unheld.push_back(owner.first);
  }
  if (unheld.empty()) return;
  for (auto e = recent_.begin(); e != recent_.end();) {
    // The copy keeps the entry alive and the iterator moves on first, because drop() erases this
    // list node.
    const std::shared_ptr<Entry> entry = *e++;
    if (entry->holders == 0 && std::find(unheld.begin(), unheld.end(), entry->key.owner) != unheld.end()) drop(entry);
  }
}
