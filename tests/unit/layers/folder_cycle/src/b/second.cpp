#include "sample/b/second.hpp"

#include "sample/a/first.hpp"
