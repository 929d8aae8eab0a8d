// Drives the console in one headless Chromium for console_browser_test: one
// JSON command a line on standard input, one JSON answer a line on standard
// output. puppeteer-core comes from the folder in VESK_PUPPETEER_DIR.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, delimiter } from 'node:path';
import { createInterface } from 'node:readline';

const require = createRequire(join(process.env.VESK_PUPPETEER_DIR, 'package.json'));
const puppeteer = require('puppeteer-core');

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    if (dir && existsSync(join(dir, name))) return join(dir, name);
  }
  throw new Error(name + ' is not on PATH');
}

const profile = mkdtempSync(join(tmpdir(), 'vesk-console-chromium-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--user-data-dir=' + profile];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
let browser = null;
let page = null;
const wait = { timeout: 20000 };

async function show(name) {
  await page.evaluate((n) => { location.hash = n; }, name);
  await page.waitForSelector('#page-' + name + ':not([hidden])', wait);
}

// The row of the table `body` whose first cell is `name`.
async function waitRow(body, name, extra) {
  await page.waitForFunction((b, n, x) => [...document.querySelectorAll('#' + b + ' tr')]
    .some((tr) => tr.cells[0] && tr.cells[0].textContent === n && (!x || tr.querySelector(x))),
  wait, body, name, extra || '');
}

const commands = {
  async open({ url, width, height }) {
    browser = await puppeteer.launch({ executablePath: onPath('chromium'), ignoreDefaultArgs: true,
      args: [...args, 'about:blank'], defaultViewport: { width: width || 1100, height: height || 700 } });
    page = await browser.newPage();
    await page.goto(url);
    await page.evaluate(() => { window.loadedOnce = 'yes'; });
    await page.waitForSelector('#sign-in:not([hidden])', wait);
    return {};
  },
  async signIn({ token }) {
    // By keyboard: the token field has the focus; Enter sends the form.
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'token', wait);
    await page.keyboard.type(token);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#app:not([hidden])', wait);
    await page.waitForFunction(() => document.getElementById('live').textContent === 'live', wait);
    return { who: await page.$eval('#who', (e) => e.textContent) };
  },
  async signOut() {
    await page.click('#sign-out');
    await page.waitForSelector('#sign-in:not([hidden])', wait);
    return {};
  },
  async approve({ name }) {
    await show('pending');
    await waitRow('pending', name, 'button');
    await page.evaluate((n) => [...document.querySelectorAll('#pending tr')]
      .find((tr) => tr.cells[0].textContent === n).querySelector('button').click(), name);
    return {};
  },
  async waitOnline({ name }) {
    await show('nodes');
    await waitRow('nodes', name, 'td.online');
    return { reloaded: await page.evaluate(() => window.loadedOnce !== 'yes') };
  },
  async waitPending({ name }) {
    await show('pending');
    await waitRow('pending', name);
    return {};
  },
  async makeKey() {
    await show('keys');
    await page.focus('#key-reusable');
    await page.keyboard.press('Space');
    await page.click('#key-form button[type=submit]');
    await page.waitForFunction(() => document.getElementById('new-key-text').textContent !== '', wait);
    return { key: await page.$eval('#new-key-text', (e) => e.textContent) };
  },
  async policyFault({ text }) {
    await show('policy');
    // As typing does: the edit is marked, so that the page's own load of the
    // policy in force (still on its way) leaves it.
    await page.$eval('#policy-text', (e, d) => {
      e.value = d;
      e.dispatchEvent(new Event('input', { bubbles: true }));
    }, text);
    await page.click('#policy-form button[type=submit]');
    await page.waitForFunction(() => document.getElementById('policy-fault').textContent !== '', wait);
    return {
      fault: await page.$eval('#policy-fault', (e) => e.textContent),
      caret: await page.$eval('#policy-text', (e) => e.value.slice(0, e.selectionStart).split('\n').length),
    };
  },
  // Fills the issuer form and sends it: the fault it shows, or the new row.
  async addIssuer({ name, url, audience, claims, tags }) {
    await show('issuers');
    await page.$eval('#issuer-fault', (e) => { e.textContent = ''; });
    const fields = [['#issuer-name', name], ['#issuer-url', url], ['#issuer-audience', audience],
      ['#issuer-claims', claims], ['#issuer-tags', tags]];
    for (const [id, value] of fields) {
      await page.$eval(id, (e) => { e.value = ''; });
      await page.type(id, value);
    }
    await page.click('#issuer-form button[type=submit]');
    await page.waitForFunction((n) => document.getElementById('issuer-fault').textContent !== '' ||
      [...document.querySelectorAll('#issuers tr')].some((tr) => tr.cells[0].textContent === n),
    wait, name);
    return { fault: await page.$eval('#issuer-fault', (e) => e.textContent) };
  },
  async check({ from, to, port }) {
    await show('policy');
    await page.$eval('#check-answer', (e) => { e.textContent = ''; });
    for (const [id, value] of [['#check-from', from], ['#check-to', to], ['#check-port', String(port)]]) {
      await page.$eval(id, (e) => { e.value = ''; });
      await page.type(id, value);
    }
    await page.click('#check-form button[type=submit]');
    await page.waitForFunction(() => document.getElementById('check-answer').textContent !== '', wait);
    return { answer: await page.$eval('#check-answer', (e) => e.textContent) };
  },
  // Shows a page; with `rows`, waits until its table has some.
  async page({ name, rows }) {
    await show(name);
    if (rows) {
      await page.waitForFunction((n) => document.querySelectorAll('#' + n + ' tr').length > 0,
        wait, name);
    }
    return {};
  },
  async buttons() {
    return { buttons: await page.$$eval('button', (all) => all
      .filter((b) => b.offsetParent !== null).map((b) => b.textContent)) };
  },
  async viewport({ width, height }) {
    await page.setViewport({ width, height });
    return {};
  },
  async screenshot({ file }) {
    await page.screenshot({ path: file, fullPage: true });
    return {};
  },
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  let answer;
  try {
    const command = JSON.parse(line);
    answer = { ok: true, ...(await commands[command.do](command)) };
  } catch (e) {
    answer = { ok: false, error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
if (browser) await browser.close();
rmSync(profile, { recursive: true, force: true });
