#pragma once
// Small GObject helpers the engine code shares.

#include <glib-object.h>

namespace korvalen::webrtc {

// Whether object's class has the property: elements and libnice differ between versions.
inline bool hasProperty(gpointer object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

}  // namespace korvalen::webrtc
