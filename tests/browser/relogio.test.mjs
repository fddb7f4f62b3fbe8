// The page's timers under Playwright's fake clock: the list refreshed every 20 seconds, the
// refresh icon spinning until 350 ms after the answer, toasts shown 3.2 s and faded in 0.25 s.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Agente, Fixtures, TEXTOS, abrirNavegador, ate, estado, esperarToast, encerrarSuite }
  from './comum.mjs';

let agente;
let fixtures;
let contexto;
let page;

before(async () => {
  fixtures = new Fixtures();
  agente = await Agente.iniciar();
  contexto = await abrirNavegador();
  await contexto.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: agente.http });
  page = await contexto.newPage();
  // Paused from the start, so the page's timers run only when a test moves the clock.
  const inicio = Date.now();
  await page.clock.install({ time: inicio });
  await page.clock.pauseAt(inicio + 1_000);
  await page.goto(agente.http + '/');
  await ate(async () => (await estado(page)).listaVazia, 'first list shown');
});

after(() => encerrarSuite({ contexto, agente, fixtures }));

async function carregarPelaAPI(nome, cn) {
  await agente.carregarA1(contexto, fixtures.certificado(nome, cn));
}

const linhas = async () => (await estado(page)).linhas.length;
const pedidosDaLista = () => {
  const vistos = [];
  page.on('request', (r) => { if (r.url().endsWith('/certificados')) vistos.push(r); });
  return vistos;
};

test('the list is asked again every 20 seconds', async () => {
  const vistos = pedidosDaLista();
  await carregarPelaAPI('periodico', 'PERIODICO DE TAL:12312312312');
  await page.clock.runFor(19_000);
  assert.equal(vistos.length, 0, 'asked before 20 s');
  assert.equal(await linhas(), 0);
  await page.clock.runFor(1_000);
  await ate(async () => (await linhas()) === 1, 'list refreshed at 20 s');
  await carregarPelaAPI('periodico2', 'SEGUNDO PERIODICO:32132132132');
  await page.clock.runFor(20_000);
  await ate(async () => (await linhas()) === 2, 'list refreshed at 40 s');
  assert.equal(vistos.length, 2);
});

test('the refresh icon spins until 350 ms after the answer', async () => {
  const girando = async () => (await page.locator('#atualizar.girando').count()) === 1;
  await page.click('#aba-certificados');
  const resposta = page.waitForResponse((r) => r.url().endsWith('/certificados'));
  await page.click('#atualizar');
  await (await resposta).finished();
  await ate(async () => (await estado(page)).blocoCertificados === '2', 'answer applied');
  assert.ok(await girando(), 'still spinning right after the answer');
  await page.clock.runFor(349);
  assert.ok(await girando(), 'still spinning at 349 ms');
  await page.clock.runFor(1);
  assert.ok(!(await girando()), 'spin ended at 350 ms');
});

test('a toast stays 3.2 s, fades over 0.25 s and is removed', async () => {
  await page.click('#aba-preferencias');
  await page.click('#copiar');
  await esperarToast(page, 'sucesso', TEXTOS.copiado);
  const toast = page.locator('#toasts .toast');
  await page.clock.runFor(3_199);
  assert.equal(await toast.count(), 1);
  assert.equal(await page.locator('#toasts .toast.saindo').count(), 0, 'fading before 3.2 s');
  await page.clock.runFor(1);
  assert.equal(await page.locator('#toasts .toast.saindo').count(), 1, 'fading at 3.2 s');
  assert.equal(await toast.evaluate((t) => getComputedStyle(t).transitionDuration), '0.25s');
  await page.clock.runFor(249);
  assert.equal(await toast.count(), 1, 'removed before the fade ended');
  await page.clock.runFor(1);
  assert.equal(await toast.count(), 0, 'still there after the fade');
});
