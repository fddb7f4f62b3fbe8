// What the browser tests share: the real agent started with its own data folder and free
// ports, PFX fixtures made with the openssl command, Chromium from the system, and polling.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const aqui = path.dirname(fileURLToPath(import.meta.url));

export const BINARIO = path.resolve(
  process.env.ORVALIS_BINARIO ?? path.join(aqui, '..', '..', 'build', 'orvalis-assinador'));
export const CAPTURAS = path.resolve(
  process.env.ORVALIS_CAPTURAS ?? path.join(path.dirname(BINARIO), 'screenshots'));

// Failure guard for any single wait; generous because the sanitizer build starts slowly.
export const GUARDA = 60_000;
export const TOKEN = '0123456789abcdef'.repeat(3);
export const SENHA = 's3nha-ação';
export const ERRO_PFX = 'não foi possível abrir o certificado A1 (senha incorreta ou arquivo inválido): ';

export const TEXTOS = {
  vazia: 'Nenhum certificado A3 detectado e nenhum A1 carregado.',
  semArquivo: 'Selecione um arquivo .pfx/.p12.',
  semSenha: 'Informe a senha do certificado.',
  ativada: 'Inicialização automática ativada.',
  desativada: 'Inicialização automática desativada.',
  falhaPreferencia: 'Não foi possível alterar essa preferência.',
  copiado: 'Token copiado para a área de transferência.',
};

export const temporaria = (prefixo) => fs.mkdtempSync(path.join(os.tmpdir(), prefixo));

async function portaLivre() {
  const s = net.createServer();
  s.listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  s.close();
  await once(s, 'close');
  return port;
}

function conecta(porta) {
  return new Promise((resolver) => {
    const s = net.connect(porta, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolver(true); });
    s.once('error', () => resolver(false));
  });
}

export const pausa = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `condicao` until it returns a truthy value; fails with `descricao` and the last value.
export async function ate(condicao, descricao, guarda = GUARDA) {
  const limite = Date.now() + guarda;
  let ultimo;
  for (;;) {
    try {
      ultimo = await condicao();
      if (ultimo) return ultimo;
    } catch (e) {
      ultimo = e;
    }
    if (Date.now() > limite) throw new Error(`${descricao}: not reached; last ${String(ultimo)}`);
    await pausa(50);
  }
}

// One agent process: $AppData, $HOME and $XDG_CONFIG_HOME all under one temporary root.
export class Agente {
  static async iniciar(config = {}) {
    const a = new Agente();
    a.raiz = temporaria('orvalis-pagina-');
    a.dados = path.join(a.raiz, 'OrvalisAssinador');
    a.xdg = path.join(a.raiz, 'xdg');
    a.autostart = path.join(a.xdg, 'autostart', 'OrvalisAssinador.desktop');
    a.porta = await portaLivre();
    do a.portaUI = await portaLivre(); while (a.portaUI === a.porta);
    fs.mkdirSync(a.dados, { recursive: true });
    const cfg = { porta: String(a.porta), porta_ui: String(a.portaUI),
                  iniciar_com_windows: false, token_pareamento: TOKEN, ...config };
    fs.writeFileSync(a.arquivoConfig, JSON.stringify(cfg));
    a.saida = path.join(a.raiz, 'saida.txt');
    const fd = fs.openSync(a.saida, 'w');
    // A session folder of its own (one agent per session), and no desktop.
    const sessao = path.join(a.raiz, 'run');
    fs.mkdirSync(sessao, { mode: 0o700 });
    const env = { ...process.env, AppData: a.raiz, HOME: a.raiz, XDG_CONFIG_HOME: a.xdg,
                  XDG_RUNTIME_DIR: sessao };
    for (const v of ['DBUS_SESSION_BUS_ADDRESS', 'DISPLAY', 'WAYLAND_DISPLAY']) delete env[v];
    a.processo = spawn(BINARIO, [], {
      env,
      stdio: ['ignore', fd, fd],
    });
    fs.closeSync(fd);
    a.fim = once(a.processo, 'exit');
    await a.aguardarPortas();
    return a;
  }

