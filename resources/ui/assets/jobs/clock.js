// Time arithmetic behind the countdowns on the Jobs page: the Kerberos
// ticket's remaining life, a job's wall time, and the clock texts shown for
// both. Pure functions of their arguments (no DOM, no Date.now inside), so
// node's test runner checks them directly.

const MINUTE_MS = 60_000;

// Milliseconds since 1970 of an ISO-8601 UTC text, or null for "", null
// or a text that is not a time.
export function instantOf(text) {
  if (typeof text !== 'string' || !text.trim()) return null;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms : null;
}

// "2 h 05 min", "12 min", "45 s", for a remaining span; "0 s" once past.
export function spanText(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = String(minutes % 60).padStart(2, '0');
  if (hours < 48) return `${hours} h ${rest} min`;
  return `${Math.floor(hours / 24)} d ${hours % 24} h`;
}

// "HH:MM" of an instant in the viewer's own time zone.
export function clockText(ms, zone) {
  return new Date(ms).toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit', hour12: false, timeZone: zone });
}

// How a ticket or job stands against its end: 'ended', 'urgent' (at most 5
// minutes left), 'soon' (at most 15), or 'fine'.
export function urgencyOf(leftMs) {
  if (leftMs <= 0) return 'ended';
  if (leftMs <= 5 * MINUTE_MS) return 'urgent';
  if (leftMs <= 15 * MINUTE_MS) return 'soon';
  return 'fine';
}

// The ticket's state for the sign-in panel: { state, leftMs } where state is
// 'unknown' (no expiry known), 'ended', 'renew' (sign in again now: at most
// `renewMinutes` left) or 'valid'.
export function ticketState(expiresText, now, renewMinutes = 15) {
  const expires = instantOf(expiresText);
  if (expires === null) return { state: 'unknown', leftMs: null };
  const leftMs = expires - now;
  if (leftMs <= 0) return { state: 'ended', leftMs: 0 };
  return { state: leftMs <= renewMinutes * MINUTE_MS ? 'renew' : 'valid', leftMs };
}

// Minutes of a cache record's "minutes_left", or null where the scheduler
// gave none ("--", "N/A", "").
export function minutesOf(value) {
  if (value === '' || value === null || value === undefined) return null;
  const minutes = Number(value);
  return Number.isFinite(minutes) ? minutes : null;
}

// Follows each job's end between two cache readings: the end is fixed when
// a reading's "minutes_left" changes and counted down locally in between,
// so the countdown moves every second instead of once per refresh.
export class WallClock {
  constructor() { this.ends = new Map(); }

  endOf(key, minutesLeft, now) {
    const minutes = minutesOf(minutesLeft);
    if (minutes === null) {
      this.ends.delete(key);
      return null;
    }
    const known = this.ends.get(key);
    if (known && known.minutes === minutes) return known.end;
    const end = now + minutes * MINUTE_MS;
    this.ends.set(key, { minutes, end });
    return end;
  }
}
