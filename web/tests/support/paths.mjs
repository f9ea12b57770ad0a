// Where the browser tests and the benchmark find what they drive, from this
// folder: the page as `cmake --workflow --preset web` builds it, and the
// native programs of `cmake --workflow --preset default`, whose output the
// page must reproduce.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const root = path.resolve(here, '..', '..', '..');
// $VDISK_PAGE_DIR tests a page built elsewhere.
export const pageDir = process.env.VDISK_PAGE_DIR || path.join(root, 'build', 'web', 'page');
export const screenshotPath = path.join(root, 'build', 'web', 'screenshot.png');
// The check panel and the power-cut lab, as their tests leave them, for
// docs/check-panel.png and docs/power-cut-lab.png.
export const checkShotPath = path.join(root, 'build', 'web', 'check-panel.png');
export const labShotPath = path.join(root, 'build', 'web', 'power-cut-lab.png');
export const diskshellPath = path.join(root, 'build', 'default', 'diskshell', 'diskshell');
export const mkdiskPath = path.join(root, 'build', 'default', 'mkdisk', 'mkdisk');
export const diskcheckPath = path.join(root, 'build', 'default', 'diskcheck', 'diskcheck');
// The images a power cut leaves after each write of a command, read back
// from the file (tests/power_cut_images.cc).
export const powerCutImagesPath = path.join(root, 'build', 'default', 'tests', 'power_cut_images');
