// The transfers, newest first: a progress bar with percentage, rate and
// time left while the copy runs, fed by its stream, and the outcome once
// it ended. A failed copy shows the copy program's last words; a failed
// upload of a file offers to send the rest of it (Resume). Browsers
// keep only a few connections to one host, so at most a few streams are
// followed at once and the rest wait their turn; otherwise the page's own
// requests would queue behind them.
import { h } from '../dom.js';
import { followEvents, request } from '../api.js';
import { TransferReading } from './progress.js';
import { forgetTransferRecord, placeText, transferRecord } from './records.js';

const MAX_FOLLOWED = 3;
// How long a dropped stream waits before it is opened again.
const STREAM_RETRY_MS = 1000;

const OUTCOME_TEXT = { running: 'copying', done: 'done', failed: 'failed', refused: 'refused', lost: 'no record' };
const OUTCOME_CLASS = { running: 'running', done: 'done', failed: 'failed', refused: 'failed', lost: 'attention' };

function titleOf(name, record) {
  if (!record) return `Transfer ${name}`;
  const kind = record.fileType === 'directory' ? 'Folder' : 'File';
  const rest = record.resumes ? ' (resumed)' : '';
  return `${kind} ${placeText(record.source)} → ${placeText(record.dest)}${rest}`;
}

// Shows where one transfer stands: its outcome, bar, figures and message.
function renderTransfer(item) {
  const { reading, name } = item;
  const outcome = item.refusal ? 'refused' : item.lost ? 'lost' : reading.outcome;
  item.state.className = `state state-${OUTCOME_CLASS[outcome]}`;
  item.state.textContent = OUTCOME_TEXT[outcome];
  item.el.dataset.outcome = outcome;
  item.el.classList.toggle('transfer-done', outcome !== 'running');
  const showBar = outcome === 'running' || outcome === 'done' || (outcome === 'failed' && reading.percent !== null);
  item.progress.hidden = !showBar;
  if (reading.percent === null) item.bar.removeAttribute('value');
  else item.bar.value = reading.percent;
  item.bar.setAttribute('aria-valuetext', reading.figures() || OUTCOME_TEXT[outcome]);
  item.figures.textContent = item.waitingTurn ? 'Waiting for another transfer\'s progress to end…' : reading.figures();
  let message = '';
  if (outcome === 'refused') message = item.refusal;
  else if (outcome === 'failed') message = reading.failureMessage();
  else if (outcome === 'lost') message = 'Its progress file is gone (deleted, or Vantrel started again).';
  item.message.textContent = message;
  item.message.className = `transfer-message ${outcome === 'lost' ? 'hint' : 'error'}`;
  item.message.hidden = !message;
  item.remove.hidden = outcome === 'running';
  item.resume.hidden = !(outcome === 'failed' && isResumable(item.record)) || Boolean(item.resumedBy);
  item.resume.setAttribute('aria-label', `Resume ${titleOf(name, item.record)}: send the rest of the file`);
  item.resumedNote.textContent = item.resumedBy ? `Resumed as ${item.resumedBy}.` : (reading.resumedAt ?? '');
  item.resumedNote.hidden = !item.resumedNote.textContent;
  item.remove.setAttribute('aria-label', `Delete the record of ${titleOf(name, item.record)}`);
}

// An upload of one file from the workstation: what a cut leaves can be
// completed.
const isResumable = (record) => Boolean(record && record.source?.system === 'local' &&
  record.dest?.system !== 'local' && record.fileType === 'file');

