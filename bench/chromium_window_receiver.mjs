// Browser receiver of the link and loss benchmarks: headless Chromium opens chromium_window_page.html,
// which negotiates with the browser agent over the test server's signalling link. Prints "window"
// on a line of its own when the measured window starts (the caller shapes the link or turns the
// loss on from then on) and, at the end, one JSON line: the received video's statistics once a
// second and, with --check-pictures, how many of the pictures shown were whole.
//
//   node chromium_window_receiver.mjs ws://127.0.0.1:PORT/api/signal/ID [--settle 2] [--seconds 20] [--check-pictures]
import { launchChromium } from './chromium_launch.mjs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const wsUrl = process.argv[2];
const option = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 && Number(process.argv[i + 1]) >= 0 ? Number(process.argv[i + 1]) : fallback;
};
const settleS = option('--settle', 2), seconds = option('--seconds', 20);
const checkPictures = process.argv.includes('--check-pictures');
if (!wsUrl || !/^ws:\/\/127\.0\.0\.1:\d+\//.test(wsUrl)) {
  console.error('usage: node chromium_window_receiver.mjs ws://127.0.0.1:PORT/api/signal/ID');
  process.exit(2);
}
const watchdog = setTimeout(() => { console.error('chromium receiver: timed out'); process.exit(3); },
                            (settleS + seconds + 60) * 1000);
let browser;
try {
  // The browser offers its host addresses (loopback included: on the loss benchmark's loopback both
  // ends are this browser's stack) only to a page that holds a media permission: grant one (fake
  // devices, nothing is captured for real).
  browser = await launchChromium({ extraArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'] });
  const page = browser.context.pages()[0] || await browser.context.newPage();
  page.on('console', m => { if (m.type() === 'error') console.error('page:', m.text()); });
  await page.exposeFunction('korvalenMark', name => { process.stdout.write(name + '\n'); });
  await page.goto(pathToFileURL(path.join(here, 'chromium_window_page.html')).href);
  const result = await page.evaluate(options => window.korvalenRun(options), { wsUrl, settleS, seconds, checkPictures });
  result.browser_version = browser.context.browser()?.version?.() ?? null;
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  clearTimeout(watchdog);
  if (browser) await browser.close();
}
