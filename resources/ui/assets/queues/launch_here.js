// "Launch here" hands a recommendation to the Jobs page through this tab's
// session storage: the Jobs page builds its launch form only once the
// systems and applications have loaded, and takes the place then. A place
// is used once, so a later visit to the Jobs page starts as usual.
const KEY = 'vantrel.launch.place';

export function rememberLaunchPlace({ system, nodeType, queue }) {
  sessionStorage.setItem(KEY, JSON.stringify({ system, nodeType, queue }));
}

export function takeLaunchPlace() {
  const text = sessionStorage.getItem(KEY);
  sessionStorage.removeItem(KEY);
  try {
    const place = JSON.parse(text ?? 'null');
    return place && typeof place.system === 'string' ? place : null;
  } catch {
    return null;
  }
}
