// How the benchmarks start headless Chromium as a receiver: Debian's binary (from PATH or
// $CHROMIUM) with a throw-away profile, allowed to use loopback for ICE.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, 'chromium');
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
  }
  throw new Error('chromium not found on PATH (bench/setup.sh installs it)');
}

const common = ['--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic',
  // Loopback is the only network here: let ICE use it, and give host candidates as addresses.
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required'];
if (process.getuid?.() === 0) common.push('--no-sandbox');

// A persistent context on a fresh profile; close() ends the browser and removes the profile.
// extraArgs: more switches for this browser. headed: a normal window on $DISPLAY (an X server
// such as Xvfb), composited with the GPU process's own GL, instead of headless with the GPU
// process off.
export async function launchChromium({ extraArgs = [], headed = false } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvalen-bench-chromium-'));
  const args = [...(headed ? [] : ['--headless', '--disable-gpu']), ...common, ...extraArgs];
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: findChromium(), headless: !headed, args, viewport: headed ? null : undefined,
      ignoreDefaultArgs: ['--mute-audio'],
    });
    const close = async () => {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    };
    return { context, close };
  } catch (error) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw error;
  }
}
