#!/usr/bin/env python3
"""A StatusNotifierItem host for tests: it plays the desktop's side of the tray protocols on the
session bus, the way a panel (KDE Plasma, the GNOME AppIndicator extension, Waybar) does.

- Watcher: owns org.kde.StatusNotifierWatcher, accepts RegisterStatusNotifierItem, answers
  RegisteredStatusNotifierItems / IsStatusNotifierHostRegistered / ProtocolVersion, emits
  StatusNotifierItemRegistered and ...Unregistered, and can leave the bus and come back (a
  restarted panel).
- ItemSNI: an item's properties (IconPixmap decoded from ARGB32 in network byte order, ToolTip)
  and its signals (NewIcon, NewToolTip, ...).
- MenuDbus: the item's com.canonical.dbusmenu: the whole layout as a tree of dicts, "clicked"
  events by label path, "shown" state (AboutToShow), the ItemsPropertiesUpdated / LayoutUpdated
  signals it receives, and the icon-data PNGs decoded.
- renderizar(): draws the icon and the open menu with GTK 3 as a host would (icons, greyed
  disabled items, separators, the checkmark, a submenu opened) and saves a screenshot.

Everything runs on the calling thread's default GLib main context: bombear() turns it until a
condition holds. Use from tests (from comum import hospedeiro_sni) or from the command line:

  tests/comum/hospedeiro_sni.py [--guarda S] [--clicar "Ajuda/Sobre"]... [--tela saida.png]
      [--abrir Ajuda]

which takes the watcher name, waits for one item, prints its properties and menu as JSON, sends
the clicks, and renders the menu (under a display) into the screenshot.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
CAMINHO_WATCHER = "/StatusNotifierWatcher"
INTERFACE_ITEM = "org.kde.StatusNotifierItem"
CAMINHO_ITEM = "/StatusNotifierItem"
INTERFACE_MENU = "com.canonical.dbusmenu"
PROPRIEDADES = "org.freedesktop.DBus.Properties"

GUARDA = 20.0  # seconds: failure guard for any single wait

XML_WATCHER = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


class Falha(Exception):
    """A wait that ran out, or an answer a host cannot use."""


def bombear(condicao, guarda=GUARDA, contexto=None, descricao=None):
    """Turns the GLib main context until condicao() is true; raises Falha after guarda seconds,
    naming `descricao` (or the condition)."""
    contexto = contexto or GLib.MainContext.default()
    fim = time.monotonic() + guarda
    while True:
        while contexto.pending():
            contexto.iteration(False)
        if condicao():
            return
        if time.monotonic() > fim:
            raise Falha(f"esperou {guarda}s em vão: {descricao or condicao}")
        time.sleep(0.01)


def sessao():
    """The session bus (DBUS_SESSION_BUS_ADDRESS, as dbus-run-session sets it)."""
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def dono_do_nome(conexao, nome):
    """The unique name that owns `nome`, or None."""
    try:
        r = conexao.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner", GLib.Variant("(s)", (nome,)),
                              GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack()[0]
    except GLib.Error:
        return None


def rotulo_visivel(rotulo):
    """What a host shows for a dbusmenu label: "__" is a literal "_", a single "_" marks the
    mnemonic and is not drawn."""
    saida, i = [], 0
    while i < len(rotulo):
        if rotulo[i] == "_":
            if rotulo[i + 1:i + 2] == "_":
                saida.append("_")
                i += 1
        else:
            saida.append(rotulo[i])
        i += 1
    return "".join(saida)


def png_para_pixbuf(dados):
    carregador = GdkPixbuf.PixbufLoader.new_with_type("png")
    carregador.write(dados)
    carregador.close()
    return carregador.get_pixbuf()


def pixel(pixbuf, x, y):
    """(R, G, B, A) at x, y."""
    dados = pixbuf.get_pixels()
    n = pixbuf.get_n_channels()
    i = y * pixbuf.get_rowstride() + x * n
    px = tuple(dados[i:i + n])
    return px if n == 4 else px + (255,)


# ---------------------------------------------------------------------------------------------
# The watcher


class Watcher:
    """org.kde.StatusNotifierWatcher on the session bus. `registros` keeps every
    RegisterStatusNotifierItem call as (service, sender), in order; `itens` the items registered
    now (removed when their name leaves the bus)."""

    def __init__(self, conexao=None):
        self.conexao = conexao or sessao()
        self.info = Gio.DBusNodeInfo.new_for_xml(XML_WATCHER).interfaces[0]
        self.registros = []
        self.itens = []
        self._vigias = {}
        self._objeto = 0
        self._dono = 0
        self.tem_nome = False

    def iniciar(self, guarda=GUARDA):
        """Exports the watcher and takes its name; returns once the name is ours."""
        self._objeto = self.conexao.register_object(CAMINHO_WATCHER, self.info, self._chamada,
                                                    self._propriedade, None)
        perdido = []
        self._dono = Gio.bus_own_name_on_connection(
            self.conexao, WATCHER, Gio.BusNameOwnerFlags.NONE,
            lambda *a: setattr(self, "tem_nome", True), lambda *a: perdido.append(True))
        bombear(lambda: self.tem_nome or perdido, guarda)
        if not self.tem_nome:
            self.parar()
            raise Falha(f"{WATCHER} já tem dono no barramento")
        return self

    def parar(self, guarda=GUARDA):
        """Leaves the bus as a panel that quits does: name released, object gone, items
        forgotten. On a connection already closed there is nothing left to undo."""
        if self.conexao.is_closed():
            self._dono = self._objeto = 0
            self._vigias.clear()
            self.itens.clear()
            self.tem_nome = False
            return
        if self._dono:
            Gio.bus_unown_name(self._dono)
            self._dono = 0
        if self._objeto:
            self.conexao.unregister_object(self._objeto)
            self._objeto = 0
        for vigia in self._vigias.values():
            Gio.bus_unwatch_name(vigia)
        self._vigias.clear()
        self.itens.clear()
        self.tem_nome = False
        bombear(lambda: dono_do_nome(self.conexao, WATCHER) is None, guarda)

    def esperar_item(self, registros=1, guarda=GUARDA):
        """Waits until `registros` registrations in all have come; returns the last service."""
        bombear(lambda: len(self.registros) >= registros, guarda,
                descricao=f"{registros} registro(s) de item; houve {self.registros}")
        return self.registros[registros - 1][0]

    def _chamada(self, conexao, remetente, caminho, interface, metodo, parametros, chamada):
        if metodo == "RegisterStatusNotifierItem":
            servico = parametros.unpack()[0]
            # Some items pass their object path; the sender then names the service.
            nome = remetente + servico if servico.startswith("/") else servico
            self.registros.append((servico, remetente))
            if nome not in self.itens:
                self.itens.append(nome)
                self._vigiar(nome.split("/")[0])
            self._emitir("StatusNotifierItemRegistered", GLib.Variant("(s)", (nome,)))
        chamada.return_value(None)

    def _propriedade(self, conexao, remetente, caminho, interface, nome):
        if nome == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", list(self.itens))
        if nome == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _vigiar(self, nome):
        if nome in self._vigias:
            return

        def sumiu(conexao, n):
            for item in [i for i in self.itens if i.split("/")[0] == n]:
                self.itens.remove(item)
                self._emitir("StatusNotifierItemUnregistered", GLib.Variant("(s)", (item,)))

        self._vigias[nome] = Gio.bus_watch_name_on_connection(
            self.conexao, nome, Gio.BusNameWatcherFlags.NONE, None, sumiu)

    def _emitir(self, sinal, args):
        if not self.conexao.is_closed():
            self.conexao.emit_signal(None, CAMINHO_WATCHER, WATCHER, sinal, args)


# ---------------------------------------------------------------------------------------------
# Signals


class Gravador:
    """Records the signals of one interface sent by one bus name, as (name, unpacked args)."""

    def __init__(self, conexao, servico, interface, caminho=None):
        self.conexao = conexao
        self.sinais = []
        # Subscribed by the owner's unique name: that is the sender the bus stamps.
        remetente = dono_do_nome(conexao, servico) or servico
        self._id = conexao.signal_subscribe(remetente, interface, None, caminho, None,
                                            Gio.DBusSignalFlags.NONE, self._recebido)

    def _recebido(self, conexao, remetente, caminho, interface, sinal, parametros):
        self.sinais.append((sinal, parametros.unpack()))

    def esperar(self, predicado, guarda=GUARDA):
        """Waits for a recorded signal for which predicado(name, args) holds; returns it."""
        achado = []

        def procurar():
            achado[:] = [s for s in self.sinais if predicado(*s)]
            return bool(achado)

        bombear(procurar, guarda)
        return achado[0]

    def limpar(self):
        self.sinais.clear()

    def fechar(self):
        if self._id:
            self.conexao.signal_unsubscribe(self._id)
            self._id = 0


# ---------------------------------------------------------------------------------------------
# An item and its menu


class ItemSNI:
    """A registered StatusNotifierItem, reached by its service name."""

    def __init__(self, conexao, servico):
        self.conexao = conexao
        self.servico, _, caminho = servico.partition("/")
        self.caminho = "/" + caminho if caminho else CAMINHO_ITEM
        self.sinais = Gravador(conexao, self.servico, INTERFACE_ITEM, self.caminho)

    def propriedades(self):
        """All properties, unpacked (IconPixmap as a list of (w, h, list of ints))."""
        r = self.conexao.call_sync(self.servico, self.caminho, PROPRIEDADES, "GetAll",
                                   GLib.Variant("(s)", (INTERFACE_ITEM,)), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack()[0]

    def pixmaps(self):
        """IconPixmap as GdkPixbufs (ARGB32 big-endian turned into RGBA), in the item's order."""
        saida = []
        for largura, altura, dados in self.propriedades().get("IconPixmap", []):
            dados = bytes(dados)
            if len(dados) != largura * altura * 4:
                raise Falha(f"IconPixmap {largura}×{altura} com {len(dados)} bytes")
            rgba = bytearray(len(dados))
            rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = (dados[1::4], dados[2::4],
                                                              dados[3::4], dados[0::4])
            saida.append(GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgba)),
                                                         GdkPixbuf.Colorspace.RGB, True, 8,
                                                         largura, altura, largura * 4))
        return saida

    def chamar(self, metodo, assinatura="(ii)", args=(0, 0)):
        self.conexao.call_sync(self.servico, self.caminho, INTERFACE_ITEM, metodo,
                               GLib.Variant(assinatura, args), None, Gio.DBusCallFlags.NONE, 5000,
                               None)

    def menu(self):
        return MenuDbus(self.conexao, self.servico, self.propriedades()["Menu"])

    def fechar(self):
        self.sinais.fechar()


