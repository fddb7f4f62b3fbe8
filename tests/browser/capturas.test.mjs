// Screenshots of every section, light and dark, at the window's size and at a narrow width, with
// two certificates listed; written for people to look at, under the build folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Agente, CAPTURAS, Fixtures, ERRO_PFX, abrirNavegador, abrirPagina, ate, estado,
         esperarToast, encerrarSuite } from './comum.mjs';

let agente;
let fixtures;
let contexto;

before(async () => {
  fixtures = new Fixtures();
  agente = await Agente.iniciar({ iniciar_com_windows: false,
    origens_permitidas: ['https://app.orvalis.com.br', 'https://www.orvalis.com.br'] });
  contexto = await abrirNavegador();
  for (const [nome, cn] of [['maria', 'MARIA APARECIDA DOS SANTOS:12345678909'],
                            ['empresa', 'EMPRESA EXEMPLO COMÉRCIO LTDA:12345678000199']]) {
    await agente.carregarA1(contexto, fixtures.certificado(nome, cn));
  }
  fs.mkdirSync(CAPTURAS, { recursive: true });
});

after(() => encerrarSuite({ contexto, agente, fixtures }));

const SECOES = ['visao', 'certificados', 'preferencias', 'sobre'];

test('screenshots of every section, light and dark, wide and narrow', async () => {
  const page = await abrirPagina(contexto, agente.http);
  await ate(async () => (await estado(page)).linhas.length === 2, 'two certificates listed');
  const feitas = [];
  for (const [esquema, nomeEsquema] of [['light', 'claro'], ['dark', 'escuro']]) {
    await page.emulateMedia({ colorScheme: esquema, reducedMotion: 'reduce' });
    for (const largura of [1000, 600]) {
      await page.setViewportSize({ width: largura, height: 720 });
      await page.reload();  // no file or password left from the previous round
      await ate(async () => (await estado(page)).linhas.length === 2, 'two certificates listed');
      for (const secao of SECOES) {
        await page.click('#aba-' + secao);
        const arquivo = path.join(CAPTURAS, `${secao}-${nomeEsquema}-${largura}.png`);
        await page.screenshot({ path: arquivo, animations: 'disabled' });
        feitas.push(arquivo);
      }
      // The upload card in use: a chosen file, focus on the zone, two toasts.
      await page.click('#aba-certificados');
      await page.setInputFiles('#entrada-arquivo', path.join(fixtures.pasta, 'maria.pfx'));
      await page.fill('#senha', 'errada');
      await page.click('#carregar');
      await esperarToast(page, 'erro', ERRO_PFX + 'pkcs12: decryption password incorrect');
      await page.evaluate(() => document.querySelector('main').scrollTo(0, 1e6));
      await page.focus('#atualizar');
      await page.keyboard.press('Tab');  // keyboard focus, so the ring shows
      const arquivo = path.join(CAPTURAS, `envio-${nomeEsquema}-${largura}.png`);
      await page.screenshot({ path: arquivo, animations: 'disabled' });
      feitas.push(arquivo);
      await page.evaluate(() => document.getElementById('toasts').replaceChildren());
    }
  }
  for (const f of feitas) assert.ok(fs.statSync(f).size > 0, f);
});
