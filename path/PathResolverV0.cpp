#include "path/PathResolverV0.h"

#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

#include "hdf5/H5LinkInfoMessage.h"
#include "hdf5/H5LocalHeap.h"

namespace {

constexpr uint16_t LINK_INFO_MESSAGE = 2;
constexpr uint16_t LINK_MESSAGE = 6;

bool holdsLinks(const H5ObjectHeader& header) {
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const uint16_t type = header.headerMessage(i).type;
    if (type == LINK_INFO_MESSAGE || type == LINK_MESSAGE) return true;
  }
  return false;
}

}  // namespace

ResolvedPath PathResolverV0::resolvePathInSymbolTableEntry(const H5SymbolTableEntry& entry, const H5Path& path,
                                                           int softLinks, int& links) const {
  if (std::distance(path.begin(), path.end()) > MAX_LINKS - links) {
    throw std::runtime_error("too many links resolving " + std::string(path));
  }
  H5SymbolTableEntry current = path.isAbsolute() ? root_ : entry;
  for (auto it = path.begin(); it != path.end(); ++it) {
    ++links;
    const std::string& name = *it;
    const H5Path rest(path, it + 1);
    if (current.cacheType() != H5SymbolTableEntry::CACHE_GROUP) {
      // A group that keeps its members in link messages caches nothing in
      // its entry: the HDF5 library writes such groups into version-0 files
      // when they track the creation order of their links.
      const H5ObjectHeader header = current.objectHeader();
      if (!holdsLinks(header)) throw std::runtime_error("Expected GROUP (cache_type = 1) at path item " + name);
      return findPathInObjectHeader(current, header, name, rest, softLinks, links);
    }
    std::optional<H5SymbolTableEntry> member;
    try {
      member = current.find(name);
    } catch (const std::out_of_range&) {
      return findPathInObjectHeader(current, current.objectHeader(), name, rest, softLinks, links);
    }
    if (member->cacheType() == H5SymbolTableEntry::CACHE_SOFT_LINK) {
      return findPathInScratchSpace(current, *member, rest, softLinks, links);
    }
    current = *member;
  }
  return ResolvedPath{current.objectHeader(), nullptr, nullptr};
}

ResolvedPath PathResolverV0::findPathInScratchSpace(const H5SymbolTableEntry& parent, const H5SymbolTableEntry& link,
                                                    const H5Path& rest, int softLinks, int& links) const {
  const H5LocalHeap heap(parent.at(parent.getAddressOfHeap()));
  return followSoftLink(parent, heap.stringAt(link.getOffsetToLinkValue()), rest, softLinks, links);
}

ResolvedPath PathResolverV0::findPathInObjectHeader(const H5SymbolTableEntry& parent, const H5ObjectHeader& header,
                                                    const std::string& name, const H5Path& rest,
                                                    int softLinks, int& links) const {
  const H5Object file = root_.at(0);
  int found = 0;  // links of the name found in dense storage
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    if (message.type == LINK_INFO_MESSAGE) {
      // Dense storage: a name it does not hold, or a path that does not go on
      // from the link found there, moves the search on to the next message,
      // as in PathResolverV2 at most MAX_LINKS times for links found.
      try {
        const H5LinkMsg link = H5LinkInfoMsg(message.object).getLinkMessage(file, name);
        if (++found > MAX_LINKS) throw std::runtime_error("too many links called " + name + " in one group");
        return findPathInLinkMsg(parent, link, rest, softLinks, links);
      } catch (const std::out_of_range&) {
        continue;
      }
    }
    if (message.type == LINK_MESSAGE) {
      const H5LinkMsg link(message.object, message.size);
      if (link.linkName() == name) return findPathInLinkMsg(parent, link, rest, softLinks, links);
    }
  }
  throw std::out_of_range("could not find " + name);
}

ResolvedPath PathResolverV0::findPathInLinkMsg(const H5SymbolTableEntry& parent, const H5LinkMsg& link,
                                               const H5Path& rest, int softLinks, int& links) const {
  switch (link.linkType()) {
    case H5LinkMsg::HARD: {
      const H5ObjectHeader target(link.hardLinkObjectHeader());
      if (rest.empty()) return ResolvedPath{target, nullptr, nullptr};
      // The walk goes on in the target's header with the next component. The
      // check matters after searches given up, whose links stay counted.
      if (std::distance(rest.begin(), rest.end()) > MAX_LINKS - links) {
        throw std::runtime_error("too many links resolving " + std::string(rest));
      }
      ++links;
      return findPathInObjectHeader(parent, target, *rest.begin(), H5Path(rest, rest.begin() + 1), softLinks, links);
    }
    case H5LinkMsg::SOFT:
      return followSoftLink(parent, link.targetPath(), rest, softLinks, links);
    case H5LinkMsg::EXTERNAL:
      return ResolvedPath{H5ObjectHeader(),
                          std::make_unique<ExternalLink>(ExternalLink{link.targetFile(), H5Path(link.targetPath()) + rest}),
                          nullptr};
    default:
      throw std::runtime_error("link type " + std::to_string(link.linkType()) + " not supported.");
  }
}

ResolvedPath PathResolverV0::followSoftLink(const H5SymbolTableEntry& parent, const std::string& target,
                                            const H5Path& rest, int softLinks, int& links) const {
  const H5Path path = H5Path(target) + rest;
  if (softLinks == MAX_SOFT_LINKS) throw std::runtime_error("too many soft links resolving " + std::string(path));
  return resolvePathInSymbolTableEntry(parent, path, softLinks + 1, links);
}