class MenuDbus:
    """An item's com.canonical.dbusmenu. A node of the layout is a dict:
    {"id": int, "props": {...}, "filhos": [nodes], "rotulo": the label as shown}."""

    def __init__(self, conexao, servico, caminho):
        self.conexao = conexao
        self.servico = servico
        self.caminho = caminho
        self.sinais = Gravador(conexao, servico, INTERFACE_MENU, caminho)

    def _chamar(self, metodo, assinatura, args, tipo_resposta=None):
        r = self.conexao.call_sync(self.servico, self.caminho, INTERFACE_MENU, metodo,
                                   GLib.Variant(assinatura, args),
                                   GLib.VariantType(tipo_resposta) if tipo_resposta else None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack() if r is not None else None

    def propriedades(self):
        r = self.conexao.call_sync(self.servico, self.caminho, PROPRIEDADES, "GetAll",
                                   GLib.Variant("(s)", (INTERFACE_MENU,)), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack()[0]

    def layout(self, pai=0, profundidade=-1, nomes=()):
        """(revision, root node) from GetLayout."""
        revisao, raiz = self._chamar("GetLayout", "(iias)", (pai, profundidade, list(nomes)),
                                     "(u(ia{sv}av))")
        return revisao, self._no(raiz)

    def _no(self, tripla):
        ident, props, filhos = tripla
        if "icon-data" in props:
            props["icon-data"] = bytes(props["icon-data"])
        return {"id": ident, "props": props, "filhos": [self._no(f) for f in filhos],
                "rotulo": rotulo_visivel(props.get("label", ""))}

    def achar(self, caminho, raiz=None):
        """The node reached by labels as shown, e.g. ["Ajuda", "Sobre"]."""
        no = raiz or self.layout()[1]
        for parte in caminho:
            candidatos = [f for f in no["filhos"] if f["rotulo"] == parte]
            if not candidatos:
                visiveis = [f["rotulo"] for f in no["filhos"]]
                raise Falha(f"item {parte!r} não está no menu; há {visiveis}")
            no = candidatos[0]
        return no

    def evento(self, ident, evento="clicked"):
        self._chamar("Event", "(isvu)", (ident, evento, GLib.Variant("i", 0), int(time.time())))

    def clicar(self, caminho):
        """Sends "clicked" to the item at `caminho` (labels), as a host does on a click."""
        no = self.achar(caminho)
        self.evento(no["id"])
        return no

    def mostrar(self, ident=0):
        """What a host does before it shows a (sub)menu: AboutToShow, then "opened"."""
        precisa = self._chamar("AboutToShow", "(i)", (ident,), "(b)")[0]
        self.evento(ident, "opened")
        return precisa

    def esconder(self, ident=0):
        self.evento(ident, "closed")

    def icone(self, no):
        """The node's icon-data as a GdkPixbuf, or None."""
        dados = no["props"].get("icon-data")
        return png_para_pixbuf(dados) if dados else None

    def fechar(self):
        self.sinais.fechar()


def arvore_para_json(no):
    """The layout without the PNG bytes (their size stands in), for printing."""
    props = dict(no["props"])
    if "icon-data" in props:
        props["icon-data"] = f"<PNG de {len(props['icon-data'])} bytes>"
    return {"id": no["id"], "props": props, "filhos": [arvore_para_json(f) for f in no["filhos"]]}


# ---------------------------------------------------------------------------------------------
# Rendering as a host would


def _gtk():
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, Gtk
    if not Gtk.init_check(None)[0]:
        raise Falha("GTK sem tela (DISPLAY)")
    return Gtk, Gdk


def _menu_gtk(Gtk, menu, no, itens_por_rotulo, prefixo=()):
    m = Gtk.Menu()
    for filho in no["filhos"]:
        props = filho["props"]
        if props.get("visible", True) is False:
            continue
        if props.get("type") == "separator":
            m.append(Gtk.SeparatorMenuItem())
            continue
        if props.get("toggle-type") == "checkmark":
            mi = Gtk.CheckMenuItem()
            mi.set_active(props.get("toggle-state", 0) == 1)
        else:
            mi = Gtk.MenuItem()
        caixa = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=8)
        icone = menu.icone(filho)
        if icone is not None:
            caixa.pack_start(Gtk.Image.new_from_pixbuf(icone), False, False, 0)
        elif props.get("toggle-type") != "checkmark":
            espaco = Gtk.Box()
            espaco.set_size_request(16, 16)
            caixa.pack_start(espaco, False, False, 0)
        # dbusmenu and GTK share the mnemonic convention ("_x", "__").
        rotulo = Gtk.Label.new_with_mnemonic(props.get("label", ""))
        rotulo.set_xalign(0.0)
        caixa.pack_start(rotulo, True, True, 0)
        mi.add(caixa)
        mi.set_sensitive(props.get("enabled", True))
        if filho["filhos"] and props.get("children-display") == "submenu":
            mi.set_submenu(_menu_gtk(Gtk, menu, filho, itens_por_rotulo,
                                     prefixo + (filho["rotulo"],)))
        itens_por_rotulo[prefixo + (filho["rotulo"],)] = mi
        m.append(mi)
    m.show_all()
    return m


def renderizar(item, menu, destino, abrir=(), guarda=GUARDA):
    """Draws what a panel shows after a click on the icon: a bar with the icon (from IconPixmap,
    tooltip from ToolTip) and the item's menu popped up below it, with the submenus of `abrir`
    (label paths, e.g. [("Ajuda",)]) opened, then saves a screenshot of the screen to `destino`.
    Needs a display (Xvfb)."""
    Gtk, Gdk = _gtk()
    props = item.propriedades()
    pixmaps = item.pixmaps()
    if not pixmaps:
        raise Falha("o item não tem IconPixmap")
    # The panel's 24-pixel slot takes the nearest size not below it, as hosts do.
    pixmaps.sort(key=lambda p: (p.get_width() < 24, abs(p.get_width() - 24)))
    icone = pixmaps[0]
    if icone.get_width() != 24:
        icone = icone.scale_simple(24, 24, GdkPixbuf.InterpType.HYPER)

    # A desktop: the whole screen, with a dark panel along the top holding the icon and, beside
    # it, the tooltip's title (what hovering would show).
    estilo = Gtk.CssProvider()
    estilo.load_from_data(b"#mesa { background: #4a5a6a; } #painel { background: #1e2227; }"
                          b" #painel label { color: #f0f0f0; }")
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), estilo,
                                             Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    geometria = Gdk.Display.get_default().get_monitor(0).get_geometry()
    mesa = Gtk.Window(type=Gtk.WindowType.TOPLEVEL)
    mesa.set_name("mesa")
    mesa.set_decorated(False)
    mesa.move(0, 0)
    mesa.set_default_size(geometria.width, geometria.height)
    barra = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
    barra.set_name("painel")
    barra.set_size_request(-1, 32)
    dica = props.get("ToolTip", ("", [], "", ""))[2]
    imagem = Gtk.Image.new_from_pixbuf(icone)
    imagem.set_tooltip_text(dica)
    barra.pack_end(imagem, False, False, 8)
    barra.pack_end(Gtk.Label(label=dica), False, False, 4)
    coluna = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    coluna.pack_start(barra, False, False, 0)
    mesa.add(coluna)
    painel = mesa
    painel.show_all()
    bombear(lambda: painel.get_mapped() and imagem.get_allocated_width() > 0, guarda)

    menu.mostrar(0)
    _, raiz = menu.layout()
    itens = {}
    gmenu = _menu_gtk(Gtk, menu, raiz, itens)
    gmenu.attach_to_widget(painel, None)
    gmenu.popup_at_widget(imagem, Gdk.Gravity.SOUTH_WEST, Gdk.Gravity.NORTH_WEST, None)
    bombear(lambda: gmenu.get_mapped(), guarda)
    for caminho in abrir:
        mi = itens[tuple(caminho)]
        menu.mostrar(menu.achar(caminho, raiz)["id"])
        mi.get_parent().select_item(mi)
        mi.activate()  # opens the submenu at once, without the hover delay
        sub = mi.get_submenu()
        bombear(lambda: sub.get_mapped(), guarda)
    # Let the frames reach the X server before it is read.
    fim = time.monotonic() + 0.5
    bombear(lambda: time.monotonic() > fim, guarda)
    os.makedirs(os.path.dirname(os.path.abspath(destino)), exist_ok=True)
    capturar_tela(Gdk, destino)
    gmenu.popdown()
    menu.esconder(0)
    painel.destroy()
    bombear(lambda: True)


