#include "path/PathResolverV2.h"

#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

#include "hdf5/H5LinkInfoMessage.h"
#include "util/H5Error.h"

namespace {

constexpr uint16_t LINK_INFO_MESSAGE = 2;
constexpr uint16_t LINK_MESSAGE = 6;

}  // namespace

// Soft links are followed in this loop, not by recursion, and counted: a
// cycle of soft links ends with an error instead of exhausting the stack.
ResolvedPath PathResolverV2::resolvePathInHeader(const H5ObjectHeader& header, const H5Path& path) const {
  H5ObjectHeader from = header;
  H5Path remaining = path;
  int links = 0;
  for (int softLinks = 0;; ++softLinks) {
    if (std::distance(remaining.begin(), remaining.end()) > MAX_LINKS - links) {
      throw std::runtime_error("too many links resolving " + std::string(path));
    }
    H5ObjectHeader holder;
    ResolvedPath result = walk(from, remaining, holder, links);
    if (!result.softLinkPath) return result;
    if (softLinks == MAX_SOFT_LINKS) {
      throw std::runtime_error("too many soft links resolving " + std::string(path));
    }
    from = std::move(holder);
    remaining = std::move(*result.softLinkPath);
  }
}

ResolvedPath PathResolverV2::walk(const H5ObjectHeader& header, const H5Path& path, H5ObjectHeader& holder,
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

ResolvedPath PathResolverV2::findPathInObjectHeader(const H5ObjectHeader& header, std::string name,
                                                    const H5Path& rest) const {
  int found = 0;  // links of the name found in dense storage
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    if (message.type == LINK_INFO_MESSAGE) {
      // Absence in dense storage, or a target that is not there, moves the
      // search on to the group's next message. A group has one link-info
      // message; a corrupt header can list thousands, each leading to the
      // same broken target, whose header is read anew every time.
      try {
        const H5LinkMsg link = H5LinkInfoMsg(message.object).getLinkMessage(root_, name);
        if (++found > MAX_LINKS) throw std::runtime_error("too many links called " + name + " in one group");
        return findPathInLinkMsg(header, link, rest);
      } catch (const std::out_of_range&) {
      }
    } else if (message.type == LINK_MESSAGE) {
      const H5LinkMsg link(message.object, message.size);
      if (link.linkName() == name) return findPathInLinkMsg(header, link, rest);
    }
  }
  throw std::out_of_range("could not find " + name);
}

ResolvedPath PathResolverV2::findPathInLinkMsg(const H5ObjectHeader&, const H5LinkMsg& link, const H5Path& rest) const {
  switch (link.linkType()) {
    case H5LinkMsg::HARD:
      return ResolvedPath{H5ObjectHeader(link.hardLinkObjectHeader()), nullptr, nullptr};
    case H5LinkMsg::SOFT:
      return ResolvedPath{H5ObjectHeader(), nullptr, std::make_unique<H5Path>(H5Path(link.targetPath()) + rest)};
    case H5LinkMsg::EXTERNAL:
      return ResolvedPath{H5ObjectHeader(),
                          std::make_unique<ExternalLink>(ExternalLink{link.targetFile(), H5Path(link.targetPath()) + rest}),
                          nullptr};
    default:
      throw std::runtime_error(
          StringConcatenator<const char*, int>::getString("unknown link type ", link.linkType()));
  }
}
