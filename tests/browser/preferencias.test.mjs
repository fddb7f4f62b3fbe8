// The start-at-login switch against the real agent: the autostart entry, the settings file,
// and a registration that fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Agente, TOKEN, TEXTOS, abrirNavegador, abrirPagina, ate, estado, esperarToast, toasts,
         encerrarSuite } from './comum.mjs';

let agente;
let contexto;
let page;

before(async () => {
  agente = await Agente.iniciar({ iniciar_com_windows: false });
  contexto = await abrirNavegador();
  page = await abrirPagina(contexto, agente.http);
});

after(() => encerrarSuite({ contexto, agente }));

const registrado = () => fs.existsSync(agente.autostart);
const interruptor = async () => (await estado(page)).interruptor;

// Operates the switch and waits for its answer; returns the request's body and headers.
async function alternar(como) {
  const pedido = page.waitForRequest((r) => r.url().endsWith('/config/autostart'));
  const resposta = page.waitForResponse((r) => r.url().endsWith('/config/autostart'));
  if (como === 'clique') {
    await page.click('#interruptor');
  } else {
    await page.focus('#interruptor');
    await page.keyboard.press(como);
  }
  const r = await pedido;
  await resposta;
  return { corpo: r.postDataJSON(), cabecalhos: await r.allHeaders() };
}

test('the switch turns the autostart entry and the setting on and off', async () => {
  assert.equal(await interruptor(), 'false');
  assert.equal(await page.getAttribute('#interruptor', 'role'), 'switch');
  const passos = [
    { como: 'clique', habilitar: true, toast: TEXTOS.ativada },
    { como: 'Space', habilitar: false, toast: TEXTOS.desativada },
    { como: 'Enter', habilitar: true, toast: TEXTOS.ativada },
    { como: 'clique', habilitar: false, toast: TEXTOS.desativada },
  ];
  for (const p of passos) {
    const { corpo, cabecalhos } = await alternar(p.como);
    assert.deepEqual(corpo, { habilitar: p.habilitar }, p.como);
    assert.equal(cabecalhos['content-type'], 'application/json');
    assert.equal(cabecalhos['x-pairing-token'], TOKEN);
    await esperarToast(page, 'sucesso', p.toast);
    assert.equal(await interruptor(), String(p.habilitar));
    assert.equal(registrado(), p.habilitar);
    assert.equal(agente.config.iniciar_com_windows, p.habilitar);
    await page.evaluate(() => document.getElementById('toasts').replaceChildren());
  }
  assert.deepEqual(await toasts(page, 'erro'), []);
});

test('the switch is disabled while its request is pending', async () => {
  let liberar;
  const retida = new Promise((r) => { liberar = r; });
  await page.route('**/config/autostart', async (rota) => { await retida; await rota.continue(); });
  const antes = await interruptor();
  await page.click('#interruptor');
  await ate(async () => (await page.getAttribute('#interruptor', 'aria-disabled')) === 'true',
            'switch disabled');
  await page.click('#interruptor', { force: true });  // ignored while pending
  liberar();
  await ate(async () => (await page.getAttribute('#interruptor', 'aria-disabled')) === null,
            'switch enabled again');
  await page.unroute('**/config/autostart');
  assert.notEqual(await interruptor(), antes);
  assert.equal(registrado(), (await interruptor()) === 'true');
  // One request only: a second would have switched it back.
  assert.equal(agente.config.iniciar_com_windows, (await interruptor()) === 'true');
  await page.evaluate(() => document.getElementById('toasts').replaceChildren());
});

// Brings the switch to `ligado` through a successful change.
async function colocar(ligado) {
  if ((await interruptor()) === String(ligado)) return;
  await alternar('clique');
  await esperarToast(page, 'sucesso', ligado ? TEXTOS.ativada : TEXTOS.desativada);
  await page.evaluate(() => document.getElementById('toasts').replaceChildren());
}

test('a registration that fails leaves the switch and the settings as they were', async () => {
  const pasta = path.dirname(agente.autostart);
  for (const ligado of [false, true]) {  // enabling fails, then removing fails
    await colocar(ligado);
    // The autostart folder becomes a plain file: neither writing nor removing an entry can
    // succeed, even for root.
    fs.rmSync(pasta, { recursive: true, force: true });
    fs.writeFileSync(pasta, 'não é uma pasta');
    const antes = fs.readFileSync(agente.arquivoConfig, 'utf8');

    const { corpo } = await alternar('clique');
    assert.deepEqual(corpo, { habilitar: !ligado });
    await esperarToast(page, 'erro', TEXTOS.falhaPreferencia);
    assert.equal(await interruptor(), String(ligado));
    assert.equal(await page.getAttribute('#interruptor', 'aria-disabled'), null);
    assert.equal(fs.readFileSync(agente.arquivoConfig, 'utf8'), antes);
    assert.deepEqual(await toasts(page, 'sucesso'), []);
    fs.rmSync(pasta, { force: true });
    await page.evaluate(() => document.getElementById('toasts').replaceChildren());
  }
});
