// The configuration page in Chromium against the real agent: the data it shows, the requests it
// sends, the certificate list and the A1 upload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Agente, Fixtures, TOKEN, SENHA, ERRO_PFX, TEXTOS, abrirNavegador, abrirPagina, ate,
         estado, esperarToast, toasts, encerrarSuite } from './comum.mjs';

const ORIGENS = ['https://app.exemplo.com.br', 'https://site.exemplo.com.br'];

let agente;
let fixtures;
let certs;
let contexto;

before(async () => {
  fixtures = new Fixtures();
  certs = {
    fulano: fixtures.certificado('fulano', 'FULANO DE TAL:12345678909'),
    empresa: fixtures.certificado('empresa', 'EMPRESA EXEMPLO LTDA:12345678000199'),
    xss: fixtures.certificado('xss', '<img src=x onerror=window.__xss=1>'),
  };
  agente = await Agente.iniciar({ origens_permitidas: ORIGENS });
  // A zone on the far side of UTC from the certificates' expiry hour: there, the local calendar
  // date of "validade" differs from its UTC date, which is the one the page must show.
  const fuso = certs.fulano.horaUTC < 11 ? 'Pacific/Pago_Pago' : 'Pacific/Kiritimati';
  contexto = await abrirNavegador({ timezoneId: fuso });
});

after(() => encerrarSuite({ contexto, agente, fixtures }));

// Every request the page sends, with its headers as they went out.
function gravarPedidos(page) {
  const pedidos = [];
  page.on('request', (r) => pedidos.push(r));
  return async () => Promise.all(pedidos.map(async (r) => {
    const u = new URL(r.url());
    return { metodo: r.method(), origem: u.origin, caminho: u.pathname,
             cabecalhos: await r.allHeaders(), corpo: r.postData() };
  }));
}

function linhaEsperada(c) {
  return ['A1', c.cn, c.cn.split(':')[1] ?? '—', fixtures.emissor, c.validade];
}

async function escolherPelaZona(page, arquivo) {
  const [seletor] = await Promise.all([page.waitForEvent('filechooser'), page.click('#zona')]);
  assert.equal(await seletor.element().getAttribute('accept'), '.pfx,.p12');
  await seletor.setFiles(arquivo);
}

async function soltarNaZona(page, c) {
  const dados = await page.evaluateHandle(({ nome, b64 }) => {
    const dt = new DataTransfer();
    const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
    dt.items.add(new File([bytes], nome, { type: 'application/x-pkcs12' }));
    return dt;
  }, { nome: path.basename(c.arquivo), b64: c.bytes.toString('base64') });
  await page.dispatchEvent('#zona', 'dragenter', { dataTransfer: dados });
  assert.ok(await page.locator('#zona.arrastando').count(), 'zone highlighted while dragging');
  await page.dispatchEvent('#zona', 'drop', { dataTransfer: dados });
  assert.equal(await page.locator('#zona.arrastando').count(), 0);
}

async function listaDaAPI() {
  const r = await contexto.request.get(agente.https + '/certificados',
                                       { headers: { 'X-Pairing-Token': TOKEN } });
  assert.equal(r.status(), 200);
  return (await r.json()).certificados;
}

test('both listeners serve the page, which shows the settings and sends only its own requests',
     async () => {
  const cfg = agente.config;
  for (const base of [agente.http, agente.https]) {
    const page = await contexto.newPage();
    const pedidos = gravarPedidos(page);
    await page.goto(base + '/');
    assert.equal(await page.title(), 'Assinador Orvalis — Configurações');
    assert.equal(await page.getAttribute('html', 'lang'), 'pt-BR');
    await ate(async () => (await estado(page)).listaVazia, `${base}: list loaded`);
    const e = await estado(page);
    assert.deepEqual(e, {
      situacao: 'agente ativo', estadoPonto: 'ativo',
      blocoCertificados: '0', blocoPorta: cfg.porta, blocoVersao: 'v1.0.0',
      valorSituacao: 'ativo', pareamento: 'sim', exigir: 'sim',
      token: cfg.token_pareamento, porta: `${cfg.porta} (HTTPS)`, origens: ORIGENS.join(', '),
      versao: '1.0.0', interruptor: 'false',
      listaVazia: true, tabela: false, linhas: [], senha: '', arquivo: null,
    }, base);
    await page.click('#aba-certificados');
    assert.ok(await page.getByText(TEXTOS.vazia, { exact: true }).isVisible());

    const feitos = await pedidos();
    for (const p of feitos) assert.equal(p.origem, base, `${p.caminho} left the page's origin`);
    assert.deepEqual([...new Set(feitos.map((p) => `${p.metodo} ${p.caminho}`))].sort(),
                     ['GET /', 'GET /certificados', 'GET /config/dados']);
    for (const p of feitos.filter((p) => p.caminho === '/config/dados')) {
      assert.equal(p.cabecalhos['x-pairing-token'], undefined);
      assert.equal(p.cabecalhos['content-type'], undefined);
    }
    for (const p of feitos.filter((p) => p.caminho === '/certificados')) {
      assert.equal(p.cabecalhos['x-pairing-token'], cfg.token_pareamento);
      assert.equal(p.cabecalhos['content-type'], 'application/json');
    }
    await page.close();
  }
});

