/*
 * Decodes one line of the pull stream into a PullLine using a SAX reader, then turns it into a
 * ModelPullProgress. The reader tracks nesting depth and, at depth 1 only, the last key it saw.
 * Only an unsigned number or a string can fill the matching member, and any other value type
 * resets it. Malformed JSON makes decode_pull_line return none.
 */
#include "nightweave_core/model_manager/pull_stream.hpp"

#include <nlohmann/json.hpp>

namespace nightweave_core::model_manager::download {
namespace {

// Validates the whole text and keeps only the top-level members a progress line may carry,
// without building a value.
class LineReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  PullLine line;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }  // negative
  // Only non-negative integers fill completed and total; a negative or fractional value goes
  // through scalar and resets them to 0.
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1) {
      assign_other();
      if (field_ == Field::completed) line.completed = v;
      if (field_ == Field::total) line.total = v;
    }
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (depth_ == 1) {
      assign_other();
      // A repeated key keeps the last value; e.g. {"status":"a","status":"b"} gives "b", and
      // {"total":5,"total":-1} gives total 0.
      if (field_ == Field::status) line.status = std::move(s);
      if (field_ == Field::error) line.error = std::move(s);
    }
    return true;
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      if (k == "status") field_ = Field::status;
      else if (k == "completed") field_ = Field::completed;
      else if (k == "total") field_ = Field::total;
      else if (k == "error") field_ = Field::error;
      else field_ = Field::none;
    }
    return true;
  }
  // Returning false makes sax_parse fail, so decode_pull_line returns none.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Field { none, status, completed, total, error };

  // A member's value that is not of the wanted type resets that member.
  void assign_other() {
    switch (field_) {
      case Field::status: line.status.clear(); break;
      case Field::completed: line.completed = 0; break;
      case Field::total: line.total = 0; break;
      case Field::error: line.error.reset(); break;
      case Field::none: break;
    }
  }
  bool scalar() {
    if (depth_ == 1) assign_other();
    return true;
  }
  // A nested object or array used as a top-level value resets that member, and everything inside
  // it sits at depth 2 or more and is ignored.
  bool open() {
    if (depth_ == 1) assign_other();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Field field_ = Field::none;
};

}  // namespace

std::optional<PullLine> decode_pull_line(std::string_view piece) {
  LineReader reader;
  if (!nlohmann::json::sax_parse(piece.begin(), piece.end(), &reader)) return std::nullopt;
  return std::move(reader.line);
}

ModelPullProgress progress_from_line(std::string_view model_id, const PullLine& line) {
  ModelPullProgress p;
  p.model_id = std::string(model_id);
  // Any status containing "success" counts as complete; every other status counts as downloading.
  p.status = line.status.find("success") != std::string::npos ? ModelPullState::complete : ModelPullState::downloading;
  p.completed = line.completed;
  p.total = line.total;
  // Computed in double, e.g. 250 of 1000 gives 25.0; total 0 gives 0 to avoid dividing by zero,
  // and completed above total gives more than 100.
  p.percent = line.total > 0
                  ? static_cast<float>(static_cast<double>(line.completed) / static_cast<double>(line.total) * 100.0)
                  : 0.0f;
  p.message = line.status;
  return p;
}

}  // namespace nightweave_core::model_manager::download
