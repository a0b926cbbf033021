/*
 * Gives GLib's reference-counted and heap-allocated types std::unique_ptr owners that release them
 * with the matching GLib call.
 */
#pragma once

#include <memory>

#include <glib-object.h>
#include <glib.h>

namespace vorel::linux_backend {

// Drops exactly one reference, so the pointer must be given one that it owns; a borrowed object
// needs g_object_ref first.
struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    // g_free accepts null, so no check is needed here.
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const {
        if (e != nullptr) g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v != nullptr) g_variant_unref(v);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct BytesUnref {
    void operator()(GBytes* b) const {
        if (b != nullptr) g_bytes_unref(b);
    }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

}  // namespace vorel::linux_backend
