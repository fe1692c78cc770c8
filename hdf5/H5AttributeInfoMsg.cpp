/*
 * Looks up one attribute by name in dense storage. The message supplies two addresses; the B-tree
 * yields the records with the name's hash, and each record's heap ID leads to an attribute message
 * in the fractal heap, whose stored name decides. Failure to reach either structure becomes
 * Damaged, so an empty result means there is no such attribute.
 */
#include "hdf5/H5AttributeInfoMsg.h"

#include "hdf5/H5BTreeVersion2.h"
#include "hdf5/H5FractalHeap.h"
#include "hdf5/JenkinsLookup3Checksum.h"
#include "util/Errors.h"

namespace {

constexpr uint8_t NAME_INDEX = 8;  // the B-tree record type of attribute names
constexpr uint64_t HEAP_ID_SIZE = 8;
// Heap ID, flags and creation order precede the hash: it starts at 8 + 1 + 4 = 13, and a record
// takes 17 bytes.
constexpr uint64_t HASH_OFFSET = HEAP_ID_SIZE + 1 + 4;
constexpr uint64_t RECORD_SIZE = HASH_OFFSET + 4;

}  // namespace

H5AttributeInfoMsg::H5AttributeInfoMsg(const H5Object& obj) : H5Object(obj) {
  const int version = u8(0);
  if (version != 0) throw Damaged("attribute info message version " + std::to_string(version));
}

std::optional<H5AttributeMsg> H5AttributeInfoMsg::find(const std::string& name) const {
  const uint64_t treeAddress = nameIndexAddress();
  const uint64_t heapAddress = fractalHeapAddress();
  if (treeAddress == UNDEFINED_ADDRESS || heapAddress == UNDEFINED_ADDRESS) return std::nullopt;
  // The attribute-info message says the attributes are there: a heap or
  // index that cannot be reached is damaged storage, not a missing attribute.
  try {
    return findIn(treeAddress, heapAddress, name);
  } catch (const NotFound& error) {
    throw Damaged(std::string("dense attribute storage: ") + error.what());
  } catch (const OutsideFile& error) {
    throw Damaged(std::string("dense attribute storage: ") + error.what());
  }
}

std::optional<H5AttributeMsg> H5AttributeInfoMsg::findIn(uint64_t treeAddress, uint64_t heapAddress,
                                                         const std::string& name) const {
  const H5BTreeVersion2 tree(at(treeAddress));
  // The exact size check keeps the fixed offsets used below valid for this tree's records.
  if (tree.recordType() != NAME_INDEX || tree.getRecordSize() != RECORD_SIZE) {
    throw Damaged("attribute name index of record type " + std::to_string(tree.recordType()) + " and size " +
                  std::to_string(tree.getRecordSize()));
  }
  const H5FractalHeap heap(at(heapAddress));
  std::optional<H5AttributeMsg> found;
  auto isTheName = [&](uint64_t record) {
    const H5FractalHeap::ManagedObject object = heap.getManagedObject(at(record), HEAP_ID_SIZE);
    const H5AttributeMsg attribute(object.start.bounded(object.length));
    // Different names can share a hash; returning false makes the tree offer the next candidate.
    if (attribute.name() != name) return false;
    found = attribute;
    return true;
  };
  // The returned flag is not needed: found stays empty unless a record was accepted.
  tree.findRecordByHash(JenkinsLookup3Checksum(name, 0), HASH_OFFSET, isTheName);
  return found;
}