  get arquivoConfig() { return path.join(this.dados, 'config.json'); }
  get config() { return JSON.parse(fs.readFileSync(this.arquivoConfig, 'utf8')); }
  get http() { return `http://127.0.0.1:${this.portaUI}`; }
  get https() { return `https://127.0.0.1:${this.porta}`; }
  erroPadrao() { return fs.readFileSync(this.saida, 'utf8'); }

  // Loads an A1 certificate through the API, as a web application would.
  async carregarA1(contexto, certificado) {
    const r = await contexto.request.post(this.https + '/certificados/a1', {
      headers: { 'X-Pairing-Token': TOKEN },
      data: { pfx_base64: certificado.bytes.toString('base64'), senha: SENHA },
    });
    if (r.status() !== 200) throw new Error(`A1 load answered ${r.status()}: ${await r.text()}`);
  }

  async aguardarPortas() {
    const limite = Date.now() + GUARDA;
    for (const porta of [this.porta, this.portaUI]) {
      while (!(await conecta(porta))) {
        if (this.processo.exitCode !== null || this.processo.signalCode !== null) {
          throw new Error(`agent ended at start: ${this.erroPadrao()}`);
        }
        if (Date.now() > limite) throw new Error(`port ${porta} never opened: ${this.erroPadrao()}`);
        await pausa(50);
      }
    }
  }

  // SIGTERM and exit code 0; the process is killed if it outlives the guard.
  async parar() {
    try {
      if (this.processo.exitCode === null && this.processo.signalCode === null) {
        this.processo.kill('SIGTERM');
        const guarda = setTimeout(() => this.processo.kill('SIGKILL'), GUARDA);
        await this.fim;
        clearTimeout(guarda);
      }
      const { exitCode, signalCode } = this.processo;
      if (exitCode !== 0) {
        throw new Error(`agent ended with ${exitCode ?? signalCode}: ${this.erroPadrao()}`);
      }
    } finally {
      fs.rmSync(this.raiz, { recursive: true, force: true });
    }
  }
}

// The end of a suite: the browser, then the agent (exit code checked), then the fixtures; and
// no refusal of the page's Content-Security-Policy in any of the suite's pages.
export async function encerrarSuite({ contexto, agente, fixtures }) {
  const violacoes = contexto?.violacoesCSP ?? [];
  await contexto?.close();
  await agente?.parar();
  fixtures?.remover();
  assert.deepEqual(violacoes, [], 'the page broke its own Content-Security-Policy');
}

function openssl(...args) {
  return execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
}

// A test CA and, for each common name, a leaf with keyUsage digitalSignature packed as PFX.
export class Fixtures {
  constructor() {
    this.pasta = temporaria('orvalis-pfx-');
    this.emissor = 'AC TESTE ORVALIS';
    this.ca = this.#par('ca', this.emissor, ['-x509', '-days', '3650',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  }

  #par(nome, cn, extra) {
    const chave = path.join(this.pasta, `${nome}.key`);
    const saida = path.join(this.pasta, `${nome}.${extra.includes('-x509') ? 'crt' : 'csr'}`);
    openssl('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
            '-utf8', '-subj', `/CN=${cn}`, '-keyout', chave, '-out', saida, ...extra);
    return { chave, saida };
  }

  // Returns { cn, arquivo (PFX path), bytes, validade (dd/mm/yyyy of notAfter in UTC), horaUTC }.
  certificado(nome, cn) {
    const { chave, saida: csr } = this.#par(nome, cn, []);
    const ext = path.join(this.pasta, `${nome}.ext`);
    fs.writeFileSync(ext, 'keyUsage=critical,digitalSignature\n');
    const crt = path.join(this.pasta, `${nome}.crt`);
    openssl('x509', '-req', '-in', csr, '-CA', this.ca.saida, '-CAkey', this.ca.chave,
            '-set_serial', String(Date.now()), '-days', '400', '-extfile', ext, '-out', crt);
    const arquivo = path.join(this.pasta, `${nome}.pfx`);
    openssl('pkcs12', '-export', '-inkey', chave, '-in', crt, '-out', arquivo,
            '-passout', `pass:${SENHA}`);
    const fim = openssl('x509', '-in', crt, '-noout', '-enddate').toString().trim().split('=')[1];
    const data = new Date(fim);  // "Mar  1 12:00:00 2027 GMT"
    const dd = (n) => String(n).padStart(2, '0');
    return {
      cn, arquivo, bytes: fs.readFileSync(arquivo),
      validade: `${dd(data.getUTCDate())}/${dd(data.getUTCMonth() + 1)}/${data.getUTCFullYear()}`,
      horaUTC: data.getUTCHours(),
    };
  }

