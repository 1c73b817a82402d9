// The include check must accept this file: dots that are not a ".." segment climb nowhere.
#include <core/env..hpp>
#include "./core/env.hpp"
#include "core/..env.hpp"
