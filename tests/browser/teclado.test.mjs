// The page used from the keyboard alone: tabs, the switch, the drop zone, the form, focus rings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Agente, Fixtures, SENHA, TEXTOS, abrirNavegador, abrirPagina, ate, estado, esperarToast,
         encerrarSuite } from './comum.mjs';

let agente;
let fixtures;
let contexto;
let page;

before(async () => {
  fixtures = new Fixtures();
  agente = await Agente.iniciar();
  contexto = await abrirNavegador();
  page = await abrirPagina(contexto, agente.http);
});

after(() => encerrarSuite({ contexto, agente, fixtures }));

const focado = () => page.evaluate(() => document.activeElement?.id ?? '');
const secaoVisivel = () => page.evaluate(
  () => [...document.querySelectorAll('[role="tabpanel"]')].filter((s) => !s.hidden).map((s) => s.id));
const anelDeFoco = () => page.evaluate(() => getComputedStyle(document.activeElement).boxShadow);

async function tab(vezes = 1) {
  for (let i = 0; i < vezes; i++) await page.keyboard.press('Tab');
  return focado();
}

test('tabs: one tab stop, arrows move and select, Enter and Space select', async () => {
  await page.locator('body').focus();
  assert.equal(await tab(), 'aba-visao');
  assert.notEqual(await anelDeFoco(), 'none');
  const passos = [
    ['ArrowDown', 'aba-certificados'], ['ArrowDown', 'aba-preferencias'], ['End', 'aba-sobre'],
    ['ArrowDown', 'aba-visao'], ['ArrowUp', 'aba-sobre'], ['Home', 'aba-visao'],
  ];
  for (const [tecla, aba] of passos) {
    await page.keyboard.press(tecla);
    assert.equal(await focado(), aba, tecla);
    assert.deepEqual(await secaoVisivel(), [aba.replace('aba-', 'secao-')], tecla);
    assert.equal(await page.getAttribute('#' + aba, 'aria-selected'), 'true');
  }
  for (const [tecla, aba] of [['Enter', 'aba-preferencias'], [' ', 'aba-certificados']]) {
    await page.focus('#' + aba);
    await page.keyboard.press(tecla);
    assert.deepEqual(await secaoVisivel(), [aba.replace('aba-', 'secao-')], tecla);
  }
  // Only the selected tab is a tab stop; Tab leaves the list for the section.
  await page.focus('#aba-certificados');
  assert.equal(await tab(), 'atualizar');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focado(), 'aba-certificados');
});

test('the switch is reached with Tab and operated with Space', async () => {
  await page.click('#aba-visao');
  await page.focus('#aba-visao');
  assert.equal(await tab(), 'interruptor');
  assert.notEqual(await anelDeFoco(), 'none');
  const antes = (await estado(page)).interruptor;
  await page.keyboard.press(' ');
  await esperarToast(page, 'sucesso', antes === 'true' ? TEXTOS.desativada : TEXTOS.ativada);
  assert.notEqual((await estado(page)).interruptor, antes);
  assert.equal(await focado(), 'interruptor', 'focus stays on the switch');
});

test('the drop zone opens the file picker with Enter and Space; the form submits with Enter',
     async () => {
  const cert = fixtures.certificado('teclado', 'CICLANO DE TAL:11122233344');
  await page.focus('#aba-certificados');
  await page.keyboard.press('Enter');
  assert.equal(await tab(2), 'zona');
  assert.notEqual(await anelDeFoco(), 'none');
  for (const tecla of ['Enter', ' ']) {
    const [seletor] = await Promise.all([page.waitForEvent('filechooser'),
                                         page.keyboard.press(tecla)]);
    // Each picker is answered (the first with nothing chosen): Chromium opens no second
    // picker while one is still pending.
    await seletor.setFiles(tecla === ' ' ? cert.arquivo : []);
  }
  assert.equal((await estado(page)).arquivo, 'teclado.pfx');
  assert.equal(await tab(), 'senha');
  assert.equal(await page.evaluate(() => document.querySelector('label[for="senha"]').textContent),
               'Senha do certificado');
  assert.equal(await tab(), 'carregar');
  await page.keyboard.press('Enter');
  await esperarToast(page, 'erro', TEXTOS.semSenha);

  await page.focus('#senha');
  await page.keyboard.type(SENHA);
  await page.keyboard.press('Enter');
  await esperarToast(page, 'sucesso', 'Certificado carregado: ' + cert.cn);
  await ate(async () => (await estado(page)).linhas.length === 1, 'loaded certificate listed');
});

test('the copy button is reached with Tab in the preferences', async () => {
  await page.focus('#aba-preferencias');
  await page.keyboard.press(' ');
  assert.equal(await tab(), 'copiar');
  assert.notEqual(await anelDeFoco(), 'none');
});