def capturar_tela(Gdk, destino):
    """The whole screen: ImageMagick's import when there is one, else through GDK."""
    if shutil.which("import"):
        subprocess.run(["import", "-window", "root", destino], check=True, timeout=GUARDA)
        return
    raiz = Gdk.get_default_root_window()
    Gdk.pixbuf_get_from_window(raiz, 0, 0, raiz.get_width(), raiz.get_height()).savev(
        destino, "png", [], [])


# ---------------------------------------------------------------------------------------------
# Command line


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--guarda", type=float, default=60.0, help="seconds to wait for an item")
    p.add_argument("--clicar", action="append", default=[], help='label path, e.g. "Ajuda/Sobre"')
    p.add_argument("--tela", help="screenshot of the rendered menu (needs DISPLAY)")
    p.add_argument("--abrir", action="append", default=[], help="submenu to open in the screenshot")
    a = p.parse_args()

    conexao = sessao()
    watcher = Watcher(conexao).iniciar()
    try:
        servico = watcher.esperar_item(guarda=a.guarda)
        item = ItemSNI(conexao, servico)
        props = item.propriedades()
        for nome in ("IconPixmap", "OverlayIconPixmap", "AttentionIconPixmap"):
            props[nome] = [f"{w}×{h}" for w, h, _ in props.get(nome, [])]
        menu = item.menu()
        revisao, raiz = menu.layout()
        json.dump({"servico": servico, "propriedades": props, "revisao": revisao,
                   "menu": arvore_para_json(raiz)}, sys.stdout, ensure_ascii=False, indent=2,
                  default=str)
        print()
        for caminho in a.clicar:
            menu.clicar(caminho.split("/"))
        if a.tela:
            renderizar(item, menu, a.tela, [tuple(c.split("/")) for c in a.abrir])
    finally:
        watcher.parar()


if __name__ == "__main__":
    main()
