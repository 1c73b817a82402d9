// The include check must refuse this file: the climb hides behind "./".
#include "./../stack/tcp_probe.hpp"
