#include "tf/io_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tf {

IoError IoError::from_errno(int error_number) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return IoError{error_number, fmt::format("{} (os error {})", text, error_number)};
}

std::string IoError::reason() const {
  if (code == 0) return message;
  char buf[256];
  return strerror_r(code, buf, sizeof buf);
}

}  // namespace tf
