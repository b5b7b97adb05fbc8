// The Queues page's bars and filter body, the file manager's reading of a
// transfer stream and its shown folder names, as plain functions; the
// browser tests drive the same modules against the sandbox.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { criteriaRefusal, filterCriteria, rankingRows } from '../../resources/ui/assets/queues/bars.js';
import { COMPLETE_EVENT, ERROR_EVENT, TransferReading, newestFirst, parseProgress }
  from '../../resources/ui/assets/files/progress.js';
import { joinPath, listUrl, shownName, sizeText } from '../../resources/ui/assets/files/folder_browser.js';
import { readEvents } from '../../resources/ui/assets/api.js';

// A body that arrives in the given pieces, as a slow stream would.
const bodyOf = (pieces) => new ReadableStream({
  start(controller) {
    for (const piece of pieces) controller.enqueue(new TextEncoder().encode(piece));
    controller.close();
  },
});

describe('the live streams read with fetch', () => {
  test('events are delivered whole, however the body is cut, whatever the line breaks', async () => {
    const cases = [
      [['data: one\n\n'], ['one']],
      [['data: a\r', '\ndata:b\r\n', '\r\n'], ['a\nb']],
      [[': kept alive\n\ndata: x', 'y\n', '\n', 'data: z\r\rdata: late'], ['xy', 'z']],
      [['event: ignored\nid: 3\ndata: ü', '\n\n'], ['ü']],
      [['data:\n\n', '\n\n'], ['']],
    ];
    for (const [pieces, wanted] of cases) {
      const seen = [];
      await readEvents(bodyOf(pieces), (data) => seen.push(data));
      assert.deepEqual(seen, wanted, JSON.stringify(pieces));
    }
  });
});

describe('ranking bars', () => {
  test('waits are drawn against the longest, shares as their percentage, figures always as text', () => {
    const rows = rankingRows([
      { system: 'A', queue: 'q1', node_type: 'cpu', avg_wait_time: 0.5, subproject: 'P1', cost: 23.04 },
      { system: 'B', queue: 'q2', node_type: 'gpu', avg_wait_time: 2, subproject: '', cost: null },
      { system: 'C', queue: 'q3', node_type: 'cpu', avg_wait_time: 1.25, subproject: 'P3', cost: 250 },
    ]);
    assert.deepEqual(rows.map((r) => [r.rank, r.wait.text, r.wait.width]),
      [[1, '0.5 h', 25], [2, '2 h', 100], [3, '1.25 h', 62.5]]);
    assert.deepEqual(rows.map((r) => [r.share.text, r.share.width]), [
      ['23.04 % of P1', 23.04], ['not known (no usage report for this account)', null], ['250 % of P3', 100]]);
  });

  test('the no-statistics answer ("?" everywhere) draws no bar and says so', () => {
    const [row] = rankingRows([{ system: 'A', queue: 'default', node_type: 'cpu', avg_wait_time: '?',
      subproject: '?', cost: '?' }]);
    assert.deepEqual([row.wait, row.share.width], [{ text: 'no statistics', width: null }, null]);
    assert.deepEqual(rankingRows(null), []);
  });
});

describe('filter body', () => {
  test('empty fields set no condition, numbers keep their comparison', () => {
    const criteria = filterCriteria({ cpu: ' 4 ', cpu_op: '==', ram: '', gpu: '0', arch: 'All', cudaVersion: '',
      systems: ['SandSlurm'], accounts: ' a1, ,a2 ' });
    assert.deepEqual(criteria, {
      cpu: { value: 4, operator: '==' }, ram: { value: null, operator: '>=' }, gpu: { value: 0, operator: '>=' },
      gpu_ram: { value: null, operator: '>=' }, arch: { value: 'All' },
      cudaVersion: { value: null, operator: '>=' }, systems: { value: ['SandSlurm'] },
      accounts: { value: ['a1', 'a2'] } });
    assert.equal(criteriaRefusal(criteria), null);
  });

  test('a number the filter cannot use is refused in its field', () => {
    for (const [values, field] of [[{ cpu: 'four' }, 'cpu'], [{ ram: '-1' }, 'ram'], [{ gpu_ram: '1e999' }, 'gpu_ram']]) {
      assert.equal(criteriaRefusal(filterCriteria(values))?.field, field, JSON.stringify(values));
    }
  });
});

