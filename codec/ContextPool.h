#pragma once
// What a decoder needs for the length of one chunk and keeps for the next: a
// decompression library's context, a scratch buffer. A thread that decodes
// takes one out of the pool and puts it back when the chunk is done, so the
// pool holds at most as many as threads have decoded at once, none is made
// per chunk, and none is left behind by a thread that ends. They are freed
// with the pool, when the library is unloaded.

#include <memory>
#include <new>
#include <mutex>
#include <utility>
#include <vector>

template <typename T>
class ContextPool {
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
