#pragma once
// The shape of a module's failure: what kind it is and the one detail its text carries (a value,
// or what a lower layer said, as it was given). A module declares its kinds, derives its error
// from KindedError<its kinds> and writes display() with every fixed text in one file.

#include <string>
#include <utility>

namespace tf {

template <class KindT>
class KindedError {
 public:
  using Kind = KindT;

  explicit KindedError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  bool operator==(const KindedError&) const = default;

 protected:
  Kind kind_;
  std::string detail_;
};

}  // namespace tf
