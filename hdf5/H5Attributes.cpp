/*
 * Finds an attribute by trying the header's own attribute messages first, then the dense storage
 * of the first attribute-info message.
 */
#include "hdf5/H5Attributes.h"

#include "hdf5/H5AttributeInfoMsg.h"

std::optional<H5AttributeMsg> findAttribute(const H5ObjectHeader& header, const std::string& name) {
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    if (message.type != H5AttributeMsg::TYPE) continue;
    const H5AttributeMsg attribute(message.object);
    if (attribute.name() == name) return attribute;
  }
  // A separate pass, so a matching attribute message wins even when it comes after the
  // attribute-info message.
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    if (message.type == H5AttributeInfoMsg::TYPE) return H5AttributeInfoMsg(message.object).find(name);
  }
  return std::nullopt;
}
