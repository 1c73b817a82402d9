// Links: the lowest folder of src/ may call what it declares (the user's folders).
#include "core/app_support_dir.hpp"

std::filesystem::path layers_linked_downward() { return tallowfinch::core::app_support_dir(); }
