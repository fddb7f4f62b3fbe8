#include "platform/winui/pixbuf_linux.hpp"

namespace orvalis::platform {

Pixbuf pixbufDe(const ico::Imagem& im) {
  if (!im.png.empty()) {
    GdkPixbufLoader* carregador = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (carregador == nullptr) return nullptr;
    GError* erro = nullptr;
    GdkPixbuf* p = nullptr;
    if (gdk_pixbuf_loader_write(carregador, reinterpret_cast<const guchar*>(im.png.data()),
                                im.png.size(), &erro) &&
        gdk_pixbuf_loader_close(carregador, &erro)) {
      p = gdk_pixbuf_loader_get_pixbuf(carregador);
      if (p != nullptr) p = gdk_pixbuf_add_alpha(p, FALSE, 0, 0, 0);  // a copy we own, RGBA
    } else {
      gdk_pixbuf_loader_close(carregador, nullptr);
    }
    if (erro != nullptr) g_error_free(erro);
    g_object_unref(carregador);
    return Pixbuf(p);
  }
  GBytes* b = g_bytes_new(im.rgba.data(), im.rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, im.largura, im.altura,
                                           im.largura * 4);
  g_bytes_unref(b);
  return Pixbuf(p);
}

}  // namespace orvalis::platform