test('settings without origins show a dash; unreachable data leave the page unavailable',
     async () => {
  const page = await contexto.newPage();
  await page.route('**/config/dados', (rota) => rota.fulfill({ json: {
    exigir_pareamento: false, iniciar_com_windows: true, origens_permitidas: [], porta: '47100',
    token_pareamento: TOKEN, versao: '1.0.0' } }));
  await page.goto(agente.http + '/');
  await ate(async () => (await estado(page)).situacao === 'agente ativo', 'data shown');
  let e = await estado(page);
  assert.deepEqual([e.origens, e.pareamento, e.exigir, e.interruptor], ['—', 'não', 'não', 'true']);

  await page.unroute('**/config/dados');
  await page.route('**/config/dados', (rota) => rota.fulfill({ json: {
    exigir_pareamento: true, iniciar_com_windows: false, origens_permitidas: null, porta: '47100',
    token_pareamento: TOKEN, versao: '1.0.0' } }));
  await page.reload();
  await ate(async () => (await estado(page)).situacao === 'agente ativo', 'data shown');
  assert.equal((await estado(page)).origens, '—');

  for (const falha of [(rota) => rota.abort('connectionrefused'),
                       (rota) => rota.fulfill({ status: 500, json: { erro: 'x' } })]) {
    await page.unroute('**/config/dados');
    await page.route('**/config/dados', falha);
    const pedidos = gravarPedidos(page);
    await page.reload();
    await ate(async () => (await estado(page)).situacao === 'indisponível', 'unavailable shown');
    e = await estado(page);
    assert.equal(e.estadoPonto, 'indisponivel');
    for (const v of [e.blocoCertificados, e.blocoPorta, e.blocoVersao, e.token, e.porta, e.versao]) {
      assert.equal(v, '—');
    }
    assert.ok(!(await pedidos()).some((p) => p.caminho === '/certificados'),
              'no list request without the data');
  }
  await page.close();
});

test('the load button asks for a file, then for the password, before sending anything',
     async () => {
  const page = await abrirPagina(contexto, agente.http);
  const pedidos = gravarPedidos(page);
  await page.click('#aba-certificados');
  const casos = [
    { arquivo: false, senha: '', toast: TEXTOS.semArquivo },
    { arquivo: false, senha: SENHA, toast: TEXTOS.semArquivo },
    { arquivo: true, senha: '', toast: TEXTOS.semSenha },
  ];
  for (const c of casos) {
    if (c.arquivo) await page.setInputFiles('#entrada-arquivo', certs.fulano.arquivo);
    await page.fill('#senha', c.senha);
    await page.click('#carregar');
    await esperarToast(page, 'erro', c.toast);
  }
  assert.ok(!(await pedidos()).some((p) => p.metodo === 'POST'));
  await page.close();
});

test('a wrong password shows the refusal and keeps the password and the file', async () => {
  const page = await abrirPagina(contexto, agente.http);
  await page.click('#aba-certificados');
  await escolherPelaZona(page, certs.fulano.arquivo);
  await page.fill('#senha', 'senha-errada');
  await page.click('#carregar');
  await esperarToast(page, 'erro', ERRO_PFX + 'pkcs12: decryption password incorrect');
  const e = await estado(page);
  assert.equal(e.senha, 'senha-errada');
  assert.equal(e.arquivo, 'fulano.pfx');
  assert.equal(e.listaVazia, true);
  assert.equal(await page.getAttribute('#carregar', 'aria-disabled'), null);
  await page.close();
});