  remover() { fs.rmSync(this.pasta, { recursive: true, force: true }); }
}

export const ARGS_CHROMIUM = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Every refusal by a Content-Security-Policy in the context's pages lands in
// `contexto.violacoesCSP`: the page's event, reported from before its own script runs, and
// Chromium's console line (which also tells of refusals no document sees, such as a frame).
async function registrarViolacoesCSP(contexto) {
  contexto.violacoesCSP = [];
  await contexto.exposeBinding('__orvalisViolacaoCSP', ({ frame }, v) => {
    contexto.violacoesCSP.push({ pagina: frame.url(), ...v });
  });
  await contexto.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__orvalisViolacaoCSP({ diretiva: e.effectiveDirective, bloqueado: e.blockedURI,
                                    amostra: e.sample });
    });
  });
  contexto.on('console', (m) => {
    if (/Content Security Policy|X-Frame-Options/.test(m.text())) {
      contexto.violacoesCSP.push({ pagina: m.page()?.url(), console: m.text() });
    }
  });
}

// Chromium from the system with a fresh profile folder; removes the folder when closed.
export async function abrirNavegador(opcoes = {}) {
  const perfil = temporaria('orvalis-chromium-');
  const contexto = await chromium.launchPersistentContext(perfil, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ARGS_CHROMIUM,
    ignoreHTTPSErrors: true,  // the agent's own self-signed loopback certificate
    viewport: { width: 1000, height: 720 },
    locale: 'pt-BR',
    ...opcoes,
  });
  contexto.setDefaultTimeout(GUARDA);
  await registrarViolacoesCSP(contexto);
  const fechar = contexto.close.bind(contexto);
  contexto.close = async () => {
    try { await fechar(); } finally { fs.rmSync(perfil, { recursive: true, force: true }); }
  };
  return contexto;
}

// The page's visible state, read in one go.
export async function estado(page) {
  return page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    // Shown by the page's own state, whichever section is on screen.
    const visivel = (id) => !document.getElementById(id).hidden;
    return {
      situacao: t('situacao-texto'),
      estadoPonto: document.getElementById('situacao').dataset.estado,
      blocoCertificados: t('bloco-certificados'),
      blocoPorta: t('bloco-porta'),
      blocoVersao: t('bloco-versao'),
      valorSituacao: t('valor-situacao'),
      pareamento: t('valor-pareamento'),
      exigir: t('valor-exigir'),
      token: t('valor-token'),
      porta: t('valor-porta'),
      origens: t('valor-origens'),
      versao: t('valor-versao'),
      interruptor: document.getElementById('interruptor').getAttribute('aria-checked'),
      listaVazia: visivel('lista-vazia'),
      tabela: visivel('tabela-certificados'),
      linhas: [...document.querySelectorAll('#linhas-certificados tr')].map(
        (tr) => [...tr.cells].map((td) => td.textContent)),
      senha: document.getElementById('senha').value,
      arquivo: visivel('zona-arquivo') ? t('nome-arquivo') : null,
    };
  });
}

export const toasts = (page, tipo) =>
  page.locator(`#toasts .toast.${tipo}`).allTextContents();

// Waits until a toast of the kind with exactly this text is shown.
export async function esperarToast(page, tipo, texto) {
  await ate(async () => (await toasts(page, tipo)).includes(texto),
            `toast ${tipo} ${JSON.stringify(texto)}`);
}

export async function abrirPagina(contexto, base) {
  const page = await contexto.newPage();
  // Playwright starts intercepting file pickers when the first listener is added, without
  // waiting for the browser to agree: a listener added only at the click can miss the picker.
  page.on('filechooser', () => {});
  await page.goto(base + '/');
  await ate(async () => (await estado(page)).situacao === 'agente ativo', 'page data loaded');
  return page;
}
