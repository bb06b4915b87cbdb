// The runtime set-up window's script, inlined into its page at build time.

import { host } from '../host';
import { RuntimeRows, type SetupRun, isSetupRun, pageTexts, rowLook, statusText, viewOf } from './model';

const { texts, lang } = pageTexts(window.location.search);
document.documentElement.lang = lang;
const $ = (id: string) => document.getElementById(id)!;
$('title').textContent = texts.title;
$('subtitle').textContent = texts.subtitle;
$('overall-label').textContent = texts.overall;
$('overall-figure').textContent = '0%';
$('close').textContent = texts.close;
$('retry').textContent = texts.retry;
$('hide').textContent = texts.hide;

const rows = new RuntimeRows();
let run: SetupRun | null = null;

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
  const view = viewOf(rows, run);
  // A failed runtime is never reported as completion: the page says what failed and what comes
  // next, offers another run, and stays until the user closes it.
  $('overall').classList.toggle('finished', view === 'done');
  $('overall').classList.toggle('failed', view === 'failed');
  if (view === 'failed') $('subtitle').textContent = texts.subtitleFailed;
  else if (view === 'done') $('subtitle').textContent = texts.subtitleDone;
  else if (view === 'continuing') $('subtitle').textContent = texts.subtitleContinuing;
  else if (run?.running) $('subtitle').textContent = texts.subtitle;
  $('close').hidden = view !== 'failed';
  $('retry').hidden = view !== 'failed';
  $('hide').hidden = view !== 'continuing';
  report(view);
  requestAnimationFrame(grow);
}

// The window grows with its text: what the rows cannot show is added to its height (the host
// keeps it within the screen, where the rows scroll instead).
let asked = 0;
function grow() {
  const list = $('rows');
  const hidden = list.scrollHeight - list.clientHeight;
  const wanted = window.innerHeight + hidden;
  if (hidden <= 0 || wanted <= asked) return;
  asked = wanted;
  host.currentWindow().setSize(window.innerWidth, wanted).catch((e) => console.error('[RuntimeSetup] resize failed:', e));
}

// What the window shows goes to the program's log whenever it changes, so what a user saw can be
// told afterwards: the view, each row's stage (* when it shows an error text) and the buttons.
let reported = '';
function report(view: string) {
  const shown = rows.rows().map((r) => `${r.name}:${r.stage ?? ''}${r.error ? '*' : ''}`);
  const buttons = ['hide', 'retry', 'close'].filter((id) => !$(id).hidden);
  const line = `view=${view} rows=${shown.join(',')} buttons=${buttons.join(',')}`;
  if (line === reported) return;
  reported = line;
  host.invoke('log_channel_frontend_event', { event: 'runtime_setup_view', detail: line }).catch(() => undefined);
}

$('close').addEventListener('click', () => {
  host.currentWindow().close().catch((e) => console.error('[RuntimeSetup] close failed:', e));
});
// Hidden, not closed: a failure later in the run brings the window back.
$('hide').addEventListener('click', () => {
  host.currentWindow().hide().catch((e) => console.error('[RuntimeSetup] hide failed:', e));
});
$('retry').addEventListener('click', () => {
  ($('retry') as HTMLButtonElement).disabled = true;
  host
    .invoke('retry_runtime_setup')
    .catch((e) => console.error('[RuntimeSetup] retry failed:', e))
    .finally(() => {
      ($('retry') as HTMLButtonElement).disabled = false;
    });
});

async function start() {
  await host.listen('runtime-install-progress', ({ payload }) => {
    if (rows.update(payload)) redraw();
  });
  await host.listen('runtime-setup-state', ({ payload }) => {
    if (!isSetupRun(payload)) return;
    run = payload;
    redraw();
  });
  // What was sent before this page listened comes again, as events in their place among the rest.
  await host.invoke('get_runtime_setup_state');
}

start().catch((e) => console.error('[RuntimeSetup] start failed:', e));
