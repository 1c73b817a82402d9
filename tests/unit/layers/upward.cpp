// Must not compile: the stack may not include the application above it.
#include "app/application.hpp"
