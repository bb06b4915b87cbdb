// The runtime set-up window's script, inlined into its page at build time.

import { host } from '../host';
import { RuntimeRows, pageTexts, rowLook, statusText } from './model';

const { texts, lang } = pageTexts(window.location.search);
document.documentElement.lang = lang;
const $ = (id: string) => document.getElementById(id)!;
$('title').textContent = texts.title;
$('subtitle').textContent = texts.subtitle;
$('overall-label').textContent = texts.overall;
$('overall-figure').textContent = '0%';

const rows = new RuntimeRows();

function el(tag: string, className: string, text?: string): HTMLElement {
  const node = document.createElement(tag);
  node.className = className;
  // Payload texts are shown as text, never as markup.
  if (text !== undefined) node.textContent = text;
  return node;
}

function redraw() {
  const list = $('rows');
  list.replaceChildren(
    ...rows.rows().map((p) => {
      const look = rowLook(p);
      const row = el('div', `row row-${look.color}`);
      row.dataset.name = p.name;
      const head = el('div', 'row-head');
      head.append(el('span', 'row-marker', look.marker), el('span', 'row-name', p.display_name ?? p.name), el('span', 'row-status', statusText(p, texts)));
      const bar = el('div', 'bar');
      const fill = el('div', 'bar-fill');
      fill.style.width = `${look.width}%`;
      bar.append(fill);
      row.append(head, bar);
      if (p.error) row.append(el('div', 'row-error', p.error));
      return row;
    }),
  );
  const overall = rows.overallPercent();
  ($('overall-fill') as HTMLElement).style.width = `${overall}%`;
  $('overall-figure').textContent = `${overall}%`;
  const finished = rows.allEnded();
  // A failed runtime is never reported as completion: the page says what failed and what comes
  // next, and stays until the user closes it.
  const failed = finished && rows.anyFailed();
  $('overall').classList.toggle('finished', finished && !failed);
  $('overall').classList.toggle('failed', failed);
  if (failed) $('subtitle').textContent = texts.subtitleFailed;
  else if (finished) $('subtitle').textContent = texts.subtitleDone;
  $('close').hidden = !failed;
}

$('close').textContent = texts.close;
$('close').addEventListener('click', () => {
  host.currentWindow().close().catch((e) => console.error('[RuntimeSetup] close failed:', e));
});

host
  .listen('runtime-install-progress', ({ payload }) => {
    if (rows.update(payload)) redraw();
  })
  .catch((e) => console.error('[RuntimeSetup] listen runtime-install-progress failed:', e));
