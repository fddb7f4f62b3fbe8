// Stands in for libwebkit2gtk-4.1.so.0 on a desktop where WebKitGTK is not
// installed: a library of that name that has none of WebKit's functions.
extern "C" int orvalis_webkit_ausente() { return 0; }