test('a PFX chosen in the drop zone loads from either listener and joins the list', async () => {
  const casos = [
    { base: agente.https, cert: certs.fulano, escolher: (p, c) => escolherPelaZona(p, c.arquivo) },
    { base: agente.http, cert: certs.empresa, escolher: soltarNaZona },
  ];
  let carregados = 0;
  for (const { base, cert, escolher } of casos) {
    const page = await abrirPagina(contexto, base);
    const pedidos = gravarPedidos(page);
    await page.click('#aba-certificados');
    await escolher(page, cert);
    assert.equal((await estado(page)).arquivo, path.basename(cert.arquivo));
    await page.fill('#senha', SENHA);
    await page.click('#carregar');
    await esperarToast(page, 'sucesso', 'Certificado carregado: ' + cert.cn);
    carregados++;
    await ate(async () => (await estado(page)).linhas.length === carregados, 'list reloaded');
    const e = await estado(page);
    assert.equal(e.senha, '');
    assert.equal(e.arquivo, null);
    assert.equal(e.blocoCertificados, String(carregados));
    assert.deepEqual(e.linhas.find((l) => l[1] === cert.cn), linhaEsperada(cert));

    const envio = (await pedidos()).find((p) => p.metodo === 'POST');
    assert.equal(envio.caminho, '/certificados/a1');
    assert.equal(envio.origem, base);
    assert.equal(envio.cabecalhos.origin, base);
    assert.equal(envio.cabecalhos['x-pairing-token'], TOKEN);
    assert.equal(envio.cabecalhos['content-type'], 'application/json');
    assert.equal(envio.corpo,
                 JSON.stringify({ pfx_base64: cert.bytes.toString('base64'), senha: SENHA }));
    await page.close();
  }

  // The table follows the API's order, with the type badge coloured by type.
  const page = await abrirPagina(contexto, agente.http);
  await ate(async () => (await estado(page)).linhas.length === 2, 'list shown');
  const porCN = Object.fromEntries(Object.values(certs).map((c) => [c.cn, c]));
  assert.deepEqual((await estado(page)).linhas,
                   (await listaDaAPI()).map((i) => linhaEsperada(porCN[i.titular])));
  assert.equal(await page.locator('#linhas-certificados .pilula.verde').count(), 2);
  await page.close();
});

test('a holder name made of markup is shown as text', async () => {
  const page = await abrirPagina(contexto, agente.http);
  await page.click('#aba-certificados');
  await page.setInputFiles('#entrada-arquivo', certs.xss.arquivo);
  await page.fill('#senha', SENHA);
  await page.click('#carregar');
  await esperarToast(page, 'sucesso', 'Certificado carregado: ' + certs.xss.cn);
  await ate(async () => (await estado(page)).linhas.some((l) => l[1] === certs.xss.cn),
            'row with the markup as text');
  assert.equal(await page.locator('#linhas-certificados img, #toasts img').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual((await estado(page)).linhas.find((l) => l[1] === certs.xss.cn),
                   ['A1', certs.xss.cn, '—', fixtures.emissor, certs.xss.validade]);
  await page.close();
});

test('the refresh button reloads the list and spins until after the answer', async () => {
  const page = await abrirPagina(contexto, agente.https);
  await page.click('#aba-certificados');
  const antes = (await estado(page)).linhas.length;
  await agente.carregarA1(contexto, fixtures.certificado('extra', 'BELTRANO DA SILVA:98765432100'));
  assert.equal((await estado(page)).linhas.length, antes, 'no refresh without a reason');

  const resposta = page.waitForResponse((resp) => resp.url().endsWith('/certificados'));
  await page.click('#atualizar');
  assert.ok(await page.locator('#atualizar.girando').count(), 'spinning while asked');
  await resposta;
  await ate(async () => (await estado(page)).linhas.length === antes + 1, 'refreshed list');
  await ate(async () => !(await page.locator('#atualizar.girando').count()), 'spin ended');
  await page.close();
});

test('the copy button puts the token on the clipboard', async () => {
  await contexto.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: agente.http });
  const page = await abrirPagina(contexto, agente.http);
  await page.click('#aba-preferencias');
  assert.equal(await page.getAttribute('#copiar', 'aria-label'), 'Copiar');
  await page.evaluate(() => navigator.clipboard.writeText('outra coisa'));
  await page.click('#copiar');
  await esperarToast(page, 'sucesso', TEXTOS.copiado);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), TOKEN);
  assert.deepEqual(await toasts(page, 'erro'), []);
  await page.close();
});
