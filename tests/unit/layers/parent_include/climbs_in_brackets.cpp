// The include check must refuse this file: a climb in angle brackets, at the path's end.
#include <core/..>
