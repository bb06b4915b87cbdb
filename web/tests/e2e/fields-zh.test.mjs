// Every page in zh-CN with the CJK fonts the set-up installs: each text field, text area and
// select is at least as tall as a line of its own text in its own font, so no text is cut. Each
// page is also kept as a screenshot for whoever looks into a failure.

import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startBrowser, startDesktop } from './harness.mjs';

let desktop;
let browser;

before(async () => {
  desktop = await startDesktop();
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
});

/**
 * The fields shown on the page, each with the height inside its padding and the height its text
 * needs there: the line box the field gives its text (in the field's own fonts and line height,
 * a fallback font for CJK text included) and the ink of the text's glyphs, whichever is taller.
 * `overflows` says the field's content is taller than its box, so part of it is cut.
 */
function measureFields(page) {
  return page.evaluate(() => {
    const canvas = document.createElement('canvas').getContext('2d');
    const out = [];
    for (const el of document.querySelectorAll('input, textarea, select, .nv-select-control')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      if (el.matches('input[type=checkbox], input[type=radio], input[type=hidden]')) continue;
      const cs = getComputedStyle(el);
      const text = (el.value || el.placeholder || el.textContent.trim() || '中文').split('\n')[0];
      const line = document.createElement('div');
      for (const p of ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'lineHeight']) line.style[p] = cs[p];
      line.style.cssText += ';position:absolute;left:-9999px;top:0;white-space:pre;padding:0;border:0;margin:0';
      line.textContent = text;
      document.body.appendChild(line);
      const lineBox = line.getBoundingClientRect().height;
      line.remove();
      canvas.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const m = canvas.measureText(text);
      const ink = m.actualBoundingBoxAscent + m.actualBoundingBoxDescent;
      const inner = el.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
      out.push({
        what: `${el.tagName.toLowerCase()}.${el.className}`,
        text: text.slice(0, 20),
        inner,
        needed: Math.max(lineBox, ink),
        // A text area scrolls its later lines by design; a one-line field must hold all it has.
        overflows: el.tagName !== 'TEXTAREA' && el.scrollHeight > el.clientHeight + 1,
      });
    }
    return out;
  });
}

function clipped(fields) {
  return fields.filter((f) => f.overflows || f.inner + 0.5 < f.needed);
}

function describeField(f) {
  return `${f.what} "${f.text}" is ${f.inner}px inside, its text needs ${f.needed}px${f.overflows ? ' and overflows' : ''}`;
}

async function check(path, label, prepare = async () => {}) {
  const page = await browser.open();
  await page.goto(desktop.pageUrl(path, label));
  await page.waitForLoadState('load');
  await prepare(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  const fields = await measureFields(page);
  const cut = clipped(fields).map(describeField);
  if (cut.length > 0) {
    // Kept for whoever looks into the failure; a passing page leaves nothing behind.
    const shot = join(mkdtempSync(join(tmpdir(), 'norvel-fields-zh-')), `${label}.png`);
    await page.screenshot({ path: shot });
    cut.push(`screenshot: ${shot}`);
  }
  assert.deepEqual(cut, [], `${path}: fields shorter than their text`);
  await page.close();
  return fields;
}

describe('pages in zh-CN', () => {
  test('settings page', async () => {
    const fields = await check('/settings.html', 'settings', (p) => p.getByText('当前语言：简体中文').waitFor());
    assert.ok(fields.length >= 2);
  });

  test('MCP page', async () => {
    const fields = await check('/mcp.html', 'mcp', (p) => p.getByText('已配置的 MCP').waitFor());
    assert.ok(fields.some((f) => f.what.startsWith('textarea')));
  });

  test('plugins page with its configuration form', async () => {
    const fields = await check('/plugins.html', 'plugins', async (p) => {
      await p.getByText('文件监控配置').waitFor();
      await p.getByRole('button', { name: '新建配置' }).first().click();
      await p.getByRole('dialog').waitFor();
    });
    assert.ok(fields.some((f) => f.what.includes('nv-select')));
  });

  test('skills, updater and main pages', async () => {
    await check('/skills.html', 'skills', (p) => p.getByText('已安装的 Skills').waitFor());
    await check('/updater.html?mode=update', 'updater', (p) => p.getByText('发现新版本').first().waitFor());
    await check('/', 'main');
  });

  test('a field squeezed below its text is found, even when it is only a few pixels short', async () => {
    const page = await browser.open();
    await page.goto(desktop.pageUrl('/settings.html', 'settings'));
    await page.getByText('当前语言：简体中文').waitFor();
    assert.deepEqual(clipped(await measureFields(page)), []);
    await page.addStyleTag({ content: '#base-url { min-height: 0; height: 14px; } #nats-url { min-height: 0; height: 28px; }' });
    const found = clipped(await measureFields(page)).map((f) => f.text);
    assert.equal(found.length, 2, JSON.stringify(found));
    await page.close();
  });
});
