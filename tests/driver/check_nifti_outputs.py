#!/usr/bin/env python3
"""Reads a run's NIfTI result volumes back with nibabel and checks them against the run.

usage: check_nifti_outputs.py OUTDIR MASK

- OUTDIR/OutputNifti.txt lists, in order, the name of every file of OutputFilenames.txt
  with .dat replaced by .nii.gz;
- each NIfTI file holds float32 values equal bit for bit to its .dat twin, on the mask's
  grid (same shape, affine equal to the mask's, same sform and qform codes, voxel sizes
  and units);
- intent codes: -log10 p maps log10pval, Wald maps chisq with the number of constraint
  rows as parameter, estimates estimate, variances none (other maps: any intent); every file
  has a description.
Exits 77 (skipped) when nibabel is missing.
"""
import os
import re
import sys

SKIP = 77
try:
    import nibabel as nib
    import numpy as np
except ImportError as e:  # pragma: no cover
    print('SKIPPED: %s' % e)
    sys.exit(SKIP)


def fail(msg):
    print('FAIL: ' + msg)
    sys.exit(1)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    outdir, mask_path = sys.argv[1:]
    mask = nib.load(mask_path)
    with open(os.path.join(outdir, 'TORVA_run_log.txt')) as f:
        log = f.read()
    covariates = int(re.search(r'^number of covairiates that mexfunction read:(\d+)$', log, re.M).group(1))
    dimspd = int(re.search(r'^TotalImg=\d+, DimSPD=(\d+)$', log, re.M).group(1))
    requested = int(re.search(r'^number of rows of constraint matrix that mexfunction read:(-?\d+)$', log,
                              re.M).group(1))
    constraints = min(requested, covariates * dimspd - 1)

    with open(os.path.join(outdir, 'OutputFilenames.txt')) as f:
        dats = f.read().splitlines()
    with open(os.path.join(outdir, 'OutputNifti.txt')) as f:
        niis = f.read().splitlines()
    if niis != [d[:-len('.dat')] + '.nii.gz' for d in dats]:
        fail('OutputNifti.txt does not list the .nii.gz twins of OutputFilenames.txt in order')

    intents = [('BrawPMA_', 'log10 p value', None), ('BcorPMA_', 'log10 p value', None),
               ('BfdrPMA_', 'log10 p value', None),
               ('BwaldMA_', 'chi2', constraints), ('BetaMA_', 'estimate', None), ('BetaSTD_', 'none', None)]
    shape = mask.shape[:3]
    for dat, nii in zip(dats, niis):
        name = os.path.basename(nii)
        img = nib.load(nii)
        if img.shape != shape:
            fail('%s: shape %s, mask %s' % (name, img.shape, shape))
        if img.get_data_dtype() != np.dtype('<f4') and img.get_data_dtype() != np.dtype('=f4'):
            fail('%s: stored as %s, not float32' % (name, img.get_data_dtype()))
        data = np.asanyarray(img.dataobj)
        if data.dtype != np.float32:
            fail('%s: values read as %s (scaled?)' % (name, data.dtype))
        raw = np.fromfile(dat, dtype='<f4')
        if raw.size != data.size:
            fail('%s: %d values, %s holds %d' % (name, data.size, os.path.basename(dat), raw.size))
        # The .dat file runs VolDim2 fastest = NIfTI i: Fortran order of the (i, j, k) array.
        if not np.array_equal(data.reshape(-1, order='F').view(np.uint32), raw.view(np.uint32)):
            fail('%s: values differ from %s' % (name, os.path.basename(dat)))
        if not np.allclose(img.affine, mask.affine, rtol=0, atol=1e-6):
            fail('%s: affine\n%s\nmask affine\n%s' % (name, img.affine, mask.affine))
        for code in ('sform_code', 'qform_code', 'xyzt_units'):
            if int(img.header[code]) != int(mask.header[code]):
                fail('%s: %s %s, mask %s' % (name, code, img.header[code], mask.header[code]))
        if not np.allclose(img.header.get_zooms()[:3], mask.header.get_zooms()[:3], rtol=0, atol=1e-6):
            fail('%s: voxel sizes %s, mask %s' % (name, img.header.get_zooms(), mask.header.get_zooms()))
        known = [i for i in intents if name.startswith(i[0])]
        if known:
            prefix, intent, p1 = known[0]
            got = img.header.get_intent()
            if got[0] != intent:
                fail('%s: intent %s, want %s' % (name, got[0], intent))
            if p1 is not None and (len(got[1]) < 1 or got[1][0] != p1):
                fail('%s: intent parameters %s, want %s' % (name, got[1], p1))
        if not img.header['descrip'].item().strip():
            fail('%s: no description' % name)
    print('NIfTI outputs OK: %d files' % len(niis))
    return 0


if __name__ == '__main__':
    sys.exit(main())
