#include "path/PathResolver.h"

#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "hdf5/H5LinkInfoMsg.h"
#include "util/Errors.h"

namespace {


// A group's header lists its members in one of these messages.
bool isGroup(const H5ObjectHeader& header) {
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const uint16_t type = header.headerMessage(i).type;
    if (type == H5LinkInfoMsg::TYPE || type == H5LinkMsg::TYPE || type == H5SymbolTableMsg::TYPE) return true;
  }
  return false;
}

ResolvedPath softLink(const std::string& value, const H5Path& rest) {
  return ResolvedPath{H5ObjectHeader(), nullptr, std::make_unique<H5Path>(H5Path(value) + rest)};
}

}  // namespace

// Soft links are followed in this loop, not by recursion, and counted: a
// cycle of soft links ends with an error instead of exhausting the stack.
ResolvedPath PathResolver::resolvePathInHeader(const H5ObjectHeader& header, const H5Path& path) const {
  H5ObjectHeader from = header;
  H5Path remaining = path;
  int links = 0;
  for (int softLinks = 0;; ++softLinks) {
    if (std::distance(remaining.begin(), remaining.end()) > MAX_LINKS - links) {
      throw Damaged("too many links resolving " + std::string(path));
    }
    H5ObjectHeader holder;
    ResolvedPath result = walk(from, remaining, holder, links);
    if (!result.softLinkPath) return result;
    if (softLinks == MAX_SOFT_LINKS) {
      throw Damaged("too many soft links resolving " + std::string(path));
    }
    from = std::move(holder);
    remaining = std::move(*result.softLinkPath);
  }
}

ResolvedPath PathResolver::walk(const H5ObjectHeader& header, const H5Path& path, H5ObjectHeader& holder,
                                int& links) const {
  H5ObjectHeader group = path.isAbsolute() ? root_ : header;
  ResolvedPath result{group, nullptr, nullptr};
  for (auto it = path.begin(); it != path.end(); ++it) {
    ++links;
    result = findPathInObjectHeader(group, *it, H5Path(path, it + 1));
    if (result.softLinkPath) {
      holder = std::move(group);
      return result;
    }
    if (result.externalLink) return result;
    group = result.objectHeader;
  }
  return result;
}

ResolvedPath PathResolver::findPathInObjectHeader(const H5ObjectHeader& header, const std::string& name,
                                                  const H5Path& rest) const {
  int found = 0;  // links of the name found in dense storage
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    if (message.type == H5SymbolTableMsg::TYPE) {
      // A name the symbol table does not hold may be among the group's link
      // messages: the library moves members there (a group that gets an
      // external link) and may leave the old tree behind.
      const H5SymbolTableMsg table(message.object);
      std::optional<H5SymbolTableEntry> member;
      try {
        member = table.find(name);
      } catch (const NotFound&) {
        continue;
      } catch (const OutsideFile&) {
        continue;
      }
      return findPathInSymbolTableEntry(table, *member, rest);
    }
    if (message.type == H5LinkInfoMsg::TYPE) {
      // Absence in dense storage, or a target that is not there, moves the
      // search on to the group's next message. A group has one link-info
      // message; a corrupt header can list thousands, each leading to the
      // same broken target, whose header is read anew every time.
      try {
        const H5LinkMsg link = H5LinkInfoMsg(message.object).getLinkMessage(root_, name);
        if (++found > MAX_LINKS) throw Damaged("too many links called " + name + " in one group");
        return findPathInLinkMsg(link, rest);
      } catch (const NotFound&) {
      } catch (const OutsideFile&) {
      }
    } else if (message.type == H5LinkMsg::TYPE) {
      const H5LinkMsg link(message.object, message.size);
      if (link.linkName() == name) return findPathInLinkMsg(link, rest);
    }
  }
  throw NotFound("could not find " + name);
}

std::vector<std::string> PathResolver::memberNames(const H5ObjectHeader& header) const {
  std::vector<std::string> names;
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    if (message.type == H5SymbolTableMsg::TYPE) {
      const std::vector<std::string> members = H5SymbolTableMsg(message.object).names(MAX_MEMBERS);
      names.insert(names.end(), members.begin(), members.end());
    } else if (message.type == H5LinkInfoMsg::TYPE) {
      for (const H5LinkMsg& link : H5LinkInfoMsg(message.object).links(root_, MAX_MEMBERS)) {
        names.push_back(link.linkName());
      }
    } else if (message.type == H5LinkMsg::TYPE) {
      names.push_back(H5LinkMsg(message.object, message.size).linkName());
    }
    if (names.size() > MAX_MEMBERS) throw Damaged("a group of more than " + std::to_string(MAX_MEMBERS) + " members");
  }
  return names;
}

ResolvedPath PathResolver::findPathInSymbolTableEntry(const H5SymbolTableMsg& table, const H5SymbolTableEntry& member,
                                                      const H5Path& rest) const {
  // A soft link's value lies in the heap of the group that holds the link.
  if (member.cacheType() == H5SymbolTableEntry::CACHE_SOFT_LINK) {
    return softLink(table.localHeap().stringAt(member.getOffsetToLinkValue()), rest);
  }
  H5ObjectHeader target = member.objectHeader();
  if (!rest.empty() && !isGroup(target)) {
    throw Damaged("Expected GROUP (cache_type = 1) at path item " + *rest.begin());
  }
  return ResolvedPath{std::move(target), nullptr, nullptr};
}

ResolvedPath PathResolver::findPathInLinkMsg(const H5LinkMsg& link, const H5Path& rest) const {
  switch (link.linkType()) {
    case H5LinkMsg::HARD:
      return ResolvedPath{H5ObjectHeader(link.hardLinkObjectHeader()), nullptr, nullptr};
    case H5LinkMsg::SOFT:
      return softLink(link.targetPath(), rest);
    case H5LinkMsg::EXTERNAL:
      return ResolvedPath{H5ObjectHeader(),
                          std::make_unique<ExternalLink>(ExternalLink{link.targetFile(), H5Path(link.targetPath()) + rest}),
                          nullptr};
    default:
      throw Damaged("unknown link type " + std::to_string(link.linkType()));
  }
}
