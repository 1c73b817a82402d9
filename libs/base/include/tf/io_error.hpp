#pragma once
// An operating-system error carried as a value. Its display text is the system's message for the
// error number followed by " (os error N)", e.g. "No such file or directory (os error 2)"; an
// error that does not come from the system (a short write) carries its own message and code 0.

#include <cerrno>
#include <string>

namespace tf {

struct IoError {
  int code = 0;         // errno value, 0 when the error is not from the system
  std::string message;  // the display text

  static IoError from_errno(int error_number);
  static IoError last() { return from_errno(errno); }
  static IoError other(std::string message) { return IoError{0, std::move(message)}; }

  const std::string& display() const { return message; }
  // The system's message without " (os error N)"; the message itself for an error of code 0.
  std::string reason() const;
  bool operator==(const IoError&) const = default;
};

}  // namespace tf
