/*
 * Parses JSON text into a value tree plus, for each object, a list of its members in text order,
 * repeats included, which the object's map alone loses. parse feeds the builder through the
 * library's SAX interface, and each value lands under the innermost open container. end_object
 * files the member list under the object's map, where members() finds it again.
 */
#include "tf/json_text.hpp"

namespace tf::json {

namespace detail {
// Each thread has its own pointer, null until it is set through the returned reference.
const TextDocument*& active_text_document() {
  thread_local const TextDocument* doc = nullptr;
  return doc;
}
}  // namespace detail

// Builds the value tree from parser events, keeping each object's members in text order. The
// value of a repeated key is moved aside (it stays reachable through the member list) before the
// repeat takes its place in the object.
class TextDocumentBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit TextDocumentBuilder(TextDocument& doc) : doc_(doc) {}

  bool null() { return add(Value(nullptr)); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(number_integer_t v) { return add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Value(v)); }
  bool string(string_t& s) { return add(Value(std::move(s))); }
  bool binary(binary_t& b) { return add(Value::binary(std::move(b))); }

  bool start_object(std::size_t) {
    Value* slot = place(Value::object());
    open_.push_back({slot, {}});
    return true;
  }
  bool key(string_t& k) {
    Open& object = open_.back();
    // Key events only come inside an object, so the innermost open container is an object and this
    // pointer is not null.
    auto& map = *object.value->get_ptr<Value::object_t*>();
    PendingMember member{k, nullptr};
    if (auto it = map.find(k); it != map.end()) {
      // An earlier member with this key: keep its value aside for that member.
      doc_.shadowed_.push_back(std::make_unique<Value>(std::move(it->second)));
      for (auto& earlier : object.members) {
        // Only members of this key that still have no value take the moved value. With
        // {"a":1,"a":2,"a":3}, the second "a" gives the first member 1 and the third gives the
        // second member 2.
        if (earlier.key == k && earlier.value == nullptr) earlier.value = doc_.shadowed_.back().get();
      }
      map.erase(it);
    }
    object.members.push_back(std::move(member));
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    Open object = std::move(open_.back());
    open_.pop_back();
    const auto* map = object.value->get_ptr<const Value::object_t*>();
    std::vector<TextMember> members;
    members.reserve(object.members.size());
    for (auto& m : object.members) {
      // A member with no value set aside is the last of its key, which is still in the map, so at
      // finds it.
      const Value* value = m.value != nullptr ? m.value : &map->at(m.key);
      members.push_back({std::move(m.key), value});
    }
    doc_.members_[map] = std::move(members);
    return true;
  }
  bool start_array(std::size_t) {
    Value* slot = place(Value::array());
    open_.push_back({slot, {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Returning false stops parsing and makes sax_parse return false, so parse reports this
    // message.
    message_ = e.what();
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  struct PendingMember {
    std::string key;
    const Value* value;  // set once a repeat of the key moved this member's value aside
  };
  struct Open {
    // Used only while this container is open; its parent gets no new element meanwhile, so the
    // address of an array slot stays valid.
    Value* value;
    std::vector<PendingMember> members;  // objects only
  };

  Value* place(Value v) {
    if (open_.empty()) {
      *doc_.root_ = std::move(v);
      return doc_.root_.get();
    }
    Value* parent = open_.back().value;
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    // The value goes under the key just read; after a repeat the old entry was erased, so this
    // makes a fresh one.
    Value& slot = (*parent)[pending_key_];
    slot = std::move(v);
    return &slot;
  }
  bool add(Value v) {
    place(std::move(v));
    return true;
  }

  TextDocument& doc_;
  std::vector<Open> open_;
  std::string pending_key_;
  std::string message_;
};

Result<TextDocument, ParseError> TextDocument::parse(std::string_view text) {
  TextDocument doc;
  TextDocumentBuilder builder(doc);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return err(ParseError{e.what()});
  }
  if (!ok) return err(ParseError{builder.message().empty() ? "invalid JSON text" : builder.message()});
  return doc;
}

// Null for a value that is not an object, or whose map this document did not record.
const std::vector<TextMember>* TextDocument::members(const Value& object) const {
  const auto* map = object.get_ptr<const Value::object_t*>();
  if (map == nullptr) return nullptr;
  auto it = members_.find(map);
  return it == members_.end() ? nullptr : &it->second;
}

}  // namespace tf::json
