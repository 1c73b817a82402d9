/*
 * Turns a StoreError's kind, subject and reason into the fixed text given to the page or passed
 * on.
 */
#include "state/errors.hpp"

namespace tallowfinch::state {

std::string StoreError::display() const {
  switch (kind_) {
    case Kind::cannot_read: return "cannot read " + subject_ + ": " + reason_;
    // For too_large, the reason holds the byte limit as digits rather than a system message.
    case Kind::too_large: return "cannot read " + subject_ + ": larger than " + reason_ + " bytes";
    case Kind::cannot_parse: return "cannot parse " + subject_ + ": " + reason_;
    case Kind::not_an_object: return subject_ + " does not hold a JSON object";
    case Kind::cannot_set_aside: return "cannot set aside " + subject_ + ": " + reason_;
    case Kind::cannot_write: return "cannot write " + subject_ + ": " + reason_;
    case Kind::uncopied_record:
      return "cannot write " + subject_ + ": the record it holds does not read and no copy of it could be kept as " +
             reason_;
    case Kind::folder_missing: return "cannot write " + subject_ + ": it is a link into the missing folder " + reason_;
    // Both record kinds give the reader's or writer's own text unchanged, with no subject added.
    case Kind::record_unwritable:
    case Kind::record_unreadable: return reason_;
  }
  // Reached only for a Kind value outside the listed enumerators, such as one made by a cast; the
  // bare reason is returned.
  return reason_;
}

}  // namespace tallowfinch::state
