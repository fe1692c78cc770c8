#pragma once
// What a decoder needs for the length of one chunk and keeps for the next: a
// decompression library's context, a buffer of bytes. A thread that decodes
// takes one out of its pool and puts it back when the chunk is done, so a
// pool holds at most as many as threads have decoded at once, none is made
// per chunk, and none is left behind by a thread that ends. What the pools
// keep is freed when a collection closes (releaseIdleDecoding()), and with
// the pools when the library is unloaded.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

// Frees what every pool keeps and no decoding uses now. Throws nothing.
void releaseIdleDecoding() noexcept;

// A pool that releaseIdleDecoding() empties; each pool is one for the
// library's lifetime.
class IdlePool {
 public:
  IdlePool();
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;
  virtual void releaseIdle() noexcept = 0;

 protected:
  ~IdlePool();
};

template <typename T>
class ContextPool final : public IdlePool {
 public:
  // One taken out of the pool, given back when the lease ends.
  class Lease {
   public:
    Lease(ContextPool& pool, std::unique_ptr<T> item) : pool_(pool), item_(std::move(item)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.giveBack(std::move(item_)); }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }

   private:
    ContextPool& pool_;
    std::unique_ptr<T> item_;
  };

  // One kept from before, or a new one (T's constructor may throw).
  Lease take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<T> item = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(item));
      }
    }
    return Lease(*this, std::make_unique<T>());
  }

  void releaseIdle() noexcept override {
    std::vector<std::unique_ptr<T>> idle;
    const std::lock_guard<std::mutex> lock(mutex_);
    idle.swap(free_);
  }

 private:
  void giveBack(std::unique_ptr<T> item) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Without the memory to keep it, it is freed instead.
    try {
      free_.push_back(std::move(item));
    } catch (...) {
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

// Byte buffers for one chunk's decoding each: a chunk's stored bytes, a
// chunk decompressed before its bytes are unshuffled. A buffer is kept for
// the chunks that follow while it holds at most KEPT_BYTES; a larger one is
// freed after its chunk.
class BufferPool final : public IdlePool {
 public:
  static constexpr size_t KEPT_BYTES = size_t{64} << 20;

  struct Buffer {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
  };

  // A buffer of at least `size` bytes, given back when the lease ends.
  class Lease {
   public:
    Lease(BufferPool& pool, size_t size) : pool_(pool), buffer_(pool.take(size)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.giveBack(std::move(buffer_)); }
    char* data() const { return buffer_.bytes.get(); }

   private:
    BufferPool& pool_;
    Buffer buffer_;
  };

  void releaseIdle() noexcept override {
    std::vector<Buffer> idle;
    const std::lock_guard<std::mutex> lock(mutex_);
    idle.swap(free_);
  }

 private:
  Buffer take(size_t size) {
    Buffer buffer;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (buffer.capacity < size) {
      // With room to spare, so that the chunks of a collection, a little
      // larger one than another, seldom make it grow again.
      const size_t room = std::min(size + size / 8, std::max(size, KEPT_BYTES));
      buffer.bytes.reset();
      buffer.capacity = 0;
      buffer.bytes.reset(new char[room]);
      buffer.capacity = room;
    }
    return buffer;
  }

  void giveBack(Buffer buffer) noexcept {
    if (buffer.capacity > KEPT_BYTES) return;
    try {
      const std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(std::move(buffer));
    } catch (...) {
      // no room to keep it: it is freed
    }
  }

  std::mutex mutex_;
  std::vector<Buffer> free_;
};

// The one pool of byte buffers of the library's decodings.
BufferPool& decodeBuffers();

// An object of a C library made by CREATE and freed by FREE, for a pool: a
// decompression context of zstd or libdeflate.
template <typename T, T* (*CREATE)(), auto FREE>
struct LibraryContext {
  LibraryContext() : object(CREATE()) {
    if (object == nullptr) throw std::bad_alloc();
  }
  LibraryContext(const LibraryContext&) = delete;
  LibraryContext& operator=(const LibraryContext&) = delete;
  ~LibraryContext() { FREE(object); }
  T* object;
};
