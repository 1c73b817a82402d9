#pragma once
// The settings store's failures, each with its fixed text: the settings commands give it to the
// page, the mesh flows pass it on. The subject is the store file concerned, the reason what
// the system or the reader said.

#include <string>
#include <utility>

namespace tallowfinch::state {

class StoreError {
 public:
  enum class Kind {
    cannot_read,        // "cannot read {file}: {reason}"
    too_large,          // "cannot read {file}: larger than {limit} bytes" (the limit is the reason)
    cannot_parse,       // "cannot parse {file}: {reason}"
    not_an_object,      // "{file} does not hold a JSON object"
    cannot_set_aside,   // "cannot set aside {file}: {reason}"
    cannot_write,       // "cannot write {file}: {reason}"
    uncopied_record,    // "cannot write {file}: the record it holds does not read and no copy of it could be kept as
                        // {reason}" (the copy's path, then what the system said)
    folder_missing,     // "cannot write {file}: it is a link into the missing folder {reason}"
    record_unwritable,  // the record's writer's text, as it was given
    record_unreadable,  // the record's reader's text, as it was given
  };

  explicit StoreError(Kind kind, std::string subject = {}, std::string reason = {})
      : kind_(kind), subject_(std::move(subject)), reason_(std::move(reason)) {}

  Kind kind() const { return kind_; }
  const std::string& subject() const { return subject_; }
  const std::string& reason() const { return reason_; }
  std::string display() const;

  bool operator==(const StoreError&) const = default;

 private:
  Kind kind_;
  std::string subject_;
  std::string reason_;
};

}  // namespace tallowfinch::state
