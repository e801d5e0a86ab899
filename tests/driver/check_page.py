#!/usr/bin/env python3
"""Renders a run's report.html in headless Chromium and checks it against the run.

usage: check_page.py CHROMIUM OUTDIR CONSOLE_TXT [--stderr STDERR_TXT] [SCREENSHOT_PNG]

Checks that every image on the page loads and that the page's figures (data-fig cells)
equal those of the run log OUTDIR/TORVA_run_log.txt and of the console text (the
significance counts are printed on the console only; the FDR counts, when the page shows
them, on standard error, STDERR_TXT). A run with --fwe (its run log says so) must show per
scale its family-wise map and the histogram of its maxima, and the 5% threshold and the count
above it of the run log; with --calibrate too (its run log says so) also its calibrated map and,
with FDR, their adjusted map. With SCREENSHOT_PNG, also saves a 1280-pixel-wide
screenshot of the page. Exits 77 (skipped) when Chromium cannot run.
"""
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

PROBE = """<script>
window.addEventListener('load', function () {
  var images = Array.prototype.slice.call(document.images);
  var loaded = images.filter(function (i) { return i.complete && i.naturalWidth > 0; }).length;
  var figs = {};
  document.querySelectorAll('[data-fig]').forEach(function (e) { figs[e.dataset.fig] = e.textContent; });
  var out = document.createElement('pre');
  out.id = 'page-check';
  out.textContent = JSON.stringify({loaded: loaded, images: images.length, figs: figs});
  document.body.appendChild(out);
});
</script>
"""


def chromium(exe, profile, *args, timeout=120):
    # A profile folder of its own (removed with the work folder) leaves nothing behind.
    base = [exe, '--headless=new', '--no-sandbox', '--disable-gpu', '--hide-scrollbars',
            '--no-first-run', '--disable-dev-shm-usage', '--user-data-dir=' + profile]
    return subprocess.run(base + list(args), capture_output=True, text=True, timeout=timeout)


def fail(msg):
    print('FAIL: ' + msg)
    sys.exit(1)


def one(pattern, text, what):
    found = re.findall(pattern, text, re.M)
    if len(found) != 1:
        fail('%s: expected one match of %r, found %d' % (what, pattern, len(found)))
    return found[0]


