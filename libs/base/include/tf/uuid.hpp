#pragma once
// Random UUIDs (version 4) from the system random source.

#include <string>

namespace tf {

// A fresh version-4 UUID, hyphenated, lower case, 36 characters:
// "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
std::string uuid_v4();

}  // namespace tf
