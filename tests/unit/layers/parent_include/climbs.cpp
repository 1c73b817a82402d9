// The include check must refuse this file: it reaches the application by a relative path.
#include "../app/application.hpp"
