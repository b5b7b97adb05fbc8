// The folder each side last showed, per system ("local" for this
// workstation), so that coming back to the File manager, or choosing a
// system again, opens where the user was. Kept in this browser's local
// storage beside the transfer records: it is the page's own view state,
// like a file manager's window, and the browser Vantrel opens is the same
// from one run to the next; nothing on the server needs to know it.
const KEY = 'vantrel.files.folders';

function readAll() {
  try {
    const all = JSON.parse(localStorage.getItem(KEY) ?? '{}');
    return all && typeof all === 'object' ? all : {};
  } catch {
    return {};
  }
}

// The folder to open for `system`: the last one shown, else its home.
export const lastFolder = (system) => {
  const folder = readAll()[system];
  return typeof folder === 'string' ? folder : '~';
};

export function rememberFolder(system, folder) {
  try {
    localStorage.setItem(KEY, JSON.stringify({ ...readAll(), [system]: folder }));
  } catch {
    // storage full or refused: the next visit starts at home, nothing else is lost
  }
}
