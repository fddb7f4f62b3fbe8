// Linux: an ICO file's images as GdkPixbufs, for the tray and the windows.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/dono.hpp"
#include "platform/winui/ico.hpp"

namespace orvalis::platform {

using Pixbuf = core::Dono<GdkPixbuf, g_object_unref>;

// One image as an RGBA pixbuf; null when a PNG entry does not decode.
Pixbuf pixbufDe(const ico::Imagem& im);

}  // namespace orvalis::platform
