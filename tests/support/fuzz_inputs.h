#pragma once
// The fuzz targets' inputs kept in tests/fuzz: their seeds (corpus/TARGET)
// and the inputs they once failed on (regressions/TARGET).

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fuzz_inputs {

// The files of tests/fuzz/`folder`, sorted. A folder that is missing or holds
// no file throws std::runtime_error: the inputs it should hold would go
// unchecked.
inline std::vector<std::string> filesIn(const std::string& folder) {
  const std::string path = std::string(TARVIC_FUZZ_DIR) + "/" + folder;
  std::vector<std::string> files;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
  }
  if (files.empty()) throw std::runtime_error(path + " holds no inputs");
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace fuzz_inputs
