// Moving data between the workstation and the systems: two sides, a start,
// and every transfer's progress and outcome, followed again after a reload
// from the stream files Vantrel keeps until its next start.
import { h } from '../dom.js';
import { getJSON, ApiError, request } from '../api.js';
import { report } from '../banner.js';
import { startTransfer, transferForm } from '../files/transfer_form.js';
import { transferList } from '../files/transfer_list.js';
import { newestFirst } from '../files/progress.js';
import { keepOnlyTransferRecords, keepTransferRecord, transferRecord } from '../files/records.js';

const listed = async () => (await getJSON('/file-manager/active-transfers'))?.results ?? [];

export const filesPage = {
  name: 'file-manager',
  title: 'File manager',
  mount(container) {
    let gone = false;
    // The rest of a failed upload, as a transfer of its own that says which
    // one it completes.
    const resumeUpload = async (failed, { source, dest }) => {
      const answer = await request('/file-manager/resume', { method: 'POST', json: { source, dest } });
      const name = answer?.results?.outFile;
      if (!name) throw new Error('Vantrel did not say which transfer carries on with the upload.');
      keepTransferRecord(name, { source, dest, fileType: 'file', resumes: failed });
      keepTransferRecord(failed, { ...transferRecord(failed), resumedBy: name });
      return name;
    };
    const transfers = transferList({ report, resumeUpload });
    const formSection = h('section', { class: 'panel', 'aria-labelledby': 'copy-title' },
      h('h2', { id: 'copy-title' }, 'Copy'), h('p', { class: 'hint' }, 'Loading the systems…'));

    // A refused transfer still leaves an empty stream file that no copy
    // will ever end; the one that appeared with the refusal is marked as
    // refused, so that a reload shows the refusal instead of following a
    // stream that never ends.
    const start = async (source, dest) => {
      const before = new Set(await listed().catch(() => []));
      let started;
      try {
        started = await startTransfer(source, dest);
      } catch (error) {
        if (error instanceof ApiError && error.status === 400) {
          const fresh = (await listed().catch(() => [])).filter((name) => !before.has(name) && !transferRecord(name));
          if (fresh.length === 1) {
            keepTransferRecord(fresh[0], { source, dest, refusal: error.message });
            transfers.add(fresh[0]);
          }
        }
        throw error;
      }
      keepTransferRecord(started.outFile, { source, dest, fileType: started.fileType });
      transfers.add(started.outFile);
    };

    Promise.all([getJSON('/get-systems-info'), listed()])
      .then(([info, names]) => {
        if (gone) return;
        const systems = Object.keys(info?.results?.systems ?? {});
        formSection.replaceChildren(h('h2', { id: 'copy-title' }, 'Copy'),
          transferForm({ systems, onStart: start }).element);
        keepOnlyTransferRecords(names);
        for (const name of newestFirst(names)) transfers.add(name, { atTop: false });
      })
      .catch((error) => {
        formSection.replaceChildren(h('h2', { id: 'copy-title' }, 'Copy'),
          h('p', { class: 'error', role: 'alert' }, `The systems and transfers could not be loaded: ${error.message}`));
      });
    container.append(h('h1', {}, 'File manager'), formSection, transfers.element);
    return () => {
      gone = true;
      transfers.stop();
    };
  },
};
