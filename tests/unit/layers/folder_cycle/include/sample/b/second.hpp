#pragma once
#include "sample/leaf.hpp"
