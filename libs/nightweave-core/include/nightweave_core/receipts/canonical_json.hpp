#pragma once
// The canonical JSON text over which receipts and the registration message are hashed and
// signed.
//
// Every object's keys in ascending order of their UTF-8 bytes, at every level; no whitespace;
// integers as their decimal digits; floating-point numbers by the float rule of canonical_float.
// A 32-bit float is widened to a 64-bit value before it is put into a JSON value, so 0.7f is
// written 0.699999988079071. This is deliberately not the settings record's writer
// (tf::json::TextWriter): that one writes 32-bit floats from their own shortest digits, and the
// two must never be swapped, or every signature over a float changes.
//
// Strings: quotation mark and backslash escaped, 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r, other
// control characters as \u00xx (lower-case hex); everything else, 0x7F, "/" and non-ASCII
// included, as its UTF-8 bytes. A string holding invalid UTF-8 is written with U+FFFD in place of
// each invalid sequence, so the text is always valid UTF-8.

#include <string>

#include "tf/json.hpp"

namespace nightweave_core::receipts {

// The canonical text of any JSON value; for an object that is its canonical JSON. Never fails,
// and nesting depth is bounded only by memory (the writer keeps its own stack).
std::string canonical_json(const tf::json::Value& value);

// A 64-bit float by the canonical float rule. With E the decimal exponent of the first of the
// shortest round-trip digits: E below -5 or above 15 gives the exponent form (1e+16, 1.5e-6,
// 1e+300); otherwise plain decimals with at least one digit after the point (5.0, 12.34,
// 0.00001). Zero is 0.0, negative zero -0.0, a value that is not finite "null".
std::string canonical_float(double v);

}  // namespace nightweave_core::receipts
