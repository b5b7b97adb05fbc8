// Reads a transfer's stream, one server-sent line at a time: the upload
// estimate Vantrel writes first, the copy program's progress lines (scp's
// "name 45% 172MB 57.3MB/s 00:03 ETA", rsync's "1,048,576 45% 10.00MB/s
// 0:00:05"), its other output, and the closing event. No DOM here: node's
// tests load it as the page does.

export const COMPLETE_EVENT = '===== File Transfer Complete =====';
export const ERROR_EVENT = '===== File Transfer Error =====';

const RESUMED = /^Resuming at [\d,]+ of [\d,]+ bytes/;
const ESTIMATE = /^upload-est-(.+?) \(HH:MM:SS\)-upload-est/;
const PERCENT = /(?:^|\s)(\d{1,3})%(?=\s|$)/g;
const RATE = /(\d+(?:[.,]\d+)?)\s*([kKMGT]?i?B)\/s/;
const ETA = /(\d+:\d\d(?::\d\d)?|--:--)\s*ETA/;
const CLOCK = /\s(\d+:\d\d:\d\d)(?=\s|$)/;

// { percent, rate, timeLeft } of a progress line, or null for other text.
export function parseProgress(line) {
  const matches = [...String(line).matchAll(PERCENT)];
  if (!matches.length) return null;
  const last = matches.at(-1);
  const percent = Math.min(100, Number(last[1]));
  const after = line.slice(last.index + last[0].length);
  const rate = RATE.exec(after);
  const eta = ETA.exec(after);
  // rsync prints the time left without a word while it copies, and the
  // time taken once at 100 %.
  const clock = !eta && percent < 100 ? CLOCK.exec(after) : null;
  let timeLeft = eta?.[1] ?? clock?.[1] ?? null;
  if (timeLeft === '--:--') timeLeft = null;
  const progress = { percent, rate: rate ? `${rate[1]} ${rate[2]}/s` : null, timeLeft: percent >= 100 ? null : timeLeft };
  // scp redraws its line without a line break, so its last words when a
  // copy breaks ("lost connection") follow the last "ETA" on the same line.
  const rest = eta ? after.slice(eta.index + eta[0].length).trim() : '';
  return rest ? { ...progress, rest } : progress;
}

// "00:03" -> "0:03 left", "1:02:03" -> "1:02:03 left".
export function timeLeftText(timeLeft) {
  return timeLeft ? `${timeLeft.replace(/^0(\d:)/, '$1')} left` : '';
}

// One transfer's state, rebuilt from the start whenever the stream is
// replayed (a reconnect sends the whole file again).
export class TransferReading {
  constructor() { this.reset(); }

  reset() {
    this.estimate = null;
    this.percent = null;
    this.rate = null;
    this.timeLeft = null;
    this.output = [];
    this.outcome = 'running';
    this.resumedAt = null;
  }

  // Takes one event's text; answers true when it ended the transfer.
  add(data) {
    let line = String(data).replace(/\n$/, '');
    if (line === COMPLETE_EVENT || line === ERROR_EVENT) {
      this.outcome = line === COMPLETE_EVENT ? 'done' : 'failed';
      if (this.outcome === 'done') this.percent = 100;
      this.timeLeft = null;
      return true;
    }
    const estimate = ESTIMATE.exec(line);
    if (estimate) {
      this.estimate = estimate[1];
      line = line.slice(estimate[0].length);
    }
    // A resumed upload says first where it carries on from.
    if (this.resumedAt === null && RESUMED.test(line)) {
      this.resumedAt = line.trim();
      return false;
    }
    const progress = parseProgress(line);
    if (progress) {
      this.percent = progress.percent;
      this.rate = progress.rate ?? this.rate;
      this.timeLeft = progress.timeLeft;
      if (progress.rest) this.output.push(progress.rest);
    } else if (line.trim()) {
      this.output.push(line.trim());
    }
    return false;
  }

  // Why a failed copy failed, in the copy program's own last words.
  failureMessage() {
    const words = this.output.slice(-3).join('\n');
    return words || 'The copy ended with an error and printed no reason.';
  }

  // "45 % · 57.3 MB/s · 0:03 left", or what is known before progress shows.
  figures() {
    if (this.percent === null) {
      if (this.outcome !== 'running') return '';
      return this.estimate ? `Starting; estimated time ${this.estimate}` : 'Starting…';
    }
    return [`${this.percent} %`, this.rate, timeLeftText(this.timeLeft)].filter(Boolean).join(' · ');
  }
}

// Stream files in number order, newest first.
export function newestFirst(names) {
  const number = (name) => Number(/^stream_(\d+)\.txt$/.exec(name)?.[1] ?? -1);
  return [...names].sort((a, b) => number(b) - number(a));
}
