#pragma once
// Owners of GLib-allocated things, so that no logic calls g_object_unref or g_free by hand.
//
//   tf::GRef<GAppLaunchContext> context(g_app_launch_context_new());  // takes the reference
//   tf::GRef<GtkWidget> kept = tf::GRef<GtkWidget>::ref(widget);      // adds one of its own
//   GError* raw = nullptr;  call(..., &raw);  tf::GErrorPtr error(raw);
//   tf::GCharPtr text(g_strdup("x"));                                 // g_free on destruction
//   tf::GPtr<GHashTable, g_hash_table_unref> table(...);              // any other release function

#include <glib-object.h>

#include <memory>
#include <utility>

namespace tf {

// Calls Release on the pointer; for std::unique_ptr.
template <auto Release>
struct GRelease {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

// Owns a pointer released by the given function (g_hash_table_unref, secret_value_unref, ...).
template <class T, auto Release>
using GPtr = std::unique_ptr<T, GRelease<Release>>;

// A string or buffer freed with g_free.
using GCharPtr = GPtr<gchar, g_free>;

// A GError, freed with g_error_free.
using GErrorPtr = GPtr<GError, g_error_free>;

// Holds one reference to a GObject: released on destruction, move-only. Taking a pointer adopts
// the reference the caller owns (a *_new result); ref() adds a reference of its own.
template <class T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* p) : p_(p) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~GRef() { reset(); }

  static GRef ref(T* p) {
    if (p != nullptr) g_object_ref(p);
    return GRef(p);
  }
  void reset() {
    if (p_ != nullptr) g_object_unref(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace tf