// One transfer's entry with its parts; `onRemove(item)` deletes its record,
// `onResume(item)` sends the rest of a failed upload.
function transferItem(name, onRemove, onResume) {
  const record = transferRecord(name);
  const refusal = record?.refusal ?? null;
  const title = titleOf(name, record);
  const item = { name, record, refusal, reading: new TransferReading(), lost: false, waitingTurn: !refusal,
    resumedBy: record?.resumedBy ?? null };
  item.state = h('span', { role: 'status' });
  item.bar = h('progress', { max: 100, 'aria-label': `Progress of ${title}` });
  item.figures = h('span', { class: 'transfer-figures' });
  item.progress = h('div', { class: 'transfer-progress' }, item.bar, item.figures);
  item.message = h('p', { class: 'transfer-message' });
  item.remove = h('button', { type: 'button', class: 'secondary', onclick: () => onRemove(item) }, 'Delete');
  item.resume = h('button', { type: 'button', class: 'resume', hidden: true, onclick: () => onResume(item) }, 'Resume');
  item.resumedNote = h('p', { class: 'transfer-note hint', hidden: true });
  item.el = h('li', { class: 'transfer', dataset: { stream: name }, 'aria-label': title },
    h('header', {}, h('h3', {}, title), item.state, item.resume, item.remove), item.resumedNote, item.progress,
    item.message);
  return item;
}

// Follows the transfer's stream until it ends or is refused; `onEnd` runs
// once then.
function followStream(item, onEnd) {
  item.waitingTurn = false;
  let source = null;
  const finish = () => {
    source?.close();
    if (item.source !== source) return;
    item.source = null;
    onEnd();
  };
  // A refused stream (the stream file is gone) ends here; one that drops
  // is opened again, and the stream starts again from its start.
  source = followEvents(`/file-manager/stream?outFile=${encodeURIComponent(item.name)}`, {
    retryMs: STREAM_RETRY_MS,
    onOpen: () => item.reading.reset(),
    onMessage: (data) => {
      const ended = item.reading.add(data);
      renderTransfer(item);
      if (ended) finish();
    },
    onEnd: () => {
      item.lost = true;
      renderTransfer(item);
      finish();
    },
  });
  item.source = source;
  renderTransfer(item);
}

export function transferList({ report, resumeUpload }) {
  const list = h('ul', { class: 'transfers', 'aria-label': 'Transfers' });
  const empty = h('p', { class: 'hint' }, 'No transfers yet.');
  const items = new Map();
  const waiting = [];
  let followed = 0;
  let stopped = false;

  const element = h('section', { class: 'panel', 'aria-labelledby': 'transfers-title' },
    h('h2', { id: 'transfers-title' }, 'Transfers'), empty, list);

  const refreshEmpty = () => { empty.hidden = items.size > 0; };

  function followNext() {
    while (!stopped && followed < MAX_FOLLOWED && waiting.length) follow(waiting.shift());
  }

  function follow(item) {
    if (!items.has(item.name)) return followNext();
    followed += 1;
    followStream(item, () => {
      followed -= 1;
      followNext();
    });
  }

  async function remove(item) {
    try {
      await request(`/file-manager/delete-stream-file?file=${encodeURIComponent(item.name)}`, { method: 'DELETE' });
    } catch (error) {
      report(error);
      return;
    }
    forgetTransferRecord(item.name);
    const next = item.el.nextElementSibling ?? item.el.previousElementSibling;
    item.el.remove();
    items.delete(item.name);
    refreshEmpty();
    (next?.querySelector('button:not([hidden])') ?? list.closest('main'))?.focus();
  }

  // The rest of a failed upload goes as a transfer of its own, at the top.
  async function resume(item) {
    item.resume.disabled = true;
    item.resume.textContent = 'Resuming…';
    try {
      const name = await resumeUpload(item.name, item.record);
      item.resumedBy = name;
      renderTransfer(item);
      const added = add(name);
      added.el.tabIndex = -1;
      added.el.focus();
    } catch (error) {
      report(error);
    } finally {
      item.resume.disabled = false;
      item.resume.textContent = 'Resume';
    }
  }

  function add(name, { atTop = true } = {}) {
    if (items.has(name)) return items.get(name);
    const item = transferItem(name, remove, resume);
    items.set(name, item);
    if (atTop) list.prepend(item.el);
    else list.append(item.el);
    refreshEmpty();
    renderTransfer(item);
    if (!item.refusal) {
      waiting.push(item);
      followNext();
    }
    return item;
  }

  return {
    element,
    add,
    has: (name) => items.has(name),
    stop() {
      stopped = true;
      for (const item of items.values()) item.source?.close();
    },
  };
}