describe('transfer stream', () => {
  test('progress lines of scp and rsync give percentage, rate and time left', () => {
    const cases = [
      ['big.bin                     45%  172MB  57.3MB/s   00:03 ETA', { percent: 45, rate: '57.3 MB/s', timeLeft: '00:03' }],
      ['big.bin                    100%  381MB  95.3MB/s   00:04    ', { percent: 100, rate: '95.3 MB/s', timeLeft: null }],
      ['a 50% b.bin                 7%   12MB   0.0KB/s   --:-- ETA', { percent: 7, rate: '0.0 KB/s', timeLeft: null }],
      ['     1,048,576  45%   10.00MB/s    0:00:05', { percent: 45, rate: '10.00 MB/s', timeLeft: '0:00:05' }],
      ['    33,554,432 100%   12.50MB/s    0:00:02 (xfr#1, to-chk=0/1)', { percent: 100, rate: '12.50 MB/s', timeLeft: null }],
    ];
    for (const [line, expected] of cases) assert.deepEqual(parseProgress(line), expected, line);
    for (const other of ['sending incremental file list', 'scp: /x: No such file or directory', '50%off.txt'])
      assert.equal(parseProgress(other), null, other);
  });

  test('a successful copy: the estimate first, progress, then done at 100 %', () => {
    const reading = new TransferReading();
    assert.equal(reading.figures(), 'Starting…');
    reading.add('upload-est-0:00:10 (HH:MM:SS)-upload-estbig.bin   12%   48MB  48.0MB/s   00:07 ETA\n');
    assert.equal(reading.estimate, '0:00:10');
    assert.equal(reading.figures(), '12 % · 48.0 MB/s · 0:07 left');
    assert.equal(reading.add(COMPLETE_EVENT), true);
    assert.deepEqual([reading.outcome, reading.percent], ['done', 100]);
  });

  test('a failed copy is failed with the copy program\'s last words, whatever progress it showed', () => {
    const reading = new TransferReading();
    reading.add('upload-est-0:01:05 (HH:MM:SS)-upload-est\n');
    assert.equal(reading.figures(), 'Starting; estimated time 0:01:05');
    reading.add('big.bin   99%  380MB  90.0MB/s   00:00 ETAclient_loop: send disconnect: Broken pipe\n');
    reading.add('scp attempt (# 1) failed with return code 255: lost connection.\n');
    assert.equal(reading.add(ERROR_EVENT), true);
    assert.equal(reading.outcome, 'failed');
    assert.equal(reading.failureMessage(),
      'client_loop: send disconnect: Broken pipe\nscp attempt (# 1) failed with return code 255: lost connection.');
    reading.reset();
    reading.add(ERROR_EVENT);
    assert.match(reading.failureMessage(), /printed no reason/);
  });

  test('stream files are listed newest first by their number', () => {
    assert.deepEqual(newestFirst(['stream_2.txt', 'stream_10.txt', 'stream_1.txt']),
      ['stream_10.txt', 'stream_2.txt', 'stream_1.txt']);
  });
});

describe('folder browsing', () => {
  test('names keep every byte in the path, show control characters as signs, and sizes read as a person would', () => {
    assert.equal(joinPath('/', '-x\n'), '/-x\n');
    assert.equal(joinPath('/home/a b', "it's"), "/home/a b/it's");
    assert.equal(shownName('a\nb\tc\u007f\u00e9'), 'a\u240ab\u2409c\u2421\u00e9');
    assert.equal(listUrl('Sand Slurm', '~/a&b=c\n'), '/file-manager/list?system=Sand%20Slurm&path=~%2Fa%26b%3Dc%0A');
    assert.deepEqual([0, 1023, 1024, 1536, 15 * 1024 * 1024, null].map(sizeText),
      ['0 B', '1023 B', '1.0 KB', '1.5 KB', '15 MB', '']);
  });
});
