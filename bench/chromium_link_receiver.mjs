// Browser receiver of the link benchmark: headless Chromium opens chromium_link_page.html, which
// negotiates with the browser agent over the test server's signalling link. Prints "window" on a
// line of its own when the measured window starts (the caller shapes the link from then on) and,
// at the end, one JSON line with the statistics taken once a second.
//
//   node chromium_link_receiver.mjs ws://127.0.0.1:PORT/api/signal/ID [--settle 2] [--seconds 30]
import { launchChromium } from './chromium_launch.mjs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const wsUrl = process.argv[2];
const option = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 && Number(process.argv[i + 1]) >= 0 ? Number(process.argv[i + 1]) : fallback;
};
const settleS = option('--settle', 2), seconds = option('--seconds', 30);
if (!wsUrl || !/^ws:\/\/127\.0\.0\.1:\d+\//.test(wsUrl)) {
  console.error('usage: node chromium_link_receiver.mjs ws://127.0.0.1:PORT/api/signal/ID');
  process.exit(2);
}
const watchdog = setTimeout(() => { console.error('chromium link receiver: timed out'); process.exit(3); },
                            (settleS + seconds + 60) * 1000);
let browser;
try {
  browser = await launchChromium({ extraArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'] });
  const page = browser.context.pages()[0] || await browser.context.newPage();
  page.on('console', m => { if (m.type() === 'error') console.error('page:', m.text()); });
  await page.exposeFunction('korvalenMark', name => { process.stdout.write(name + '\n'); });
  await page.goto(pathToFileURL(path.join(here, 'chromium_link_page.html')).href);
  const result = await page.evaluate(options => window.korvalenRun(options), { wsUrl, settleS, seconds });
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  clearTimeout(watchdog);
  if (browser) await browser.close();
}
