#include "tools/Info.h"

#include <iomanip>
#include <sstream>

namespace {

void field(std::ostream& out, const std::string& name, const std::string& value) {
  out << "  " << std::left << std::setw(18) << (name + ":") << value << "\n";
}

std::string number(double value) {
  std::ostringstream text;
  text << std::setprecision(7) << value;
  return text.str();
}

}  // namespace

void describeCollection(const Collection& collection, const std::string& master, const std::string& pluginPath,
                        std::ostream& out) {
  const Header& header = collection.header();
  out << "collection " << master << "\n";
  field(out, "plugin", pluginPath + " (" + collection.banner() + ")");
  out << "header\n";
  field(out, "width", std::to_string(header.width));
  field(out, "height", std::to_string(header.height));
  field(out, "bytes per pixel", std::to_string(header.bytesPerPixel));
  field(out, "x pixel size", number(header.xPixelSize));
  field(out, "y pixel size", number(header.yPixelSize));
  field(out, "frames", std::to_string(header.numberOfFrames));
}
