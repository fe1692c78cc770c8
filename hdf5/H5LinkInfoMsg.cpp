/*
 * Turns a dense group's storage into link messages, either one by name or all of them. Both paths
 * open the B-tree and the fractal heap afresh from the addresses in this message, and follow each
 * visited record's heap ID to the bytes that H5LinkMsg parses. Lookup skips heap objects it cannot
 * reach, while listing lets those errors end the call.
 */
#include "hdf5/H5LinkInfoMsg.h"

#include <optional>
#include <stdexcept>

#include "hdf5/H5BTreeVersion2.h"
#include "hdf5/H5FractalHeap.h"
#include "hdf5/JenkinsLookup3Checksum.h"
#include "util/Errors.h"

H5LinkMsg H5LinkInfoMsg::getLinkMessage(const H5Object& file, const std::string& name) const {
  const uint64_t treeAddress = getBTreeAddress();
  if (treeAddress == UNDEFINED_ADDRESS) throw NotFound("Invalid address");
  const H5BTreeVersion2 tree(file.at(treeAddress));
  const H5FractalHeap heap(file.at(getFractalHeapAddress()));

  // A record is the 4-byte hash followed by the link message's heap ID.
  std::optional<H5LinkMsg> found;
  // Set before the heap is read, so an unreachable object still yields "item not found".
  bool hashSeen = false;
  auto isTheName = [&](uint64_t record) {
    hashSeen = true;
    H5FractalHeap::ManagedObject object{H5Object(), 0};
    try {
      // An 11-byte record, for instance, leaves 7 bytes of heap ID after the hash.
      object = heap.getManagedObject(file.at(record + 4), tree.getRecordSize() - 4);
    } catch (const NotFound&) {
      return false;  // an object this reader cannot reach is not the one looked for
    } catch (const OutsideFile&) {
      return false;
    }
    H5LinkMsg link(object.start, object.length);
    // Different names can share a hash, so the stored name decides.
    if (link.linkName() != name) return false;
    found = link;
    return true;
  };
  if (!tree.findRecordByLinkHash(JenkinsLookup3Checksum(name, 0), isTheName)) {
    throw NotFound(hashSeen ? "item not found" : "hash not found");
  }
  return *found;
}

std::vector<H5LinkMsg> H5LinkInfoMsg::links(const H5Object& file, size_t limit) const {
  const uint64_t treeAddress = getBTreeAddress();
  if (treeAddress == UNDEFINED_ADDRESS) return {};
  const H5BTreeVersion2 tree(file.at(treeAddress));
  // Keeps the subtraction below from going under zero.
  if (tree.getRecordSize() < 4) throw Damaged("B-tree records too small for a name hash");
  const H5FractalHeap heap(file.at(getFractalHeapAddress()));
  std::vector<H5LinkMsg> links;
  tree.forEachRecord([&](uint64_t record) {
    // Tested before appending: with limit 2, two links pass and a third record throws.
    if (links.size() == limit) throw Damaged("a group of more than " + std::to_string(limit) + " members");
    const H5FractalHeap::ManagedObject object = heap.getManagedObject(file.at(record + 4), tree.getRecordSize() - 4);
    links.emplace_back(object.start, object.length);
  });
  return links;
}
