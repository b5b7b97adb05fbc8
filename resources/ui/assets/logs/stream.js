// Follows one of Vantrel's logs over server-sent events, read with this
// tab's token.
//
// Vantrel streams one log at a time: opening a stream ends whichever was
// live before, in this tab or another. A stream that the server ends is
// therefore not reopened automatically (two tabs would keep taking the
// stream from each other); the page offers to resume it instead.
import { followEvents, request } from '../api.js';

export class LogStream {
  // onRecord(record) gets each parsed record; onState(state, name) gets
  // 'opening', 'live', 'ended' (the server stopped it), 'failed' (it could
  // not be opened) and 'stopped' (we stopped it).
  constructor({ onRecord, onState }) {
    this.onRecord = onRecord;
    this.onState = onState;
    this.source = null;
    this.generation = 0;
    // Closing or leaving the tab while following a log ends the stream on
    // the server. (By pagehide the browser has already dropped the stream.)
    this.release = () => {
      if (this.closeSource()) this.stopOnServer(true);
    };
    window.addEventListener('beforeunload', this.release);
  }

  // Starts following `name`; with `reload` the whole file is sent first.
  async open(name, { reload = false } = {}) {
    const generation = ++this.generation;
    this.closeSource();
    this.onState('opening', name);
    await this.stopOnServer(false);
    if (generation !== this.generation) return;

    const query = new URLSearchParams({ name });
    if (reload) query.set('reload', '1');
    const source = followEvents(`/logstream?${query}`, {
      onOpen: () => this.onState('live', name),
      onMessage: (data) => this.deliver(data),
      onEnd: ({ opened }) => {
        if (this.source !== source) return;
        this.source = null;
        this.onState(opened ? 'ended' : 'failed', name);
      },
    });
    this.source = source;
  }

  // Stops following; `leaving` also stops listening for the page's end.
  async close({ leaving = false } = {}) {
    this.generation++;
    const wasOpen = this.closeSource();
    if (leaving) window.removeEventListener('beforeunload', this.release);
    if (wasOpen) {
      this.onState('stopped');
      await this.stopOnServer(leaving);
    }
  }

  deliver(data) {
    let record;
    try {
      record = JSON.parse(data);
    } catch {
      return;
    }
    if (record && typeof record === 'object') this.onRecord(record);
  }

  closeSource() {
    if (!this.source) return false;
    this.source.close();
    this.source = null;
    return true;
  }

  // Ends the stream on the server side too, so its request stops waiting.
  async stopOnServer(keepalive) {
    try {
      await request('/logstream', { method: 'DELETE', keepalive });
    } catch {
      // a tab that is not signed in or a stopped Vantrel has nothing to end
    }
  }
}