def main():
    argv = sys.argv[1:]
    stderr_path = None
    if '--stderr' in argv:
        i = argv.index('--stderr')
        if i + 1 >= len(argv):
            print(__doc__)
            return 2
        stderr_path = argv[i + 1]
        del argv[i:i + 2]
    if len(argv) not in (3, 4):
        print(__doc__)
        return 2
    exe, outdir, console_path = argv[:3]
    shot = argv[3] if len(argv) == 4 else None
    if not shutil.which(exe) and not os.access(exe, os.X_OK):
        print('SKIPPED: Chromium (%s) is not installed' % exe)
        return SKIP
    page = os.path.abspath(os.path.join(outdir, 'report.html'))
    if not os.path.isfile(page):
        fail('no report.html in ' + outdir)
    with open(page, encoding='utf-8') as f:
        text = f.read()
    with open(os.path.join(outdir, 'TORVA_run_log.txt'), encoding='utf-8') as f:
        log = f.read()
    with open(console_path, encoding='utf-8') as f:
        console = f.read()
    errors = ''
    if stderr_path:
        with open(stderr_path, encoding='utf-8') as f:
            errors = f.read()

    with tempfile.TemporaryDirectory(prefix='torva_page_check_', ignore_cleanup_errors=True) as work:
        probe_page = os.path.join(work, 'page.html')
        profile = os.path.join(work, 'profile')
        with open(probe_page, 'w', encoding='utf-8') as f:
            f.write(text.replace('</body>', PROBE + '</body>'))
        try:
            run = chromium(exe, profile, '--virtual-time-budget=10000', '--dump-dom', 'file://' + probe_page)
        except (OSError, subprocess.TimeoutExpired) as e:
            print('SKIPPED: Chromium cannot run here: %s' % e)
            return SKIP
        m = re.search(r'<pre id="page-check">(.*?)</pre>', run.stdout, re.S)
        if run.returncode != 0 and not m:
            print('SKIPPED: Chromium cannot render here (status %d): %s' % (run.returncode, run.stderr[-400:]))
            return SKIP
        if not m:
            fail('the page did not finish loading in Chromium')
        result = json.loads(html.unescape(m.group(1)))
        if shot:
            chromium(exe, profile, '--window-size=1280,1300', '--screenshot=' + os.path.abspath(shot),
                     'file://' + page)

    # Every image loads: the colour bar and two maps (three with FDR) for each of scales 1, 5, 6,
    # with --fwe the adjusted map and the maxima's histogram, with --calibrate one or two more.
    fdr_counts = {int(h): int(n) for n, h in
                  re.findall(r'^torva: FDR: (\d+) voxels with adjusted p < \S+ at scale (\d+)$', errors, re.M)}
    fwe = re.search(r'^Family-wise error by resampling: ', log, re.M) is not None
    calibrated = re.search(r'^Calibrated p-values: ', log, re.M) is not None
    want_images = 1 + 3 * ((3 if fdr_counts else 2) + (2 if fwe else 0) +
                           ((2 if fdr_counts else 1) if calibrated else 0))
    if result['images'] != want_images or result['loaded'] != result['images']:
        fail('%d of %d images loaded (%d expected)' % (result['loaded'], result['images'], want_images))

    figs = result['figs']
    subjects = int(one(r'^number of subjects that mexfunction read:(\d+)$', log, 'subjects'))
    covariates = int(one(r'^number of covairiates that mexfunction read:(\d+)$', log, 'covariates'))
    total_img, dimspd = map(int, one(r'^TotalImg=(\d+), DimSPD=(\d+)$', log, 'images'))
    requested = int(one(r'^number of rows of constraint matrix that mexfunction read:(-?\d+)$', log, 'constraints'))
    mask, analysed = map(int, one(r'^pointINDX=\d+, NopointSurNew=(\d+), NopointSur=(\d+), newindex=\d+$', log,
                                  'voxel counts'))
    nonfinite = re.findall(r'^Skipped (\d+) mask voxels with non-finite values\.$', log, re.M)
    nonfinite = int(nonfinite[0]) if nonfinite else 0
    overflow = re.findall(r'^Skipped (\d+) mask voxels whose fit overflows single precision \(values too large\)\.$',
                          log, re.M)
    overflow = int(overflow[0]) if overflow else 0
    counts = [int(c) for c in re.findall(r'^ countbig\[dii\]=(\d+)$', console, re.M)]
    if len(counts) != 6:
        fail('the console holds %d countbig lines, not 6' % len(counts))

    want = {
        'subjects': subjects,
        'images': total_img,
        'components': dimspd,
        'covariates': covariates,
        'constraints': min(requested, covariates * dimspd - 1),
        'mask_voxels': mask,
        'analysed_voxels': analysed,
        'skipped_nonfinite': nonfinite,
        'skipped_overflow': overflow,
        'skipped_constant': mask - analysed - nonfinite - overflow,
        'countbig_1': counts[0],
        'countbig_5': counts[4],
        'countbig_6': counts[5],
    }
    for h in (1, 5, 6):
        if fdr_counts:
            want['fdr_count_%d' % h] = fdr_counts.get(h, -1)
        elif 'fdr_count_%d' % h in figs:
            fail('the page shows FDR counts of a run without them')
    fwe_figs = {}
    for h in (1, 5, 6):
        if not fwe:
            if 'fwe_threshold_%d' % h in figs:
                fail('the page shows FWE figures of a run without them')
            continue
        line = one(r'^FWE scale %d: (.*)$' % h, log, 'FWE scale %d' % h)
        m = re.fullmatch(r'5% threshold Wald (\S+), (\d+) voxels above it', line)
        if m:
            fwe_figs['fwe_threshold_%d' % h] = m.group(1)
            want['fwe_count_%d' % h] = int(m.group(2))
        else:
            fwe_figs['fwe_threshold_%d' % h] = 'none'
    for key, value in fwe_figs.items():
        if figs.get(key, '').strip() != value:
            fail('figure %s: the page shows %r, the run log says %r' % (key, figs.get(key), value))
    for key, value in want.items():
        if key not in figs:
            fail('the page has no figure %s' % key)
        shown = figs[key].strip().replace(',', '')
        if shown != str(value):
            fail('figure %s: the page shows %r, the run says %d' % (key, figs[key], value))
    want.update(fwe_figs)
    print('page OK: %d images loaded; %s' % (result['images'], ', '.join('%s=%s' % kv for kv in want.items())))
    return 0


if __name__ == '__main__':
    sys.exit(main())
