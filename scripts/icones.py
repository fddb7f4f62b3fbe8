#!/usr/bin/env python3
"""Turns an SVG drawing into a Windows icon file, and icons into a contact sheet.

    icones.py entrada.svg saida.ico
    icones.py --folha saida.png a.svg b.svg ...

The ICO holds eight images, each rendered from the drawing at its own size by
rsvg-convert (small sizes are drawn for their grid, not shrunk from a large
one): 256 px stored as PNG, then 128, 96, 64, 48, 32, 24 and 16 px as 32-bit
BGRA bitmaps with their AND mask, which every Windows version reads.

The sheet reads each icon back from the ICO file through ImageMagick, so it
shows what an independent reader makes of the bytes, at 16, 32 and 256 px on
mid-grey, the small sizes enlarged, and 32 px on a dark and a light panel.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

# The build passes the rsvg-convert it found; by hand, the one on PATH.
RSVG_CONVERT = os.environ.get("RSVG_CONVERT", "rsvg-convert")
TAMANHOS = (256, 128, 96, 64, 48, 32, 24, 16)
ASSINATURA_PNG = b"\x89PNG\r\n\x1a\n"


class Falha(Exception):
    pass


def renderizar(svg, tamanho):
    """The drawing as a PNG file of tamanho × tamanho pixels."""
    try:
        r = subprocess.run(
            [RSVG_CONVERT, "-f", "png", "-w", str(tamanho), "-h", str(tamanho), svg],
            capture_output=True, check=False)
    except FileNotFoundError:
        raise Falha("%s not found (Debian package librsvg2-bin)" % RSVG_CONVERT)
    if r.returncode != 0:
        raise Falha("rsvg-convert failed on %s: %s" % (svg, r.stderr.decode(errors="replace")))
    return r.stdout


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decodificar_png(png):
    """(width, height, RGBA rows top to bottom as one bytearray) of an 8-bit
    RGBA non-interlaced PNG, the only kind rsvg-convert writes."""
    if not png.startswith(ASSINATURA_PNG):
        raise Falha("not a PNG file")
    pos, ihdr, idat = len(ASSINATURA_PNG), None, []
    while pos + 8 <= len(png):
        n, tipo = struct.unpack(">I4s", png[pos:pos + 8])
        dados = png[pos + 8:pos + 8 + n]
        if len(dados) != n:
            raise Falha("truncated PNG chunk")
        if tipo == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", dados)
        elif tipo == b"IDAT":
            idat.append(dados)
        elif tipo == b"IEND":
            break
        pos += 12 + n
    if ihdr is None:
        raise Falha("PNG without IHDR")
    largura, altura, profundidade, cor, _, _, entrelacado = ihdr
    if (profundidade, cor, entrelacado) != (8, 6, 0):
        raise Falha("PNG is not 8-bit RGBA non-interlaced (depth %d, colour type %d, interlace %d)"
                    % (profundidade, cor, entrelacado))
    cru = zlib.decompress(b"".join(idat))
    linha = largura * 4
    if len(cru) != altura * (linha + 1):
        raise Falha("PNG data has the wrong length")
    saida = bytearray(altura * linha)
    anterior = bytearray(linha)
    for y in range(altura):
        filtro = cru[y * (linha + 1)]
        atual = bytearray(cru[y * (linha + 1) + 1:(y + 1) * (linha + 1)])
        if filtro == 1:
            for i in range(4, linha):
                atual[i] = (atual[i] + atual[i - 4]) & 0xFF
        elif filtro == 2:
            for i in range(linha):
                atual[i] = (atual[i] + anterior[i]) & 0xFF
        elif filtro == 3:
            for i in range(linha):
                esquerda = atual[i - 4] if i >= 4 else 0
                atual[i] = (atual[i] + ((esquerda + anterior[i]) >> 1)) & 0xFF
        elif filtro == 4:
            for i in range(linha):
                esquerda = atual[i - 4] if i >= 4 else 0
                diagonal = anterior[i - 4] if i >= 4 else 0
                atual[i] = (atual[i] + _paeth(esquerda, anterior[i], diagonal)) & 0xFF
        elif filtro != 0:
            raise Falha("unknown PNG filter %d" % filtro)
        saida[y * linha:(y + 1) * linha] = atual
        anterior = atual
    return largura, altura, saida


def bitmap_ico(largura, altura, rgba):
    """An ICO bitmap entry: BITMAPINFOHEADER (height doubled for the mask),
    BGRA rows bottom-up with straight alpha, then the 1-bit AND mask (set
    where the pixel is fully transparent), rows padded to 32 bits."""
    linha = largura * 4
    cores = bytearray()
    for y in reversed(range(altura)):
        origem = rgba[y * linha:(y + 1) * linha]
        destino = bytearray(linha)
        destino[0::4] = origem[2::4]
        destino[1::4] = origem[1::4]
        destino[2::4] = origem[0::4]
        destino[3::4] = origem[3::4]
        cores += destino
    linha_mascara = (largura + 31) // 32 * 4
    mascara = bytearray()
    for y in reversed(range(altura)):
        bits = bytearray(linha_mascara)
        for x in range(largura):
            if rgba[y * linha + x * 4 + 3] == 0:
                bits[x >> 3] |= 0x80 >> (x & 7)
        mascara += bits
    cabecalho = struct.pack("<IiiHHIIiiII", 40, largura, altura * 2, 1, 32, 0,
                            len(cores) + len(mascara), 0, 0, 0, 0)
    return cabecalho + bytes(cores) + bytes(mascara)


def criar_ico(svg):
    imagens = []
    for tamanho in TAMANHOS:
        png = renderizar(svg, tamanho)
        largura, altura, rgba = decodificar_png(png)
        if (largura, altura) != (tamanho, tamanho):
            raise Falha("%s rendered at %dx%d, not %d px" % (svg, largura, altura, tamanho))
        imagens.append(png if tamanho == 256 else bitmap_ico(largura, altura, rgba))
    cabecalho = struct.pack("<HHH", 0, 1, len(imagens))
    deslocamento = len(cabecalho) + 16 * len(imagens)
    diretorio = b""
    for tamanho, dados in zip(TAMANHOS, imagens):
        lado = tamanho % 256  # 0 stands for 256
        diretorio += struct.pack("<BBBBHHII", lado, lado, 0, 0, 1, 32, len(dados), deslocamento)
        deslocamento += len(dados)
    return cabecalho + diretorio + b"".join(imagens)


def gravar(caminho, dados):
    temporario = caminho + ".tmp"
    with open(temporario, "wb") as f:
        f.write(dados)
    os.replace(temporario, caminho)


def magick(*args):
    r = subprocess.run(["convert", *args], capture_output=True, check=False)
    if r.returncode != 0:
        raise Falha("convert failed: %s" % r.stderr.decode(errors="replace"))


# Cells of one row of the sheet: (label, ICO image index, enlargement, background).
CINZA, ESCURO, CLARO = "#8c8c8c", "#202020", "#f2f2f2"
CELULAS = (
    ("16", 7, 1, CINZA),
    ("32", 5, 1, CINZA),
    ("256", 0, 1, CINZA),
    ("16 ×6", 7, 6, CINZA),
    ("32 ×3", 5, 3, CINZA),
    ("16 ×6 escuro", 7, 6, ESCURO),
    ("16 ×6 claro", 7, 6, CLARO),
    ("32 escuro", 5, 1, ESCURO),
    ("32 claro", 5, 1, CLARO),
)
ALTURA_LINHA = 272
FONTE = "DejaVu-Sans"  # fonts-dejavu-core, which ImageMagick pulls in


def celula(ico, rotulo, indice, escala, fundo):
    """convert arguments for one labelled cell: the ICO's image on its background."""
    lado = max(TAMANHOS[indice] * escala, 64)
    return ["(", "-size", "%dx%d" % (lado + 16, ALTURA_LINHA), "xc:" + fundo,
            "(", "%s[%d]" % (ico, indice), "-filter", "point", "-resize", "%d%%" % (escala * 100),
            ")", "-gravity", "center", "-composite",
            "-gravity", "north", "-fill", "#000000" if fundo == CLARO else "#ffffff",
            "-font", FONTE, "-pointsize", "12", "-annotate", "+0+4", rotulo,
            "-bordercolor", "#606060", "-border", "1", ")"]


