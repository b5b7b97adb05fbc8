// The table of log records: newest at the bottom, coloured by level,
// narrowed by a filter text, and kept scrolled to the end while the user
// is at the end.

const MAX_ROWS = 5000;
const LEVELS = new Set(['debug', 'info', 'warning', 'error', 'critical']);

export class LogTable {
  constructor() {
    this.body = document.createElement('tbody');
    this.element = document.createElement('div');
    this.element.className = 'log-view';
    this.element.innerHTML =
      '<table class="log-table"><thead><tr>' +
      '<th scope="col">Time</th><th scope="col">Level</th>' +
      '<th scope="col">Logger</th><th scope="col">Event</th>' +
      '</tr></thead></table>';
    this.element.firstChild.append(this.body);
    this.filterText = '';
    this.follow = true;
  }

  add(record) {
    const stick = this.follow && this.atEnd();
    const row = this.row(record);
    row.hidden = !this.matches(row);
    this.body.append(row);
    while (this.body.rows.length > MAX_ROWS) this.body.rows[0].remove();
    if (stick) this.scrollToEnd();
  }

  clear() {
    this.body.replaceChildren();
  }

  filter(text) {
    this.filterText = text.trim().toLowerCase();
    for (const row of this.body.rows) row.hidden = !this.matches(row);
    if (this.follow) this.scrollToEnd();
  }

  scrollToEnd() {
    this.element.scrollTop = this.element.scrollHeight;
  }

  get shownCount() {
    let shown = 0;
    for (const row of this.body.rows) if (!row.hidden) shown++;
    return shown;
  }

  row(record) {
    const level = String(record.level ?? '').toLowerCase();
    const row = document.createElement('tr');
    row.className = `level-${LEVELS.has(level) ? level : 'other'}`;
    if (record.tunnel) row.classList.add('tunnel');
    for (const value of [record.timestamp, level, record.logger, eventText(record.event)]) {
      const cell = document.createElement('td');
      cell.textContent = value ?? '';
      row.append(cell);
    }
    return row;
  }

  matches(row) {
    return !this.filterText || row.textContent.toLowerCase().includes(this.filterText);
  }

  atEnd() {
    const view = this.element;
    return view.scrollHeight - view.scrollTop - view.clientHeight < 40;
  }
}

const eventText = (event) => (Array.isArray(event) ? event.join(' ') : event);
