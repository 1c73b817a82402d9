// The include check must refuse this file: it names a folder it may see, then climbs out of it.
#include "core/../stack/tcp_probe.hpp"