def folha(saida, svgs):
    if shutil.which("convert") is None:
        raise Falha("ImageMagick's convert not found (Debian package imagemagick)")
    with tempfile.TemporaryDirectory() as pasta:
        linhas = []
        for n, svg in enumerate(svgs):
            ico = os.path.join(pasta, "%d.ico" % n)
            gravar(ico, criar_ico(svg))
            linha = os.path.join(pasta, "%d.png" % n)
            argumentos = ["-size", "180x%d" % (ALTURA_LINHA + 2), "xc:#ffffff",
                          "-fill", "#000000", "-font", FONTE, "-pointsize", "16",
                          "-gravity", "west", "-annotate", "+10+0",
                          os.path.splitext(os.path.basename(svg))[0]]
            for c in CELULAS:
                argumentos += celula(ico, *c)
            magick(*argumentos, "+append", "+repage", linha)
            linhas.append(linha)
        os.makedirs(os.path.dirname(os.path.abspath(saida)), exist_ok=True)
        magick(*linhas, "-background", "#ffffff", "-append", "+repage", "-depth", "8", saida)


def main(argv):
    try:
        if len(argv) >= 3 and argv[0] == "--folha":
            folha(argv[1], argv[2:])
        elif len(argv) == 2 and not argv[0].startswith("-"):
            gravar(argv[1], criar_ico(argv[0]))
        else:
            sys.stderr.write("usage: icones.py entrada.svg saida.ico\n"
                             "       icones.py --folha saida.png a.svg b.svg ...\n")
            return 2
    except (Falha, OSError, zlib.error) as e:
        sys.stderr.write("icones.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
