#include "codec/FilterRows.h"

#include "util/Errors.h"

namespace {

// A filter the reader knows by name only.
constexpr FilterRow unread(uint16_t id, const char* name) {
  return {id, name, name, FilterStage::UNREAD, nullptr, 0, nullptr, nullptr, false, nullptr};
}

// Those the reader knows by name only.
constexpr FilterRow SZIP = unread(4, "szip");
constexpr FilterRow NBIT = unread(5, "nbit");
constexpr FilterRow LZO = unread(305, "lzo");
constexpr FilterRow BZIP2 = unread(307, "bzip2");
constexpr FilterRow LZF = unread(32000, "lzf");
constexpr FilterRow MAFISC = unread(32002, "mafisc");
constexpr FilterRow SNAPPY = unread(32003, "snappy");
constexpr FilterRow ZFP = unread(32013, "zfp");
constexpr FilterRow FPZIP = unread(32014, "fpzip");
constexpr FilterRow SZ = unread(32017, "sz");
constexpr FilterRow JPEG = unread(32019, "jpeg");
constexpr FilterRow SZ3 = unread(32024, "sz3");
constexpr FilterRow BLOSC2 = unread(32026, "blosc2");

// The filters HDF5 defines and the best known of those registered with it,
// by id.
const FilterRow* const ROWS[] = {
    &DEFLATE_ROW, &SHUFFLE_ROW, &FLETCHER32_ROW, &SZIP,     &NBIT,     &SCALEOFFSET_ROW, &LZO,
    &BZIP2,       &LZF,         &BLOSC_ROW,      &MAFISC,   &SNAPPY,   &LZ4_ROW,         &BITSHUFFLE_ROW,
    &ZFP,         &FPZIP,       &ZSTD_ROW,       &SZ,       &JPEG,     &SZ3,             &BLOSC2,
};

}  // namespace

const FilterRow* filterRow(uint16_t id) {
  for (const FilterRow* row : ROWS) {
    if (row->id == id) return row;
  }
  return nullptr;
}

std::string filterTitle(const FilterDescription& filter, size_t elementSize) {
  const FilterRow* row = filterRow(filter.id);
  std::string title = row != nullptr ? row->title : filter.name.empty() ? "filter" : filter.name;
  if (row != nullptr && row->settle != nullptr) {
    try {
      FilterParams params;
      title = row->settle(filter.clientData, elementSize, params)->title;
    } catch (const Unsupported&) {
      // client data the reader does not read: the filter's own title
    }
  }
  return title + " (" + std::to_string(filter.id) + ")";
}
