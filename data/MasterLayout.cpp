#include "data/MasterLayout.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "data/Dataset.h"
#include "data/H5File.h"
#include "hdf5/H5Superblock.h"
#include "hdf5/H5Value.h"
#include "path/PathResolver.h"

namespace master_layout {

namespace {

// The header of the object at `path` in `master` itself; nothing when it is
// not there, lies in another file or cannot be read.
std::optional<H5ObjectHeader> headerOf(const H5File& master, const std::string& path) {
  try {
    const std::optional<ResolvedPath> resolved = Dataset::locate(master, path);
    if (!resolved || resolved->externalLink) return std::nullopt;
    return resolved->objectHeader;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `parent`'s member `usual` when the master has it, else its first member,
// by name, of class `nxClass`, else `usual` all the same.
std::string childOf(const H5File& master, const std::string& parent, const std::string& usual,
                    const std::string& nxClass) {
  const std::string usualPath = parent + "/" + usual;
  if (headerOf(master, usualPath)) return usualPath;
  const std::optional<H5ObjectHeader> group = headerOf(master, parent.empty() ? "/" : parent);
  if (!group) return usualPath;
  try {
    std::vector<std::string> names = PathResolver(H5Superblock::find(master.reader())).memberNames(*group);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::optional<H5ObjectHeader> member = headerOf(master, parent + "/" + name);
      if (member && h5value::textAttribute(*member, "NX_class") == nxClass) return parent + "/" + name;
    }
  } catch (const std::exception&) {
    // members that cannot be read: the usual name stands
  }
  return usualPath;
}

}  // namespace

Groups findGroups(const H5File& master, bool withGeometry) {
  Groups groups;
  // Most masters have the usual names.
  if (!headerOf(master, groups.detector) || !headerOf(master, groups.data)) {
    groups.entry = childOf(master, "", "entry", "NXentry");
    groups.instrument = childOf(master, groups.entry, "instrument", "NXinstrument");
    groups.detector = childOf(master, groups.instrument, "detector", "NXdetector");
    groups.data = childOf(master, groups.entry, "data", "NXdata");
  }
  groups.beam = groups.instrument + "/beam";
  groups.sample = groups.entry + "/sample";
  if (withGeometry) {
    groups.beam = childOf(master, groups.instrument, "beam", "NXbeam");
    groups.sample = childOf(master, groups.entry, "sample", "NXsample");
  }
  return groups;
}

std::vector<std::string> membersOf(const H5File& master, const std::string& path) {
  const std::optional<H5ObjectHeader> group = headerOf(master, path);
  if (!group) return {};
  try {
    return PathResolver(H5Superblock::find(master.reader())).memberNames(*group);
  } catch (const std::exception&) {
    return {};
  }
}

std::string signalOf(const H5File& master, const std::string& data) {
  const std::optional<H5ObjectHeader> group = headerOf(master, data);
  if (!group) return "";
  try {
    const std::optional<std::string> signal = h5value::textAttribute(*group, "signal");
    if (!signal || signal->empty() || signal->find('/') != std::string::npos) return "";
    return data + "/" + *signal;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace master_layout
