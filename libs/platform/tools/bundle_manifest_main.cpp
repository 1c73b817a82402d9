// Writes the copy-verification manifest into an application bundle folder.
#include <cstdio>

#include "tf/platform/bundle_copy.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tf-bundle-manifest <bundle folder>\n");
    return 2;
  }
  auto written = tf::platform::write_bundle_manifest(argv[1]);
  if (!written) {
    std::fprintf(stderr, "tf-bundle-manifest: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
