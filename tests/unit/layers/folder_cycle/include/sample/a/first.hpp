#pragma once
// A sample whose folders include each other in a circle: a -> b -> a.
#include "sample/b/second.hpp"
