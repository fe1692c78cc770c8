#pragma once
// Sums of pixels as the plugin delivers them: the same pixel of frames added
// up, and the pixels of a block binned into one. -1 (no valid count) and -2
// (masked) are marks, not counts: a sum that takes in any of them is the
// lowest mark among them. Every other value is a count, negative ones (of
// signed frames) too; counts add up, and a sum beyond the int32 range stops
// at its end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

inline bool isMark(int32_t value) { return value == -1 || value == -2; }

class PixelSum {
 public:
  void add(int32_t value) {
    if (isMark(value)) {
      mark_ = std::min(mark_, value);
    } else {
      total_ += value;
    }
  }

  int32_t value() const {
    if (mark_ != 0) return mark_;
    return static_cast<int32_t>(std::clamp<int64_t>(total_, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  }

 private:
  int64_t total_ = 0;
  int32_t mark_ = 0;  // the lowest mark taken in; 0 while none
};

// Frames of `pixels` pixels added up, one after another.
class FrameSum {
 public:
  explicit FrameSum(size_t pixels) : sums_(pixels) {}

  void add(const int32_t* frame) {
    for (size_t i = 0; i < sums_.size(); ++i) sums_[i].add(frame[i]);
  }

  std::vector<int32_t> pixels() const {
    std::vector<int32_t> values(sums_.size());
    for (size_t i = 0; i < sums_.size(); ++i) values[i] = sums_[i].value();
    return values;
  }

 private:
  std::vector<PixelSum> sums_;
};
