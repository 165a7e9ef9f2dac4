// Browser receiver of the latency benchmark: headless Chromium (Debian's, from PATH or
// $CHROMIUM) opens chromium_page.html, which negotiates with the bench sender and measures each
// frame. Prints one JSON line with the page's figures plus the CPU time and peak RSS of all the
// browser's processes over the stream.
//
//   node chromium_receiver.mjs ws://127.0.0.1:PORT/ [--timeout 90] [--headed]
//
// --headed: a normal browser window on $DISPLAY (an X server such as Xvfb), 1280x800, composited
// with the GPU process's own GL (software, SwiftShader, on a machine without a GPU) instead of
// headless with the GPU process off.
import { launchChromium } from './chromium_launch.mjs';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const wsUrl = process.argv[2];
const timeoutS = Number(process.argv[process.argv.indexOf('--timeout') + 1] || 0) || 90;
if (!wsUrl || !/^ws:\/\/127\.0\.0\.1:\d+\//.test(wsUrl)) {
  console.error('usage: node chromium_receiver.mjs ws://127.0.0.1:PORT/');
  process.exit(2);
}

const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// Every process below this one (the browser and its helpers), with CPU seconds and VmHWM.
function browserProcesses() {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(name), { ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) / TICKS });
    } catch { /* gone */ }
  }
  const mine = new Set([process.pid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, p] of parent) if (!mine.has(pid) && mine.has(p.ppid)) { mine.add(pid); grew = true; }
  }
  mine.delete(process.pid);
  let cpu = 0, hwmKb = 0, pssKb = 0;
  for (const pid of mine) {
    cpu += parent.get(pid).cpu;
    try {
      const m = /VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) hwmKb += Number(m[1]);
      const p = /^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (p) pssKb += Number(p[1]);
    } catch { /* gone */ }
  }
  return { count: mine.size, cpu, hwmKb, pssKb };
}

const headed = process.argv.includes('--headed');
let browser;
const marks = {};
const watchdog = setTimeout(() => { console.error('chromium receiver: timed out'); process.exit(3); }, timeoutS * 1000);
try {
  browser = await launchChromium({ headed, extraArgs: headed ? ['--window-size=1280,800', '--window-position=0,0'] : [] });
  const { context } = browser;
  const page = context.pages()[0] || await context.newPage();
  page.on('console', m => { if (m.type() === 'error') console.error('page:', m.text()); });
  await page.exposeFunction('korvalenMark', name => {
    marks[name] = { at: performance.now(), ...browserProcesses() };
  });
  await page.goto(pathToFileURL(path.join(here, 'chromium_page.html')).href);
  const result = await page.evaluate(url => window.korvalenRun(url), wsUrl);
  const end = browserProcesses();
  const first = marks.first;
  if (first && marks.end) {
    const minutes = (marks.end.at - first.at) / 60000;
    result.cpu_s_per_min = (marks.end.cpu - first.cpu) / minutes;
  }
  result.peak_rss_mb = Math.max(end.hwmKb, marks.end?.hwmKb || 0) / 1024;
  if (marks.end) result.pss_mb = marks.end.pssKb / 1024;
  result.processes = end.count;
  result.headed = headed;
  result.browser_version = context.browser()?.version?.() ?? null;
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  clearTimeout(watchdog);
  if (browser) await browser.close();
}
