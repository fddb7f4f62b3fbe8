// A page of another origin that frames the configuration page, to lay its own bait over the
// token's copy button, the A1 form or the switch: Chromium must refuse the frame on both
// listeners, so that the page never runs there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { once } from 'node:events';
import path from 'node:path';
import { Agente, CAPTURAS, abrirNavegador, ate, encerrarSuite } from './comum.mjs';

let agente;
let contexto;
let hostil;  // the other site's server
let enderecoHostil;

before(async () => {
  agente = await Agente.iniciar();
  contexto = await abrirNavegador();
  hostil = http.createServer((req, res) => {
    const alvo = new URL(req.url, 'http://127.0.0.1').searchParams.get('alvo') ?? '';
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><meta charset="utf-8"><title>Outro site</title>' +
            '<p>Ganhe um prêmio: clique no botão abaixo!</p>' +
            `<iframe id="alvo" src="${alvo}" width="900" height="560"></iframe>`);
  });
  hostil.listen(0, '127.0.0.1');
  await once(hostil, 'listening');
  enderecoHostil = `http://127.0.0.1:${hostil.address().port}`;
  fs.mkdirSync(CAPTURAS, { recursive: true });
});

after(async () => {
  hostil?.close();
  await encerrarSuite({ contexto, agente });
});

test('a page of another origin gets the frame refused on both listeners', async () => {
  for (const [base, nome] of [[agente.http, 'http'], [agente.https, 'https']]) {
    const page = await contexto.newPage();
    const pedidos = [];
    page.on('request', (r) => pedidos.push(new URL(r.url())));
    const antes = contexto.violacoesCSP.length;
    await page.goto(`${enderecoHostil}/?alvo=${encodeURIComponent(base + '/')}`);
    const recusas = () => contexto.violacoesCSP.slice(antes);
    await ate(() => recusas().some((v) => v.console?.includes("frame-ancestors 'none'")),
              `${base}: frame refused`);
    // Chromium puts its error page in the frame; the configuration page never ran there.
    const [quadro] = page.mainFrame().childFrames();
    assert.ok(quadro, 'the iframe exists');
    assert.equal(await quadro.evaluate(() => document.getElementById('situacao')), null);
    assert.deepEqual(pedidos.filter((u) => u.origin === base).map((u) => u.pathname), ['/'],
                     `${base}: the page's own requests were sent from the frame`);
    for (const v of recusas()) {
      assert.equal(v.pagina, page.url(), JSON.stringify(v));
      assert.match(v.console ?? '', /frame-ancestors 'none'/, JSON.stringify(v));
    }
    await page.screenshot({ path: path.join(CAPTURAS, `moldura-recusada-${nome}.png`) });
    await page.close();
  }
  // These refusals were the point; the suite's own check looks for any other.
  contexto.violacoesCSP.length = 0;
});
