#include "nightweave_core/receipts/canonical_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace nightweave_core::receipts {
namespace {

using tf::json::Value;

template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  const tf::json::ShortestDecimal d = tf::json::shortest_decimal(v);
  const int e = d.exponent;
  const auto n = static_cast<int>(d.digits.size());
  if (d.negative) out += '-';
  if (e < -5 || e > 15) {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += e < 0 ? "e-" : "e+";
    append_integer(out, std::abs(e));
  } else if (e >= 0) {
    if (n <= e + 1) {
      out += d.digits;
      out.append(static_cast<std::size_t>(e + 1 - n), '0');
      out += ".0";
    } else {
      out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
      out += '.';
      out.append(d.digits, static_cast<std::size_t>(e + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += d.digits;
  }
}

void append_scalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: append_float(out, v.get<double>()); break;
    case Value::value_t::string: tf::json::append_string_literal(out, v.get_ref<const std::string&>()); break;
    default:  // null; binary and discarded values never come from JSON text
      out += "null";
      break;
  }
}

// One open object or array: the next member to write and whether a comma comes first.
struct Frame {
  Value::const_iterator next;
  Value::const_iterator end;
  bool object;
  bool first;
};

}  // namespace

std::string canonical_float(double v) {
  std::string out;
  append_float(out, v);
  return out;
}

std::string canonical_json(const Value& value) {
  std::string out;
  std::vector<Frame> open;
  // Writes a scalar whole, or the opening bracket of a container and pushes its frame. The
  // library's objects iterate in ascending byte order of their keys (std::string comparison is
  // unsigned-byte-wise), which is the canonical order.
  auto enter = [&](const Value& v) {
    if (v.is_object()) {
      out += '{';
      open.push_back({v.cbegin(), v.cend(), true, true});
    } else if (v.is_array()) {
      out += '[';
      open.push_back({v.cbegin(), v.cend(), false, true});
    } else {
      append_scalar(out, v);
    }
  };
  enter(value);
  while (!open.empty()) {
    Frame& top = open.back();
    if (top.next == top.end) {
      out += top.object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (top.object) {
      tf::json::append_string_literal(out, top.next.key());
      out += ':';
    }
    const Value& child = *top.next;
    ++top.next;  // before enter(), which may grow the stack and move this frame
    enter(child);
  }
  return out;
}

}  // namespace nightweave_core::receipts
