#pragma once
// JSON text read with every object's members kept in text order, repeated keys included.
//
// A value parsed the ordinary way keeps one value per key (the last) and sorts its keys. A record
// read directly from JSON text must see its keys in text order and refuse a declared key given
// twice ("duplicate field `k`"); read_record_from_text does that, with every other rule of the
// ordinary record reader unchanged. Maps and undeclared keys still take a repeated key silently.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tf/json.hpp"
#include "tf/result.hpp"

namespace tf::json {

struct TextMember {
  std::string key;
  const Value* value;  // owned by the document
};

class TextDocument {
 public:
  // The parser's own message on failure (no position is promised).
  static Result<TextDocument, ParseError> parse(std::string_view text);

  const Value& root() const { return *root_; }
  // The members of an object of this document in text order; null for any other value.
  const std::vector<TextMember>* members(const Value& object) const;

 private:
  friend class TextDocumentBuilder;
  std::unique_ptr<Value> root_ = std::make_unique<Value>();
  std::vector<std::unique_ptr<Value>> shadowed_;  // values of keys that a later repeat replaced
  std::unordered_map<const void*, std::vector<TextMember>> members_;
};

namespace detail {
// The document whose text order the record reader follows on this thread, if any.
const TextDocument*& active_text_document();

class TextDocumentScope {
 public:
  explicit TextDocumentScope(const TextDocument& doc) : saved_(active_text_document()) {
    active_text_document() = &doc;
  }
  ~TextDocumentScope() { active_text_document() = saved_; }
  TextDocumentScope(const TextDocumentScope&) = delete;
  TextDocumentScope& operator=(const TextDocumentScope&) = delete;

 private:
  const TextDocument* saved_;
};

inline const std::vector<TextMember>* text_members_of(const Value& v) {
  const TextDocument* doc = active_text_document();
  return doc != nullptr ? doc->members(v) : nullptr;
}
}  // namespace detail

}  // namespace tf::json
